// The agent tab's session list and shown conversation, and how the
// "agent:session-updated" event and the answers of calls change them: a pure
// reducer, so that updates delivered back to back each apply to the state
// the one before left.
import { runtimeKind } from "../runtimeKind";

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
  // How a tool call ended that did not run through.
  toolOutcome?: 'declined' | 'cancelled' | 'failed';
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
  workingDir?: string;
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
  // Sessions deleted here: a late update of one (its agent stopping) must
  // not bring it back.
  deleted: Record<string, true>;
}

export function initialAgentState(runtime = "claude"): AgentListState {
  return { runtime, sessions: [], shown: null, lastShown: {}, deleted: {} };
}

function time(t: string | undefined): number {
  const v = Date.parse(t ?? "");
  return Number.isFinite(v) ? v : 0;
}

// Whether time `a` lies before `b`, to the nanosecond the backend writes:
// Date.parse keeps milliseconds, and a call's answer and the event of the
// agent's change right after it can lie within one.
export function before(a: string | undefined, b: string | undefined): boolean {
  const x = instant(a);
  const y = instant(b);
  return x[0] < y[0] || (x[0] === y[0] && x[1] < y[1]);
}

function instant(t: string | undefined): [number, number] {
  const m = /^([^.]+?)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)$/i.exec(t ?? "");
  if (!m) return [time(t), 0];
  const seconds = Date.parse(m[1] + m[3]);
  if (!Number.isFinite(seconds)) return [0, 0];
  return [seconds, Number((m[2] ?? "").slice(0, 9).padEnd(9, "0"))];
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
    workingDir: s.workingDir,
    preview: last?.content ?? "",
    messageCount: messages.length,
    running: s.running,
    thinking: s.thinking,
    updatedAt: s.updatedAt,
    createdAt: s.createdAt,
  };
}

function sameMessage(a: AgentMessage, b: AgentMessage): boolean {
  return (
    a.id === b.id &&
    a.role === b.role &&
    a.content === b.content &&
    a.messageType === b.messageType &&
    a.toolName === b.toolName &&
    a.toolInput === b.toolInput &&
    a.toolResult === b.toolResult &&
    a.isToolComplete === b.isToolComplete &&
    a.toolOutcome === b.toolOutcome &&
    a.createdAt === b.createdAt
  );
}

// The messages of `next` with every message equal to the one of `prev` under
// the same id replaced by that one (and the whole list by `prev`'s when
// nothing changed), so that only changed messages render again.
export function reuseMessages(prev: AgentMessage[] | null, next: AgentMessage[] | null): AgentMessage[] | null {
  if (!prev || !next || prev === next) return next;
  let byId: Map<string, AgentMessage> | null = null;
  // Made at the first message that is not prev's own at the same place:
  // until then the result is a prefix of prev.
  let out: AgentMessage[] | null = null;
  for (let i = 0; i < next.length; i++) {
    const m = next[i];
    let old: AgentMessage | undefined = prev[i];
    if (old === undefined || old.id !== m.id) {
      if (!byId) byId = new Map(prev.map((p) => [p.id, p]));
      old = byId.get(m.id);
    }
    const kept = old !== undefined && sameMessage(old, m) ? old : m;
    if (out) out.push(kept);
    else if (kept !== prev[i]) {
      out = prev.slice(0, i);
      out.push(kept);
    }
  }
  if (out) return out;
  return next.length === prev.length ? prev : prev.slice(0, next.length);
}

// `next` replacing `prev` (the same session) with unchanged messages kept.
function replaceShown(prev: AgentSession | null, next: AgentSession): AgentSession {
  if (!prev || prev.id !== next.id) return next;
  const messages = reuseMessages(prev.messages, next.messages);
  return messages === next.messages ? next : { ...next, messages };
}

function valid(session: AgentSession | null | undefined): session is AgentSession {
  return Boolean(session && typeof session.id === "string" && session.id);
}

