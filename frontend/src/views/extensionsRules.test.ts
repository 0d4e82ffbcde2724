import { describe, expect, it } from "vitest";
import { translate } from "../i18n/translate";
import {
  appendNew,
  badgeKey,
  buttonKey,
  excerpt,
  groupByType,
  installSummary,
  isInstallable,
  isShown,
  itemAdapter,
  itemTargets,
  mcpLink,
  packColor,
  packProgress,
  parseEnv,
  refusal,
  splitArgs,
  splitRoles,
  type CatalogItem,
} from "./extensionsRules";

describe("runtime rules", () => {
  const cases: Array<{
    item: CatalogItem;
    targets: string[];
    adapter: string;
    badge: string;
    claude: [boolean, boolean, string];
    codex: [boolean, boolean, string];
  }> = [
    { item: { type: "skill" }, targets: ["claude", "codex"], adapter: "shared-skill", badge: "badgeShared", claude: [true, true, "install"], codex: [true, true, "install"] },
    { item: { type: "agent" }, targets: ["claude"], adapter: "claude-agent", badge: "badgeClaude", claude: [true, true, "install"], codex: [false, false, "claudeOnly"] },
    { item: { type: "command" }, targets: ["claude"], adapter: "claude-command", badge: "badgeClaude", claude: [true, true, "install"], codex: [false, false, "claudeOnly"] },
    { item: { type: "plugin" }, targets: ["claude"], adapter: "claude-plugin", badge: "badgeClaude", claude: [true, true, "install"], codex: [false, false, "claudeOnly"] },
    { item: { type: "mcp" }, targets: ["claude"], adapter: "claude-mcp", badge: "badgeClaude", claude: [true, true, "install"], codex: [false, false, "claudeOnly"] },
    { item: { type: "mcp", runtimeTargets: ["claude", "codex"] }, targets: ["claude", "codex"], adapter: "shared-mcp", badge: "badgeShared", claude: [true, true, "install"], codex: [true, true, "install"] },
    { item: { type: "skill", runtime_targets: ["CODEX", "other"] }, targets: ["codex"], adapter: "codex-skill", badge: "badgeCodex", claude: [false, false, "codexOnly"], codex: [true, true, "install"] },
    { item: { type: "skill", runtimeTargets: ["claude"] }, targets: ["claude"], adapter: "claude-skill", badge: "badgeClaude", claude: [true, true, "install"], codex: [false, false, "claudeOnly"] },
    // Shown on both, but the adapter is only finished for Claude.
    { item: { type: "skill", runtimeTargets: ["claude", "codex"], installAdapter: "Claude-Skill" }, targets: ["claude", "codex"], adapter: "claude-skill", badge: "badgeShared", claude: [true, true, "install"], codex: [true, false, "comingSoon"] },
    { item: { type: "agent", runtimeTargets: ["codex"], install_adapter: "pending" }, targets: ["codex"], adapter: "pending", badge: "badgeCodex", claude: [false, false, "codexOnly"], codex: [true, false, "comingSoon"] },
    // A prefix without its dash does not count.
    { item: { type: "mcp", runtimeTargets: ["codex"], installAdapter: "codexmcp" }, targets: ["codex"], adapter: "codexmcp", badge: "badgeCodex", claude: [false, false, "codexOnly"], codex: [true, false, "comingSoon"] },
  ];
  it.each(cases)("$item", ({ item, targets, adapter, badge, claude, codex }) => {
    expect(itemTargets(item)).toEqual(targets);
    expect(itemAdapter(item)).toBe(adapter);
    expect(badgeKey(item)).toBe(badge);
    expect([isShown(item, "claude"), isInstallable(item, "claude"), buttonKey(item, "claude")]).toEqual(claude);
    expect([isShown(item, "codex"), isInstallable(item, "codex"), buttonKey(item, "codex")]).toEqual(codex);
  });

  it("refuses installs the target cannot take with the fixed sentences", () => {
    expect(refusal({}, "agent", "codex")).toBe("Agent 当前仅支持安装到 Claude。");
    expect(refusal({}, "command", "codex")).toBe("Command 当前仅支持安装到 Claude。");
    expect(refusal({}, "plugin", "codex")).toBe("Plugin 当前仅支持安装到 Claude。");
    expect(refusal({ runtimeTargets: ["codex"] }, "skill", "claude")).toBe("当前运行时暂不支持该 Skill 安装。");
    expect(refusal({ runtimeTargets: ["claude"] }, "mcp", "codex")).toBe("当前运行时暂不支持该 MCP 安装。");
    expect(refusal({}, "skill", "codex")).toBeNull();
    expect(refusal({}, "agent", "claude")).toBeNull();
  });
});

