import { describe, expect, it } from "vitest";
import { loadConfig, moveField, preview, toggleField } from "./statusLineFields";

describe("status line setting", () => {
  it.each([
    ["drops retired ids", { show: ["model", "latency", "provider", "cost", "health", "success_rate"] }, ["model", "cost"], "8911"],
    ["keeps a stored port", { port: "9000", show: ["git"] }, ["git"], "9000"],
    ["tolerates a missing setting", null, [], "8911"],
  ])("claude: %s", (_n, raw, show, port) => {
    const c = loadConfig("claude", raw);
    expect(c.show).toEqual(show);
    expect(c.port).toBe(port);
  });

  it("codex keeps every id and is never compact", () => {
    const c = loadConfig("codex", { show: ["latency", "model-name"], compact: true });
    expect(c).toEqual({ show: ["latency", "model-name"], compact: false });
  });

  it("toggles at the end and moves by swapping", () => {
    expect(toggleField(["a", "b"], "c")).toEqual(["a", "b", "c"]);
    expect(toggleField(["a", "b", "c"], "b")).toEqual(["a", "c"]);
    expect(moveField(["a", "b", "c"], 1, -1)).toEqual(["b", "a", "c"]);
    expect(moveField(["a", "b", "c"], 1, 1)).toEqual(["a", "c", "b"]);
    expect(moveField(["a", "b"], 0, -1)).toEqual(["a", "b"]);
    expect(moveField(["a", "b"], 1, 1)).toEqual(["a", "b"]);
  });

  it.each([
    ["claude", false, ["model", "git"], "Sonnet 4.5 | main"],
    ["claude", true, ["model", "git"], "Sonnet 4.5 main"],
    ["codex", false, ["model-name", "git-branch"], "gpt-5 · main"],
    ["claude", false, ["unknown", "git"], "main"],
  ] as const)("preview %s compact=%s", (runtime, compact, show, want) => {
    expect(preview(runtime, { show: [...show], compact })).toBe(want);
  });
});