// One session from the event: its list entry is replaced (newest first), it
// becomes the runtime's last shown session, and it replaces the conversation
// when it is the shown one, or when none is shown and it belongs to the
// current runtime. A session of the other runtime or one deleted here
// changes nothing. Events come in the order of the changes, so an event is
// never older than the one before it; an answer can be older than an event
// it crossed, and is kept out by the "show" step.
export function applySessionUpdate(state: AgentListState, session: AgentSession): AgentListState {
  if (!valid(session) || state.deleted[session.id]) return state;
  if (runtimeKind(session.runtime) !== runtimeKind(state.runtime)) return state;
  const sessions = sortSessions([...state.sessions.filter((s) => s.id !== session.id), summaryOf(session)]);
  const replace = state.shown ? state.shown.id === session.id : true;
  return {
    ...state,
    sessions,
    lastShown: { ...state.lastShown, [runtimeKind(state.runtime)]: session.id },
    shown: replace ? replaceShown(state.shown, session) : state.shown,
  };
}

export type AgentAction =
  // "agent:session-updated"
  | { type: "updated"; session: AgentSession }
  // A call answered with a session to show (opened, created, renamed, ...).
  | { type: "show"; session: AgentSession | null }
  // A load of the runtime's list and the session to show.
  | { type: "loaded"; runtime: string; sessions: SessionSummary[]; shown: AgentSession | null }
  | { type: "switchRuntime"; runtime: string }
  | { type: "deleting"; id: string }
  | { type: "deleteFailed"; id: string }
  | { type: "deleted"; id: string };

export function agentReducer(state: AgentListState, action: AgentAction): AgentListState {
  switch (action.type) {
    case "updated":
      return applySessionUpdate(state, action.session);
    case "show": {
      const session = action.session;
      if (!session) return { ...state, shown: null };
      if (!valid(session) || state.deleted[session.id]) return state;
      // A call's answer can be older than an event already applied.
      if (state.shown?.id === session.id && before(session.updatedAt, state.shown.updatedAt)) return state;
      return {
        ...state,
        shown: replaceShown(state.shown, session),
        sessions: sortSessions([...state.sessions.filter((x) => x.id !== session.id), summaryOf(session)]),
        lastShown: { ...state.lastShown, [runtimeKind(state.runtime)]: session.id },
      };
    }
    case "loaded": {
      let shown = action.shown && valid(action.shown) ? replaceShown(state.shown, action.shown) : null;
      // An event applied while the load was under way can be newer.
      if (shown && state.shown?.id === shown.id && before(shown.updatedAt, state.shown.updatedAt)) shown = state.shown;
      return {
        ...state,
        runtime: action.runtime,
        sessions: sortSessions(action.sessions.filter((s) => !state.deleted[s.id])),
        shown,
        lastShown: shown ? { ...state.lastShown, [runtimeKind(action.runtime)]: shown.id } : state.lastShown,
      };
    }
    case "switchRuntime":
      if (action.runtime === state.runtime) return state;
      return { ...state, runtime: action.runtime, sessions: [], shown: null };
    case "deleting":
      return { ...state, deleted: { ...state.deleted, [action.id]: true } };
    case "deleteFailed": {
      const deleted = { ...state.deleted };
      delete deleted[action.id];
      return { ...state, deleted };
    }
    case "deleted":
      return {
        ...state,
        sessions: state.sessions.filter((s) => s.id !== action.id),
        shown: state.shown?.id === action.id ? null : state.shown,
      };
  }
}

// The session to show after loading a list: the one asked for, else the last
// one shown for the runtime, else the newest; "" for none.
export function pickSession(list: Array<{ id: string; updatedAt: string }>, wanted: string | undefined, lastShown: string | undefined): string {
  if (wanted && list.some((s) => s.id === wanted)) return wanted;
  if (lastShown && list.some((s) => s.id === lastShown)) return lastShown;
  return sortSessions(list)[0]?.id ?? "";
}
