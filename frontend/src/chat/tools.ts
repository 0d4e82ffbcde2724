// Tool-call cards: names, summaries and the limits of what a card shows.

export const SUMMARY_LIMIT = 1200;
export const PREVIEW_CHAR_LIMIT = 2000;
export const PREVIEW_LINE_LIMIT = 25;
export const DIFF_LINE_LIMIT = 12;

const DISPLAY: Record<string, string> = {
  bash: "Bash",
  read: "Read",
  edit: "Edit",
  multiedit: "MultiEdit",
  write: "Write",
  grep: "Grep",
  glob: "Glob",
  task: "Task",
  ask_user_question: "AskUserQuestion",
  mcp_elicitation: "McpElicitation",
  websearch: "WebSearch",
  webfetch: "WebFetch",
  notebookedit: "NotebookEdit",
};

// The tool name as compared: lower case, with the question and elicitation
// tools under one name each.
export function normalizeToolName(name: string | undefined): string {
  const lower = (name ?? "").trim().toLowerCase();
  const bare = lower.replace(/[^a-z0-9]/g, "");
  if (["askuserquestion", "requestuserinput", "askuser", "userinput", "askquestion"].includes(bare)) return "ask_user_question";
  if (["mcpelicitation", "mcpserverelicitation", "elicitation"].includes(bare)) return "mcp_elicitation";
  return lower;
}

export function isQuestionTool(name: string | undefined): boolean {
  const n = normalizeToolName(name);
  return n === "ask_user_question" || n === "mcp_elicitation";
}

export function toolDisplayName(name: string | undefined): string {
  const n = normalizeToolName(name);
  return Object.prototype.hasOwnProperty.call(DISPLAY, n) ? DISPLAY[n] : (name ?? "");
}

export function parseToolInput(input: unknown): Record<string, unknown> | null {
  if (input && typeof input === "object" && !Array.isArray(input)) return input as Record<string, unknown>;
  if (typeof input !== "string" || !input.trim()) return null;
  try {
    const v = JSON.parse(input);
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

const text = (v: unknown) => (typeof v === "string" ? v.trim() : "");

function questionsOf(input: Record<string, unknown>): string {
  const qs = input.questions;
  if (Array.isArray(qs)) {
    return qs
      .map((q) => (typeof q === "string" ? q : q && typeof q === "object" ? text((q as Record<string, unknown>).question) || text((q as Record<string, unknown>).header) : ""))
      .filter(Boolean)
      .join("\n");
  }
  return text(input.question) || text(input.message) || text(input.prompt);
}

function firstUseful(input: Record<string, unknown>): string {
  for (const v of Object.values(input)) {
    const s = text(v);
    if (s) return s;
  }
  for (const v of Object.values(input)) {
    if (typeof v === "number" || typeof v === "boolean") return String(v);
  }
  return "";
}

export function cut(s: string, limit: number): { text: string; truncated: boolean } {
  const chars = Array.from(s);
  if (chars.length <= limit) return { text: s, truncated: false };
  return { text: chars.slice(0, limit).join("") + "...", truncated: true };
}

export function cutLines(s: string, limit: number): { text: string; truncated: boolean } {
  const lines = s.split("\n");
  if (lines.length <= limit) return { text: s, truncated: false };
  return { text: lines.slice(0, limit).join("\n"), truncated: true };
}

// The card's one-line summary, taken from the input.
export function toolSummary(name: string | undefined, rawInput: unknown): string {
  const input = parseToolInput(rawInput);
  let s = "";
  if (input) {
    switch (normalizeToolName(name)) {
      case "bash":
        s = text(input.command);
        break;
      case "read":
      case "edit":
      case "write":
      case "notebookedit":
        s = text(input.file_path) || text(input.notebook_path);
        break;
      case "multiedit":
        s = text(input.file_path);
        break;
      case "grep":
      case "glob":
        s = text(input.pattern);
        break;
      case "task":
        s = text(input.description) || text(input.prompt);
        break;
      case "websearch":
        s = text(input.query);
        break;
      case "webfetch":
        s = text(input.url);
        break;
      case "ask_user_question":
      case "mcp_elicitation":
        s = questionsOf(input);
        break;
      default:
        break;
    }
    if (!s) s = firstUseful(input);
  } else if (typeof rawInput === "string") {
    s = rawInput.trim();
  }
  return cut(s, SUMMARY_LIMIT).text;
}

export function resultTitleKey(name: string | undefined): string {
  const n = normalizeToolName(name);
  if (n === "bash") return "agent.output";
  if (n === "read" || n === "write") return "agent.content";
  return "agent.result";
}

export function resultLineLimit(name: string | undefined): number {
  const n = normalizeToolName(name);
  return n === "bash" || n === "read" ? 30 : 20;
}

// A short result starts unfolded.
export function resultStartsOpen(name: string | undefined, result: string): boolean {
  const limit = normalizeToolName(name) === "read" ? 800 : 500;
  return Array.from(result).length < limit;
}

export interface EditPreview {
  oldText: string;
  newText: string;
}

// The content preview (Write) and the edits (Edit, MultiEdit) of a call.
export function toolPreview(name: string | undefined, rawInput: unknown): { content?: string; edits: EditPreview[] } {
  const input = parseToolInput(rawInput);
  if (!input) return { edits: [] };
  const n = normalizeToolName(name);
  if (n === "write") return { content: text(input.content) ? String(input.content) : undefined, edits: [] };
  if (n === "edit") {
    return { edits: [{ oldText: String(input.old_string ?? ""), newText: String(input.new_string ?? "") }] };
  }
  if (n === "multiedit" && Array.isArray(input.edits)) {
    return {
      edits: input.edits
        .filter((e) => e && typeof e === "object")
        .map((e) => ({ oldText: String((e as Record<string, unknown>).old_string ?? ""), newText: String((e as Record<string, unknown>).new_string ?? "") })),
    };
  }
  return { edits: [] };
}

// A message of the conversation that is drawn as a tool card.
export function isToolMessage(m: { messageType?: string; toolName?: string }): boolean {
  return m.messageType === "tool_call" || m.messageType === "tool_use" || Boolean(m.toolName);
}
