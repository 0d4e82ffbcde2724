// The agent tab's session list and shown conversation, and how the
// "agent:session-updated" event changes them.

export interface PendingPermission {
  requestId: string;
  tool?: string;
  summary?: string;
  input?: unknown;
}

export interface AgentMessage {
  id: string;
  role: string;
  content: string;
  messageType?: string;
  toolName?: string;
  toolInput?: string;
  toolResult?: string;
  isToolComplete?: boolean;
  createdAt?: string;
}

export interface AgentSession {
  id: string;
  runtime: string;
  model: string;
  title: string;
  workingDir: string;
  messages: AgentMessage[] | null;
  running: boolean;
  thinking: boolean;
  pendingTurn: boolean;
  pendingPermission?: PendingPermission | null;
  lastError?: string;
  createdAt: string;
  updatedAt: string;
}

export interface SessionSummary {
  id: string;
  runtime: string;
  model: string;
  title: string;
  preview?: string;
  messageCount: number;
  running: boolean;
  thinking: boolean;
  updatedAt: string;
  createdAt: string;
}

export interface AgentListState {
  runtime: string;
  sessions: SessionSummary[];
  shown: AgentSession | null;
  lastShown: Record<string, string>;
}

// A runtime id means Codex only when it is exactly "codex".
export function runtimeKind(id: string | undefined): "claude" | "codex" {
  return (id ?? "").trim().toLowerCase() === "codex" ? "codex" : "claude";
}

function time(t: string | undefined): number {
  const v = Date.parse(t ?? "");
  return Number.isFinite(v) ? v : 0;
}

export function sortSessions<T extends { updatedAt: string }>(list: T[]): T[] {
  return [...list].sort((a, b) => time(b.updatedAt) - time(a.updatedAt));
}

export function summaryOf(s: AgentSession): SessionSummary {
  const messages = s.messages ?? [];
  const last = messages[messages.length - 1];
  return {
    id: s.id,
    runtime: s.runtime,
    model: s.model,
    title: s.title,
    preview: last?.content ?? "",
    messageCount: messages.length,
    running: s.running,
    thinking: s.thinking,
    updatedAt: s.updatedAt,
    createdAt: s.createdAt,
  };
}

// One session from the event: its list entry is replaced (newest first), it
// becomes the runtime's last shown session, and it replaces the conversation
// when it is the shown one, or when none is shown and it belongs to the
// current runtime. A session of the other runtime changes nothing.
export function applySessionUpdate(state: AgentListState, session: AgentSession): AgentListState {
  if (!session || typeof session.id !== "string" || !session.id) return state;
  if (runtimeKind(session.runtime) !== runtimeKind(state.runtime)) return state;
  const entry = summaryOf(session);
  const sessions = sortSessions([...state.sessions.filter((s) => s.id !== session.id), entry]);
  const replaceShown = state.shown ? state.shown.id === session.id : true;
  return {
    ...state,
    sessions,
    lastShown: { ...state.lastShown, [runtimeKind(state.runtime)]: session.id },
    shown: replaceShown ? session : state.shown,
  };
}

// The session to show after loading a list: the one asked for, else the last
// one shown for the runtime, else the newest; "" for none.
export function pickSession(list: Array<{ id: string; updatedAt: string }>, wanted: string | undefined, lastShown: string | undefined): string {
  if (wanted && list.some((s) => s.id === wanted)) return wanted;
  if (lastShown && list.some((s) => s.id === lastShown)) return lastShown;
  return sortSessions(list)[0]?.id ?? "";
}
