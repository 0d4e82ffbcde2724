import { describe, expect, it } from "vitest";
import { permissionCard } from "./permissionSummary";

// Inputs shaped as the session runtime relays them.
const codexCommand = {
  tool: "Bash",
  summary: "/bin/bash -c 'echo hi > made_by_tool.txt && cat made_by_tool.txt'",
  input: {
    command: "/bin/bash -c 'echo hi > made_by_tool.txt && cat made_by_tool.txt'",
    cwd: "/tmp/work",
    command_actions: [{ type: "unknown", command: "echo hi > made_by_tool.txt && cat made_by_tool.txt" }],
    approval_context: null,
    reason: "Write the file you asked for",
  },
};

describe("permission cards", () => {
  it("shows a Codex command approval as its command, folder and reason", () => {
    const c = permissionCard(codexCommand);
    expect(c).toMatchObject({
      kind: "command",
      tool: "Bash",
      command: "/bin/bash -c 'echo hi > made_by_tool.txt && cat made_by_tool.txt'",
      cwd: "/tmp/work",
      reason: "Write the file you asked for",
      paths: [],
    });
    expect(c.network).toBeUndefined();
    // The raw input stays for Details.
    expect(JSON.parse(c.details)).toEqual(codexCommand.input);
  });

  it("names the host of a network approval and reads an older command list", () => {
    const c = permissionCard({
      tool: "Bash",
      input: { approval_id: "a1", command: ["curl", "https://example.test"], cwd: "/w", approval_context: { host: "example.test", port: 443 } },
    });
    expect(c.command).toBe("curl https://example.test");
    expect(c.network).toBe("example.test:443");
    expect(c.reason).toBeUndefined();
  });

  it("shows a Claude Code command with the agent's description as its reason", () => {
    const c = permissionCard({ tool: "Bash", summary: "ls -la", input: { command: "ls -la", description: "List the files" } });
    expect(c).toMatchObject({ kind: "command", command: "ls -la", reason: "List the files", cwd: undefined });
  });

  it.each([
    ["a Codex patch with changes", { tool: "Write", input: { grant_root: "/w", file_path: "/w", changes: { "/w/a.ts": { type: "add" }, "/w/b.ts": { type: "update" } }, reason: "Fix the bug" } }, ["/w/a.ts", "/w/b.ts"], "Fix the bug"],
    ["a Codex file change for a root", { tool: "Write", input: { file_path: "/w/src", grant_root: "/w/src", reason: "" } }, ["/w/src"], undefined],
    ["a Claude Code write", { tool: "Write", input: { file_path: "/w/hello.py", content: "print(1)" } }, ["/w/hello.py"], undefined],
    ["a Claude Code multi-edit", { tool: "MultiEdit", input: { file_path: "/w/x.ts", edits: [{ old_string: "a", new_string: "b" }] } }, ["/w/x.ts"], undefined],
    ["a notebook edit", { tool: "NotebookEdit", input: { notebook_path: "/w/n.ipynb" } }, ["/w/n.ipynb"], undefined],
  ])("lists the paths of %s", (_, request, paths, reason) => {
    const c = permissionCard(request);
    expect(c.kind).toBe("fileChange");
    expect(c.paths).toEqual(paths);
    expect(c.reason).toBe(reason);
    expect(c.summary).toBe(paths.join(", "));
  });

  it("shows the question of a Codex question request as text", () => {
    const c = permissionCard({
      tool: "RequestUserInput",
      input: { questions: [{ id: "q1", header: "Deploy", question: "Deploy to production now?", options: [{ label: "Yes" }] }] },
    });
    expect(c).toMatchObject({ kind: "question", summary: "Deploy to production now?", reason: "Deploy to production now?" });
  });

  it("shows an elicitation's message and link", () => {
    const c = permissionCard({ tool: "McpElicitation", input: { message: "Sign in to the tracker", url: "https://tracker.test/login", mode: "url" } });
    expect(c).toMatchObject({ kind: "question", summary: "Sign in to the tracker", reason: "Sign in to the tracker\nhttps://tracker.test/login" });
  });

  it("shows a permissions request by its reason", () => {
    const c = permissionCard({ tool: "Permissions", summary: "{...}", input: { permissions: { network: true }, reason: "Needs the network" } });
    expect(c).toMatchObject({ kind: "permissions", summary: "Needs the network", reason: "Needs the network" });
  });

  it("falls back to the tool's summary for other tools and tolerates a missing input", () => {
    expect(permissionCard({ tool: "WebFetch", input: { url: "https://a.test", prompt: "read it" } })).toMatchObject({
      kind: "tool",
      tool: "WebFetch",
      summary: "https://a.test",
    });
    const bare = permissionCard({ tool: "mcp__db__query", summary: "mcp__db__query" });
    expect(bare).toMatchObject({ kind: "tool", tool: "mcp__db__query", summary: "mcp__db__query", details: "", paths: [] });
    expect(permissionCard({ tool: "Bash", input: '{"command":"pwd"}' })).toMatchObject({ command: "pwd", details: '{\n  "command": "pwd"\n}' });
  });
});
