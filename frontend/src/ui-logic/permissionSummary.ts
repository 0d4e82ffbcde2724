// What a permission card says in words, from the pending request of either
// agent: a Claude Code tool permission ("Bash", "Write", "Edit", ... with the
// tool's own input) or a Codex approval (its input as the session runtime
// builds it: "Bash" with command, cwd, reason, command_actions and
// approval_context; "Write" with file_path, grant_root, reason and, in the
// older form, changes; "Permissions"; "RequestUserInput"; "McpElicitation";
// or a client tool's arguments). The raw input stays for "Details".
import { parseToolInput, toolDisplayName, toolSummary } from "../chat/tools";

export type PermissionKind = "command" | "fileChange" | "permissions" | "question" | "tool";

export interface PermissionCardModel {
  kind: PermissionKind;
  // The tool's display name ("Bash", "Write", ...).
  tool: string;
  // The one-line summary.
  summary: string;
  // For a command: the command and the folder it runs in.
  command?: string;
  cwd?: string;
  // The agent's reason or question, as text.
  reason?: string;
  // For file changes: the paths they touch.
  paths: string[];
  // A host the command wants to reach, when the agent asks for network access.
  network?: string;
  // The input as it came, indented, for "Details" ("" without input).
  details: string;
}

export interface PendingRequestLike {
  tool?: string;
  summary?: string;
  input?: unknown;
}

const text = (v: unknown): string => (typeof v === "string" ? v.trim() : "");

function commandText(v: unknown): string {
  if (Array.isArray(v)) return v.filter((p) => typeof p === "string").join(" ").trim();
  return text(v);
}

function unique(list: string[]): string[] {
  return [...new Set(list.filter(Boolean))];
}

// The paths of a change set: an object keyed by path, or a list of changes
// each naming its path.
function changedPaths(changes: unknown): string[] {
  if (Array.isArray(changes)) {
    return changes.map((c) => (c && typeof c === "object" ? text((c as Record<string, unknown>).path) || text((c as Record<string, unknown>).file_path) : text(c)));
  }
  if (changes && typeof changes === "object") return Object.keys(changes as Record<string, unknown>);
  return [];
}

function questionText(input: Record<string, unknown>): string {
  const qs = input.questions;
  if (Array.isArray(qs)) {
    const lines = qs
      .map((q) => (typeof q === "string" ? q.trim() : q && typeof q === "object" ? text((q as Record<string, unknown>).question) || text((q as Record<string, unknown>).header) : ""))
      .filter(Boolean);
    if (lines.length) return lines.join("\n");
  }
  const message = text(input.message);
  const url = text(input.url);
  if (message) return url ? `${message}\n${url}` : message;
  return text(input.question) || text(input.prompt);
}

function networkHost(ctx: unknown): string | undefined {
  if (!ctx || typeof ctx !== "object") return undefined;
  const c = ctx as Record<string, unknown>;
  const host = text(c.host) || text(c.hostname) || text(c.url);
  if (!host) return undefined;
  const port = typeof c.port === "number" || typeof c.port === "string" ? String(c.port) : "";
  return port && !host.includes(":") ? `${host}:${port}` : host;
}

function details(input: unknown): string {
  if (input === undefined || input === null) return "";
  if (typeof input === "string") {
    const parsed = parseToolInput(input);
    return parsed ? JSON.stringify(parsed, null, 2) : input;
  }
  try {
    return JSON.stringify(input, null, 2);
  } catch {
    return String(input);
  }
}

export function permissionCard(request: PendingRequestLike): PermissionCardModel {
  const rawTool = request.tool ?? "";
  const tool = toolDisplayName(rawTool) || rawTool;
  const input = parseToolInput(request.input) ?? {};
  const lower = rawTool.trim().toLowerCase();
  const summaryOf = () => text(request.summary) || toolSummary(rawTool, request.input) || tool;
  const base = { tool, details: details(request.input), paths: [] as string[] };

  if (lower === "bash") {
    const command = commandText(input.command);
    return {
      ...base,
      kind: "command",
      summary: command || summaryOf(),
      command: command || undefined,
      cwd: text(input.cwd) || undefined,
      // Codex gives its reason; Claude Code describes the command.
      reason: text(input.reason) || text(input.description) || undefined,
      network: networkHost(input.approval_context),
    };
  }
  if (["write", "edit", "multiedit", "notebookedit"].includes(lower)) {
    const changed = changedPaths(input.changes);
    const paths = unique(changed.length ? changed : [text(input.file_path) || text(input.notebook_path) || text(input.grant_root)]);
    return {
      ...base,
      kind: "fileChange",
      summary: paths.length === 1 ? paths[0] : paths.length > 1 ? paths.join(", ") : summaryOf(),
      paths,
      reason: text(input.reason) || undefined,
    };
  }
  if (lower === "permissions") {
    return { ...base, kind: "permissions", summary: text(input.reason) || summaryOf(), reason: text(input.reason) || undefined };
  }
  const question = questionText(input);
  if (question && (lower === "requestuserinput" || lower === "mcpelicitation" || lower === "askuserquestion" || input.questions !== undefined || input.requestedSchema !== undefined)) {
    return { ...base, kind: "question", summary: question.split("\n")[0], reason: question };
  }
  return { ...base, kind: "tool", summary: summaryOf(), reason: text(input.reason) || text(input.description) || undefined };
}
