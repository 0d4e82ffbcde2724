import { describe, expect, it } from "vitest";
import table from "../../tests/app/methods.tsv?raw";
import { call, PAGE_EXTRA_METHODS, PAGE_METHODS } from "./bridge";

// The page's sources (tests excluded), by path.
const sources = import.meta.glob(["./**/*.ts", "./**/*.tsx", "!./**/*.test.ts"], {
  query: "?raw",
  import: "default",
  eager: true,
}) as Record<string, string>;

// Page methods of the table that no view calls yet. Each must stay uncalled:
// once a view calls one, the test asks for its removal from this list.
const NOT_CALLED_YET = new Set<string>([
  "GetExtensionRepos",
]);

interface Row {
  name: string;
  page: boolean;
}

function rows(): Row[] {
  const out: Row[] = [];
  const lines = table.split("\n").filter((l) => l !== "" && !l.startsWith("#"));
  expect(lines[0]).toBe("name\tarea\targs\tpage");
  for (const line of lines.slice(1)) {
    const f = line.split("\t");
    expect(f, line).toHaveLength(4);
    out.push({ name: f[0], page: f[3] === "yes" });
  }
  return out;
}

// Every `call(...)` of a source: the method named, or null where the first
// argument is not a literal name.
function calls(): Array<{ file: string; method: string | null }> {
  const out: Array<{ file: string; method: string | null }> = [];
  const re = /(?<![.\w])call\s*(?:<[^;]*?>)?\(\s*(?:(["'`])([^"'`]*)\1|([^)\s]))/g;
  for (const [file, text] of Object.entries(sources)) {
    if (file === "./bridge.ts") continue;
    for (const m of text.matchAll(re)) out.push({ file, method: m[2] ?? null });
  }
  return out;
}

describe("page methods", () => {
  it("are the table's page rows, each once", () => {
    const want = rows()
      .filter((r) => r.page)
      .map((r) => r.name)
      .sort();
    expect(want).toHaveLength(109);
    expect([...PAGE_METHODS].sort()).toEqual(want);
    expect(new Set(PAGE_METHODS).size).toBe(PAGE_METHODS.length);
  });

  it("outside the page rows are bound methods the table does not mark for the page", () => {
    const table = new Map(rows().map((r) => [r.name, r.page]));
    for (const m of PAGE_EXTRA_METHODS) {
      expect(PAGE_METHODS as readonly string[], m).not.toContain(m);
      expect(table.get(m), m).not.toBe(true);
    }
  });

  it("are what the page calls, by literal name", () => {
    const named = new Set<string>([...PAGE_METHODS, ...PAGE_EXTRA_METHODS]);
    const found = calls();
    expect(found.length).toBeGreaterThan(0);
    const called = new Set<string>();
    for (const c of found) {
      expect(c.method, `${c.file}: call without a literal method name`).not.toBeNull();
      expect(named.has(c.method ?? ""), `${c.file}: ${c.method} is no page method`).toBe(true);
      called.add(c.method ?? "");
    }
    for (const m of [...PAGE_METHODS, ...PAGE_EXTRA_METHODS]) {
      if (NOT_CALLED_YET.has(m)) {
        expect(called.has(m), `${m} is called now: take it off NOT_CALLED_YET`).toBe(false);
      } else {
        expect(called.has(m), `${m} is never called`).toBe(true);
      }
    }
    for (const m of NOT_CALLED_YET) expect(PAGE_METHODS as readonly string[], m).toContain(m);
  });

  it("types call over the method names", () => {
    const typed = () => {
      // @ts-expect-error an unknown method name does not compile
      void call("NoSuchMethod");
      void call("GetAppVersion");
    };
    expect(typeof typed).toBe("function");
  });
});
