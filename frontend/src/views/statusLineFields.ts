// The status-line field catalogues of both agents and the pure rules of the
// status-line tab: loading a setting, toggling and moving fields, previews.

export type StatusRuntime = "claude" | "codex";

export interface StatusLineConfig {
  port?: string;
  show: string[];
  compact: boolean;
}

export interface FieldDef {
  id: string;
  name: string;
  sample: string;
}

export interface FieldCategory {
  id: string;
  fields: FieldDef[];
}

export const CLAUDE_FIELDS: FieldCategory[] = [
  { id: "runtime", fields: [{ id: "model", name: "Model", sample: "Sonnet 4.5" }] },
  {
    id: "usage",
    fields: [
      { id: "context", name: "Context", sample: "ctx 42%" },
      { id: "duration", name: "Duration", sample: "12m" },
      { id: "cost", name: "Cost", sample: "$0.42" },
      { id: "lines", name: "Lines Changed", sample: "+120 -8" },
      { id: "session_tokens", name: "Session Tokens", sample: "58k tok" },
      { id: "requests", name: "Requests", sample: "23 req" },
      { id: "tokens", name: "Tokens", sample: "1.2M tok" },
    ],
  },
  {
    id: "workspace",
    fields: [
      { id: "dir", name: "Directory", sample: "~/project" },
      { id: "git", name: "Git Branch", sample: "main" },
    ],
  },
  {
    id: "system",
    fields: [
      { id: "version", name: "Version", sample: "v2.0.1" },
      { id: "resource", name: "Resource", sample: "cpu 12%" },
    ],
  },
];

export const CODEX_FIELDS: FieldCategory[] = [
  {
    id: "runtime",
    fields: [
      { id: "model-with-reasoning", name: "Model + Reasoning", sample: "gpt-5 high" },
      { id: "model-name", name: "Model", sample: "gpt-5" },
      { id: "fast-mode", name: "Fast Mode", sample: "fast" },
    ],
  },
  {
    id: "context",
    fields: [
      { id: "context-remaining", name: "Context Remaining", sample: "72% left" },
      { id: "context-used", name: "Context Used", sample: "28% used" },
      { id: "context-window-size", name: "Context Window", sample: "272k" },
    ],
  },
  {
    id: "usage",
    fields: [
      { id: "used-tokens", name: "Used Tokens", sample: "58k used" },
      { id: "total-input-tokens", name: "Input Tokens", sample: "40k in" },
      { id: "total-output-tokens", name: "Output Tokens", sample: "18k out" },
    ],
  },
  {
    id: "workspace",
    fields: [
      { id: "current-dir", name: "Current Directory", sample: "~/project" },
      { id: "project-root", name: "Project Root", sample: "project" },
      { id: "git-branch", name: "Git Branch", sample: "main" },
    ],
  },
  {
    id: "limits",
    fields: [
      { id: "five-hour-limit", name: "5-hour Limit", sample: "5h 30%" },
      { id: "weekly-limit", name: "Weekly Limit", sample: "weekly 12%" },
    ],
  },
  {
    id: "system",
    fields: [
      { id: "codex-version", name: "Version", sample: "v0.50.0" },
      { id: "session-id", name: "Session ID", sample: "a1b2c3" },
    ],
  },
];

// Ids an older Claude Code setting may still list; they no longer exist.
export const DROPPED_CLAUDE_FIELDS = ["provider", "health", "success_rate", "latency"];

export function catalogue(runtime: StatusRuntime): FieldCategory[] {
  return runtime === "claude" ? CLAUDE_FIELDS : CODEX_FIELDS;
}

// Normalises a setting as the program returns it.
export function loadConfig(runtime: StatusRuntime, raw: unknown): StatusLineConfig {
  const r = (raw ?? {}) as Record<string, unknown>;
  let show = Array.isArray(r.show) ? r.show.filter((s): s is string => typeof s === "string") : [];
  if (runtime === "claude") {
    show = show.filter((id) => !DROPPED_CLAUDE_FIELDS.includes(id));
    const port = typeof r.port === "string" && r.port !== "" ? r.port : "8911";
    return { port, show, compact: r.compact === true };
  }
  return { show, compact: false };
}

export function toggleField(show: string[], id: string): string[] {
  return show.includes(id) ? show.filter((s) => s !== id) : [...show, id];
}

// Swaps the field at `index` with its neighbour (-1 up, +1 down).
export function moveField(show: string[], index: number, delta: -1 | 1): string[] {
  const other = index + delta;
  if (index < 0 || index >= show.length || other < 0 || other >= show.length) return show;
  const next = [...show];
  [next[index], next[other]] = [next[other], next[index]];
  return next;
}

export function fieldById(runtime: StatusRuntime, id: string): FieldDef | undefined {
  for (const c of catalogue(runtime)) {
    const f = c.fields.find((x) => x.id === id);
    if (f) return f;
  }
  return undefined;
}

export function preview(runtime: StatusRuntime, config: StatusLineConfig): string {
  const samples = config.show.map((id) => fieldById(runtime, id)?.sample).filter((s): s is string => !!s);
  if (runtime === "codex") return samples.join(" · ");
  return samples.join(config.compact ? " " : " | ");
}

// The text key of a field's name in the page's language (the catalogues'
// names are the English texts).
export function fieldNameKey(id: string): string {
  return `claudeCode.fields.${id}`;
}
