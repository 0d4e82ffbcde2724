import { describe, expect, it } from "vitest";
import {
  completionFor, lastToken, moveHighlight, pathReplacement, replaceLastToken, slashReplacement, typesCommandInFull,
} from "./completion";
import { modelTitle, modelTitleFromId } from "./modelTitle";
import {
  cut, cutLines, isQuestionTool, normalizeToolName, resultLineLimit, resultStartsOpen, resultTitleKey, toolDisplayName, toolPreview, toolSummary,
} from "./tools";

describe("model titles", () => {
  it.each([
    ["claude-sonnet-4-5-20250929", "Claude Sonnet 4.5"],
    ["claude-3-5-sonnet-20241022", "Claude Sonnet 3.5"],
    ["anthropic/claude-opus-4-1", "Claude Opus 4.1"],
    ["claude_haiku_4_5", "Claude Haiku 4.5"],
    ["claude-instant", "Claude Instant"],
    ["gpt-5-codex", "GPT 5 Codex"],
    ["openai/gpt-4o-mini", "GPT 4o Mini"],
    ["deepseek-chat", "DeepSeek Chat"],
    ["my model v2", "My Model v2"],
    ["image-api-ui", "Image API UI"],
  ])("%s reads %s", (id, want) => expect(modelTitleFromId(id)).toBe(want));

  it("prefers the catalogue's title", () => {
    expect(modelTitle({ id: "x-1", title: "Custom" })).toBe("Custom");
    expect(modelTitle({ id: "x-one", title: " " })).toBe("X One");
  });
});

describe("tool cards", () => {
  it.each([
    ["Bash", "bash", "Bash"],
    ["AskUserQuestion", "ask_user_question", "AskUserQuestion"],
    ["request_user_input", "ask_user_question", "AskUserQuestion"],
    ["McpServerElicitation", "mcp_elicitation", "McpElicitation"],
    ["mcpElicitation", "mcp_elicitation", "McpElicitation"],
    ["MultiEdit", "multiedit", "MultiEdit"],
    ["WebFetch", "webfetch", "WebFetch"],
    ["mcp__github__search", "mcp__github__search", "mcp__github__search"],
  ])("%s compares as %s and shows %s", (name, norm, display) => {
    expect(normalizeToolName(name)).toBe(norm);
    expect(toolDisplayName(name)).toBe(display);
  });

  it.each([
    ["Bash", { command: "ls -la", description: "list" }, "ls -la"],
    ["Read", { file_path: "/w/a.txt" }, "/w/a.txt"],
    ["NotebookEdit", { file_path: "/w/n.ipynb" }, "/w/n.ipynb"],
    ["Grep", { pattern: "TODO", path: "src" }, "TODO"],
    ["Task", { prompt: "do it" }, "do it"],
    ["WebSearch", { query: "weather" }, "weather"],
    ["WebFetch", { url: "https://example.com" }, "https://example.com"],
    ["AskUserQuestion", { questions: [{ question: "Which?" }, { question: "Why?" }] }, "Which?\nWhy?"],
    ["Other", { empty: "", value: "first" }, "first"],
    ["Bash", "not json", "not json"],
  ])("%s summary from %j", (name, input, want) => {
    expect(toolSummary(name, typeof input === "string" ? input : JSON.stringify(input))).toBe(want);
  });

  it("cuts summaries, previews and results at their limits", () => {
    expect(toolSummary("Bash", JSON.stringify({ command: "x".repeat(1300) }))).toBe("x".repeat(1200) + "...");
    expect(cut("abc", 3)).toEqual({ text: "abc", truncated: false });
    expect(cutLines("1\n2\n3", 2)).toEqual({ text: "1\n2", truncated: true });
    expect([resultLineLimit("Bash"), resultLineLimit("read"), resultLineLimit("Grep")]).toEqual([30, 30, 20]);
    expect([resultTitleKey("Bash"), resultTitleKey("Read"), resultTitleKey("Write"), resultTitleKey("Glob")]).toEqual([
      "agent.output", "agent.content", "agent.content", "agent.result",
    ]);
    expect([resultStartsOpen("Read", "x".repeat(799)), resultStartsOpen("Read", "x".repeat(800))]).toEqual([true, false]);
    expect([resultStartsOpen("Bash", "x".repeat(499)), resultStartsOpen("Bash", "x".repeat(500))]).toEqual([true, false]);
    expect(isQuestionTool("AskUserQuestion")).toBe(true);
    expect(toolPreview("MultiEdit", JSON.stringify({ edits: [{ old_string: "a", new_string: "b" }] })).edits).toEqual([
      { oldText: "a", newText: "b" },
    ]);
    expect(toolPreview("Write", JSON.stringify({ content: "body" })).content).toBe("body");
  });
});

describe("completion", () => {
  const wd = "/home/u/proj";
  it.each([
    ["/", { kind: "slash", token: "/", query: "" }],
    ["please /rev", { kind: "slash", token: "/rev", query: "rev" }],
    ["/usr/bin", null],
    ["/a\\b", null],
    ["/a@b", null],
    ["@", { kind: "path", token: "@", path: wd, query: "", recursive: false }],
    ["see @src/", { kind: "path", token: "@src/", path: `${wd}/src`, query: "", recursive: false }],
    ["@/etc/ho", { kind: "path", token: "@/etc/ho", path: "/etc", query: "ho", recursive: false }],
    ["@/etc", { kind: "path", token: "@/etc", path: "/", query: "etc", recursive: false }],
    ["@C:\\Users\\me", { kind: "path", token: "@C:\\Users\\me", path: "C:\\Users", query: "me", recursive: false }],
    ["@main", { kind: "path", token: "@main", path: wd, query: "main", recursive: true }],
    ["@a@b", null],
    ["plain text", null],
    ["ends with space ", null],
  ])("%j asks %j", (text, want) => expect(completionFor(text, wd)).toEqual(want));

  it("replaces the token by the choice", () => {
    expect(lastToken("a b\tc")).toBe("c");
    expect(replaceLastToken("run /rev", slashReplacement({ name: "review", argumentHint: "<pr>" }))).toBe("run /review <pr> ");
    expect(replaceLastToken("/co", slashReplacement({ name: "compact" }))).toBe("/compact ");
    expect(replaceLastToken("open @sr", pathReplacement({ path: "/w/src", isDir: true }))).toBe("open @/w/src/");
    expect(replaceLastToken("@ma", pathReplacement({ path: "/w/main.c", isDir: false }))).toBe("@/w/main.c ");
  });

  it.each([
    ["/help", "help", true],
    ["run /help", "/help", true],
    ["/hel", "help", false],
    ["/help ", "help", false],
    ["/helpme", "help", false],
  ])("%j names %j in full: %s", (text, name, full) => {
    expect(typesCommandInFull(text, { name })).toBe(full);
  });

  it("moves the highlight around the list", () => {
    expect([moveHighlight(0, 3, -1), moveHighlight(2, 3, 1), moveHighlight(1, 3, 1), moveHighlight(0, 0, 1)]).toEqual([2, 0, 2, 0]);
  });
});
