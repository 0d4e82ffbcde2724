// The agent tab's session list and shown conversation, and how the
// "agent:session-updated" event and the answers of calls change them: a pure
// reducer, so that updates delivered back to back each apply to the state
// the one before left.
//
// An event carries the session's fields and, with `change`, only the
// messages from index `change.from` to the end: the reducer keeps the shown
// session's first `from` messages and puts the carried ones after them, in
// time proportional to the change (plus one copy of the list's references).
// It applies a change only on top of the state it was made for: the next
// `seq` after the one applied last, or a state not older than `since`. An
// event that does not fit (one was missed) marks the session `resync`: the
// tab then reads it whole (GetAgentSession), and the events that came
// meanwhile are applied on top of that answer.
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

// What an event's messages are (see agentapp.h in the program).
export interface SessionChange {
  seq: number;
  from: number;
  total: number;
  since: string;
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
  // Only on events: the messages above are this change.
  change?: SessionChange;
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
  // The `seq` of the change the shown session was brought to last (null:
  // shown from a call's answer or a whole event).
  shownSeq: number | null;
  // The session to read whole, and its events that came meanwhile.
  resync: string | null;
  held: AgentSession[];
}

export function initialAgentState(runtime = "claude"): AgentListState {
  return { runtime, sessions: [], shown: null, lastShown: {}, deleted: {}, shownSeq: null, resync: null, held: [] };
}

// Events held while a session is read whole; past this many they are
// dropped (the answer and the events after it then tell whether another
// read is needed).
const MAX_HELD = 256;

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

