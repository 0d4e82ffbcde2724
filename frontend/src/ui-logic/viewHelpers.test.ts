import { describe, expect, it } from "vitest";
import { en } from "../i18n/en";
import { zh } from "../i18n/zh";
import { translate } from "../i18n/translate";
import { CLAUDE_FIELDS, CODEX_FIELDS, fieldNameKey } from "../views/statusLineFields";
import { visibleRecords } from "../views/subscriptionLogic";
import { isInterruptMarker } from "./conversation";
import { marketAction } from "./extensionState";
import { groupNumber } from "./format";
import { repairOutcome, setupVerdict } from "./outcomes";

describe("counts", () => {
  it.each([
    [1200000, "1,200,000"],
    [999, "999"],
    [1000, "1,000"],
    [-45678, "-45,678"],
    [12.6, "13"],
    ["3400", "3,400"],
    [undefined, "0"],
    [Number.NaN, "0"],
  ])("%j groups as %s", (n, want) => {
    expect(groupNumber(n)).toBe(want);
  });
});

describe("billing records", () => {
  it("come newest first, undated ones last in their own order, zero amounts left out", () => {
    const list = visibleRecords([
      { id: "old", amount: -1, created_at: "2025-01-02T10:00:00Z" },
      { id: "none-1", amount: 5 },
      { id: "new", amount: 10, created_at: "2025-03-01T08:00:00Z" },
      { id: "zero", amount: 0, created_at: "2025-04-01T08:00:00Z" },
      { id: "none-2", amount: 2, created_at: "not a time" },
      { id: "mid", amount: -2, created_at: "2025-02-01T08:00:00+08:00" },
    ]);
    expect(list.map((r) => r.id)).toEqual(["new", "mid", "old", "none-1", "none-2"]);
  });
});

describe("the interrupt marker", () => {
  it.each([
    [{ role: "user", content: "[Request interrupted by user]" }, true],
    [{ role: "user", content: " [Request interrupted by user for tool use]\n" }, true],
    [{ role: "user", content: "[Request interrupted by user] and more" }, false],
    [{ role: "assistant", content: "[Request interrupted by user]" }, false],
    [{ role: "user", content: "Why was the [Request interrupted by user] shown?" }, false],
  ])("%j is the marker: %s", (m, want) => {
    expect(isInterruptMarker(m)).toBe(want);
  });
});

describe("what a finished check may claim", () => {
  it.each([
    ["nothing yet", null, null, { ok: false, pending: true }],
    ["verified, probe running", { success: true }, null, { ok: false, pending: true }],
    ["verification failed", { success: false, warnings: ["settings.json 不存在"] }, null, { ok: false, pending: false, failed: "verify" }],
    ["connectivity failed", { success: true }, { success: false, reason: "dns_error" }, { ok: false, pending: false, failed: "connectivity" }],
    ["both passed", { success: true }, { success: true, reason: "ok" }, { ok: true }],
  ])("setup: %s", (_, verify, probe, want) => {
    expect(setupVerdict(verify, probe)).toEqual(want);
  });

  it("calls a repair done only when the diagnosis after it lists no issue", () => {
    expect(repairOutcome({ issues: [], suggestions: [] })).toEqual({ done: true, issues: [], suggestions: [] });
    expect(repairOutcome({ issues: ["环境变量中存在旧的 ANTHROPIC_API_KEY，应移除"], suggestions: ["运行 unset ANTHROPIC_API_KEY 清除旧环境变量"] })).toEqual({
      done: false,
      issues: ["环境变量中存在旧的 ANTHROPIC_API_KEY，应移除"],
      suggestions: ["运行 unset ANTHROPIC_API_KEY 清除旧环境变量"],
    });
    expect(repairOutcome(null).done).toBe(false);
    expect(repairOutcome({ issues: null }).done).toBe(true);
  });
});

describe("status-line field names", () => {
  const ids = [...CLAUDE_FIELDS, ...CODEX_FIELDS].flatMap((c) => c.fields);
  it("have a name in both languages; the English one is the catalogue's", () => {
    for (const f of ids) {
      expect(translate("en", fieldNameKey(f.id)), f.id).toBe(f.name);
      const z = translate("zh", fieldNameKey(f.id), undefined, { zh, en }, (m) => {
        throw new Error(m);
      });
      expect(z, f.id).not.toBe(f.name);
    }
  });
  it("are not left over for fields that no longer exist", () => {
    expect(Object.keys(zh.claudeCode.fields).sort()).toEqual([...new Set(ids.map((f) => f.id))].sort());
    expect(Object.keys(en.claudeCode.fields).sort()).toEqual(Object.keys(zh.claudeCode.fields).sort());
  });
});

describe("a market item's action against what is installed", () => {
  const installed = [
    { id: "pdf-reader@shared", name: "pdf-reader", marketplace: "shared", version: "1.2.0" },
    { name: "reviewer", type: "agent" },
    { name: "Frontend Design", directory: "frontend-design", type: "skill" },
  ];
  it.each([
    ["an installed plugin at the market's version", { name: "pdf-reader", marketplace: "shared", version: "1.2.0", type: "plugin" }, "installed"],
    ["an installed plugin with a newer one in the market", { name: "pdf-reader", marketplace: "shared", version: "v1.3.0", type: "plugin" }, "update"],
    ["the same name from another marketplace", { name: "pdf-reader", marketplace: "other", version: "9.0.0", type: "plugin" }, "install"],
    ["an installed agent by name", { name: "reviewer", type: "agent" }, "installed"],
    ["an installed skill by its folder", { name: "frontend-design", directory: "frontend-design", type: "skill" }, "installed"],
    ["an item the market marks installed", { name: "x", type: "command", installed: true }, "installed"],
    ["an item not installed", { name: "y", type: "command" }, "install"],
    ["an item for the other agent", { name: "z", type: "agent" }, "claudeOnly"],
  ] as const)("%s", (_, item, want) => {
    const target = want === "claudeOnly" ? "codex" : "claude";
    expect(marketAction(item, target, installed)).toBe(want);
  });
});
