import { describe, expect, it } from "vitest";
import { readStartupProblem } from "./StartupProblem";

// A document whose only meta tag "veltrix-startup-problem" has `content`
// (none when null).
function page(content: string | null): Document {
  return {
    querySelector: (sel: string) =>
      content !== null && sel === 'meta[name="veltrix-startup-problem"]' ? { getAttribute: () => content } : null,
  } as unknown as Document;
}

describe("the start-up problem mark", () => {
  it("is read from the meta tag", () => {
    const cases: Array<[string | null, ReturnType<typeof readStartupProblem>]> = [
      [null, null],
      ["", null],
      ['{"folder":"/home/u/.veltrix","error":"read-only file system"}', { folder: "/home/u/.veltrix", error: "read-only file system" }],
      ['{"folder":"/h"}', { folder: "/h", error: "" }],
      ["not json", { folder: "", error: "not json" }],
    ];
    for (const [content, want] of cases) expect(readStartupProblem(page(content)), String(content)).toEqual(want);
  });
});
