// The page's one reading of a runtime id: trimmed and lower-cased, "codex"
// is Codex and anything else is Claude Code.
export type RuntimeKind = "claude" | "codex";

export function runtimeKind(id: unknown): RuntimeKind {
  return typeof id === "string" && id.trim().toLowerCase() === "codex" ? "codex" : "claude";
}

// The kind when `id` names one of the two runtimes, else null (for payloads
// that must name their runtime).
export function namedRuntimeKind(id: unknown): RuntimeKind | null {
  if (typeof id !== "string") return null;
  const kind = runtimeKind(id);
  return id.trim().toLowerCase() === kind ? kind : null;
}

export const RUNTIME_TITLES: Record<RuntimeKind, string> = { claude: "Claude Code", codex: "Codex" };