// The list entry of a session record or an event (`prev`: the entry it
// replaces, whose preview an event without messages keeps).
export function summaryOf(s: AgentSession, prev?: SessionSummary): SessionSummary {
  const messages = s.messages ?? [];
  const last = messages[messages.length - 1];
  const count = s.change ? s.change.total : messages.length;
  const preview = last ? last.content ?? "" : s.change && count > 0 ? prev?.preview ?? "" : "";
  return {
    id: s.id,
    runtime: s.runtime,
    model: s.model,
    title: s.title,
    workingDir: s.workingDir,
    preview,
    messageCount: count,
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

function withoutChange(ev: AgentSession): AgentSession {
  const { change: _change, ...fields } = ev;
  return fields;
}

type Applied = { shown: AgentSession; seq: number | null } | "gap";

// The shown session `shown` (brought to change `seq` last) with the event
// `ev` of the same session applied; "gap" when it does not fit.
export function applyChange(shown: AgentSession, seq: number | null, ev: AgentSession): Applied {
  const c = ev.change;
  if (!c) return { shown: replaceShown(shown, ev), seq: null };
  // Not newer than what is shown: already in it.
  if (!before(shown.updatedAt, ev.updatedAt)) return { shown, seq: seq !== null && c.seq > seq ? c.seq : seq };
  const inOrder = seq !== null && c.seq === seq + 1;
  if (!inOrder && before(shown.updatedAt, c.since)) return "gap";
  const prev = shown.messages ?? [];
  const carried = ev.messages ?? [];
  if (c.from > prev.length || c.from + carried.length !== c.total) return "gap";
  let messages: AgentMessage[];
  if (carried.length === 0 && c.from === prev.length) {
    messages = prev;
  } else {
    messages = prev.slice(0, c.from);
    for (let k = 0; k < carried.length; k++) {
      const old = prev[c.from + k];
      messages.push(old !== undefined && sameMessage(old, carried[k]) ? old : carried[k]);
    }
  }
  return { shown: { ...withoutChange(ev), messages }, seq: c.seq };
}

// After the shown session came whole from an answer (`state.shown` is that
// answer): the events held while it was read are applied on top of it.
function settle(state: AgentListState): AgentListState {
  const id = state.shown?.id;
  if (!id || state.resync !== id) return state;
  let shown: AgentSession = state.shown!;
  let seq = state.shownSeq;
  for (let i = 0; i < state.held.length; i++) {
    const r = applyChange(shown, seq, state.held[i]);
    if (r === "gap") return { ...state, shown, shownSeq: seq, resync: id, held: state.held.slice(i) };
    shown = r.shown;
    seq = r.seq;
  }
  return { ...state, shown, shownSeq: seq, resync: null, held: [] };
}

// One session from the event: its list entry is replaced (newest first), it
// becomes the runtime's last shown session, and it changes the conversation
// when it is the shown one, or when none is shown and it belongs to the
// current runtime. A session of the other runtime or one deleted here
// changes nothing. Events come in the order of the changes, so an event is
// never older than the one before it; an answer can be older than an event
// it crossed, and is kept out by the "show" step.
export function applySessionUpdate(state: AgentListState, session: AgentSession): AgentListState {
  if (!valid(session) || state.deleted[session.id]) return state;
  if (runtimeKind(session.runtime) !== runtimeKind(state.runtime)) return state;
  const prevEntry = state.sessions.find((s) => s.id === session.id);
  const sessions = sortSessions([...state.sessions.filter((s) => s.id !== session.id), summaryOf(session, prevEntry)]);
  const next: AgentListState = {
    ...state,
    sessions,
    lastShown: { ...state.lastShown, [runtimeKind(state.runtime)]: session.id },
  };
  const replace = state.shown ? state.shown.id === session.id : true;
  if (!replace) return next;
  const c = session.change;
  if (state.resync === session.id) {
    // Read whole already; this one is applied on top of the answer.
    if (!c) return { ...next, shown: replaceShown(state.shown, session), shownSeq: null, resync: null, held: [] };
    return { ...next, held: state.held.length < MAX_HELD ? [...state.held, session] : [] };
  }
  if (!state.shown) {
    // Nothing shown: an event that holds every message shows the session,
    // another one has it read whole.
    if (!c) return { ...next, shown: session, shownSeq: null };
    if (c.from === 0 && (session.messages ?? []).length === c.total) return { ...next, shown: withoutChange(session), shownSeq: c.seq };
    return { ...next, resync: session.id, held: [session] };
  }
  const r = applyChange(state.shown, state.shownSeq, session);
  if (r === "gap") return { ...next, resync: session.id, held: [session] };
  return { ...next, shown: r.shown, shownSeq: r.seq };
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
  | { type: "deleted"; id: string }
  // The answer of reading `resync` whole (after a missed event).
  | { type: "resynced"; session: AgentSession }
  // Reading it failed: the next event tries again.
  | { type: "resyncFailed"; id: string };

export function agentReducer(state: AgentListState, action: AgentAction): AgentListState {
  switch (action.type) {
    case "updated":
      return applySessionUpdate(state, action.session);
    case "show": {
      const session = action.session;
      if (!session) return { ...state, shown: null };
      if (!valid(session) || state.deleted[session.id]) return state;
      // A call's answer can be older than an event already applied (not
      // while the session is read again: its messages are behind).
      const stale = state.resync === session.id;
      if (!stale && state.shown?.id === session.id && before(session.updatedAt, state.shown.updatedAt)) return state;
      return settle({
        ...state,
        shown: replaceShown(state.shown, session),
        shownSeq: null,
        resync: stale ? state.resync : null,
        held: stale ? state.held : [],
        sessions: sortSessions([...state.sessions.filter((x) => x.id !== session.id), summaryOf(session)]),
        lastShown: { ...state.lastShown, [runtimeKind(state.runtime)]: session.id },
      });
    }
    case "resynced":
      // Only while it is still wanted (the user may have opened another one).
      if (!valid(action.session) || state.resync !== action.session.id) return state;
      return agentReducer(state, { type: "show", session: action.session });
    case "loaded": {
      let shown = action.shown && valid(action.shown) ? replaceShown(state.shown, action.shown) : null;
      let shownSeq: number | null = null;
      // An event applied while the load was under way can be newer.
      const stale = shown !== null && state.resync === shown.id;
      if (!stale && shown && state.shown?.id === shown.id && before(shown.updatedAt, state.shown.updatedAt)) {
        shown = state.shown;
        shownSeq = state.shownSeq;
      }
      const keep = shown !== null && state.resync === shown.id;
      return settle({
        ...state,
        runtime: action.runtime,
        sessions: sortSessions(action.sessions.filter((s) => !state.deleted[s.id])),
        shown,
        shownSeq,
        resync: keep ? state.resync : null,
        held: keep ? state.held : [],
        lastShown: shown ? { ...state.lastShown, [runtimeKind(action.runtime)]: shown.id } : state.lastShown,
      });
    }
    case "switchRuntime":
      if (action.runtime === state.runtime) return state;
      return { ...state, runtime: action.runtime, sessions: [], shown: null, shownSeq: null, resync: null, held: [] };
    case "deleting":
      return { ...state, deleted: { ...state.deleted, [action.id]: true } };
    case "deleteFailed": {
      const deleted = { ...state.deleted };
      delete deleted[action.id];
      return { ...state, deleted };
    }
    case "deleted": {
      const gone = state.shown?.id === action.id;
      return {
        ...state,
        sessions: state.sessions.filter((s) => s.id !== action.id),
        shown: gone ? null : state.shown,
        shownSeq: gone ? null : state.shownSeq,
        resync: state.resync === action.id ? null : state.resync,
        held: state.resync === action.id ? [] : state.held,
      };
    }
    case "resyncFailed":
      if (state.resync !== action.id) return state;
      return { ...state, resync: null, held: [] };
  }
}

// The session to show after loading a list: the one asked for, else the last
// one shown for the runtime, else the newest; "" for none.
export function pickSession(list: Array<{ id: string; updatedAt: string }>, wanted: string | undefined, lastShown: string | undefined): string {
  if (wanted && list.some((s) => s.id === wanted)) return wanted;
  if (lastShown && list.some((s) => s.id === lastShown)) return lastShown;
  return sortSessions(list)[0]?.id ?? "";
}