describe("MCP editor parsing", () => {
  it.each([
    ["A=1", { A: "1" }],
    [" URL = http://x/?a=b=c \n", { URL: "http://x/?a=b=c" }],
    ["A=1\n\n  \n=nameless\nB = two", { A: "1", B: "two" }],
    ["FLAG", { FLAG: "" }],
    ["", undefined],
    ["\n = x\n", undefined],
  ])("environment %j", (text, env) => {
    expect(parseEnv(text)).toEqual(env);
  });

  it("splits arguments at runs of white space", () => {
    expect(splitArgs("  -y   @scope/pkg\t--port  8080 ")).toEqual(["-y", "@scope/pkg", "--port", "8080"]);
    expect(splitArgs("   ")).toEqual([]);
  });
});

describe("packs", () => {
  it.each([
    ["Backend / Frontend", ["Backend", "Frontend"]],
    ["a,b|c，d、e", ["a", "b", "c", "d", "e"]],
    [" , |", []],
    [undefined, []],
  ])("roles of %j", (audience, roles) => {
    expect(splitRoles(audience)).toEqual(roles);
  });

  it("excerpts Markdown as plain text, cut past 140 characters", () => {
    expect(excerpt("# Title\n\nSee [the docs](http://x) and ![logo](a.png) `code` **bold** ~x~ - item")).toBe(
      "Title See the docs and logo code bold x item",
    );
    const exact = "a".repeat(140);
    expect(excerpt(exact)).toBe(exact);
    expect(excerpt("b".repeat(141))).toBe(`${"b".repeat(139)}...`);
    expect(excerpt(null)).toBe("");
  });

  it.each([
    [{ installedCount: 3, skippedCount: 0, failedItems: [] }, "Pack installed with 3 items", "Pack 已安装 3 项", false],
    [{ installedCount: 2, skippedCount: 1 }, "Pack installed 2 items, skipped 1", "Pack 已安装 2 项，跳过 1 项", false],
    [
      { installedCount: 1, skippedCount: 1, failedItems: [{ name: "x" }, { name: "y" }] },
      "Pack installed 1 items, skipped 1, 2 failed",
      "Pack 已安装 1 项，跳过 1 项，2 项失败",
      true,
    ],
    [null, "Pack installed with 0 items", "Pack 已安装 0 项", false],
  ])("install summary %j", (result, en, zh, error) => {
    const s = installSummary("Pack", result);
    expect(s.error).toBe(error);
    expect(translate("en", s.key, s.params)).toBe(en);
    expect(translate("zh", s.key, s.params)).toBe(zh);
  });

  it("groups items by type in a fixed order and counts installed installables", () => {
    const items: CatalogItem[] = [
      { type: "plugin", name: "p" },
      { type: "skill", name: "s", installed: true },
      { type: "mcp", name: "m", runtimeTargets: ["codex"] },
      { type: "agent", name: "a", installed: true },
    ];
    expect(groupByType(items).map((g) => g.type)).toEqual(["skill", "agent", "mcp", "plugin"]);
    expect(packProgress(items, "claude")).toEqual({ installed: 2, total: 3 });
    expect(packProgress(items, "codex")).toEqual({ installed: 1, total: 2 });
    expect(packColor("rose")).toBe("rose");
    expect(packColor("purple")).toBe("blue");
  });
});

describe("MCP market", () => {
  it("appends only names not yet listed", () => {
    const cur = [{ name: "a" }, { name: "b" }];
    expect(appendNew(cur, [{ name: "b" }, { name: "c" }, { name: "c" }]).map((i) => i.name)).toEqual(["a", "b", "c"]);
  });

  it.each([
    [{ repository: "https://r", homepage: "https://h" }, "https://r"],
    [{ homepage: "https://h" }, "https://h"],
    [{ source: "Glama" }, "https://glama.ai/mcp/servers"],
    [{ source: "npm" }, ""],
  ])("link of %j", (item, link) => {
    expect(mcpLink(item)).toBe(link);
  });
});
