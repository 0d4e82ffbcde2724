// What the conversation shows beyond the stored messages, and in which
// order: the user's own message the moment it is sent (a pending copy until
// the stored one arrives), and a prompt sent while a turn runs, which the
// agent holds until that turn ends: it is shown apart as queued, and once
// its own turn starts it stands where that turn begins, so that the running
// turn's answer never reads as the answer to it. The store keeps the
// messages in the order they arrived (user 1, user 2, answer 1, answer 2).
import { isInterruptMarker } from "../ui-logic/conversation";

export interface ViewMessage {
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

// The part of a session (from an event) that the queue follows.
export interface SessionLike {
  id: string;
  messages: ViewMessage[] | null;
  thinking?: boolean;
  pendingTurn?: boolean;
  // Prompts held behind the running turn.
  queuedTurns?: number;
  // With events that carry only what changed: the session's message count.
  change?: { total: number };
}

// ---- the queue ----------------------------------------------------------

export interface SessionQueue {
  // How many prompts the last event said were held.
  held: number;
  // The held prompts' stored ids, oldest first.
  waiting: string[];
  // A prompt whose turn started: the number of messages stored when it
  // did (its turn's messages come from that index on).
  startsAt: Record<string, number>;
}

export type QueueState = Record<string, SessionQueue>;

const EMPTY_QUEUE: SessionQueue = { held: 0, waiting: [], startsAt: {} };

function countOf(s: SessionLike): number {
  return s.change ? s.change.total : (s.messages ?? []).length;
}

// One session event. A rise of the held count marks the newest user
// messages (the ones just sent) as waiting; a fall starts the oldest
// waiting ones' turns at the current end of the conversation.
export function applyQueueEvent(state: QueueState, session: SessionLike): QueueState {
  if (!session || typeof session.id !== "string" || !session.id) return state;
  const before = state[session.id] ?? EMPTY_QUEUE;
  const busy = Boolean(session.pendingTurn || session.thinking);
  const held = busy ? Math.max(0, Math.floor(Number(session.queuedTurns ?? 0) || 0)) : 0;
  if (held === before.held && held === before.waiting.length) return state;
  let waiting = before.waiting;
  let startsAt = before.startsAt;
  if (held < waiting.length) {
    const started = waiting.slice(0, waiting.length - held);
    waiting = waiting.slice(waiting.length - held);
    const count = countOf(session);
    startsAt = { ...startsAt };
    for (const id of started) startsAt[id] = count;
  }
  if (held > waiting.length) {
    const users = (session.messages ?? []).filter((m) => m.role === "user" && !isInterruptMarker(m) && !waiting.includes(m.id) && !(m.id in startsAt));
    const fresh = users.slice(Math.max(0, users.length - (held - waiting.length))).map((m) => m.id);
    waiting = [...waiting, ...fresh];
  }
  return { ...state, [session.id]: { held, waiting, startsAt } };
}

// ---- pending copies -------------------------------------------------------

export interface PendingSend {
  key: string;
  // The session it goes to ("" until a send without a session created one).
  sessionId: string;
  content: string;
  // How many stored user messages had this text when it was sent: one more
  // means the stored copy arrived.
  baseline: number;
}

const sameText = (m: ViewMessage, content: string) => m.role === "user" && m.content.trim() === content.trim();

export function userCopies(messages: readonly ViewMessage[] | null | undefined, content: string): number {
  return (messages ?? []).filter((m) => sameText(m, content)).length;
}

// The pending copies still waiting for their stored message.
export function unresolved(pending: readonly PendingSend[], sessionId: string, messages: readonly ViewMessage[] | null | undefined): PendingSend[] {
  return pending.filter((p) => p.sessionId === sessionId && userCopies(messages, p.content) <= p.baseline);
}

// ---- the shown list ---------------------------------------------------------

export interface ConversationView<M extends ViewMessage> {
  // The conversation in reading order; pending copies are ViewMessages with
  // `pending` set.
  flow: Array<M | (ViewMessage & { pending: true })>;
  // Prompts held behind the running turn.
  queued: M[];
}

export const PENDING_PREFIX = "pending:";

export function conversationView<M extends ViewMessage>(
  messages: readonly M[] | null | undefined,
  queue: SessionQueue | undefined,
  pending: readonly PendingSend[] = [],
): ConversationView<M> {
  const list = messages ?? [];
  const q = queue ?? EMPTY_QUEUE;
  // The common case: the stored list as it is (the same array).
  if (q.waiting.length === 0 && Object.keys(q.startsAt).length === 0 && pending.length === 0) {
    return { flow: list as ConversationView<M>["flow"], queued: [] };
  }
  const waiting = new Set(q.waiting);
  const moved = list
    .map((m, index) => ({ m, index, at: q.startsAt[m.id] }))
    .filter((x) => x.at !== undefined && x.at > x.index)
    .sort((a, b) => a.at! - b.at! || a.index - b.index);
  const movedIds = new Set(moved.map((x) => x.m.id));
  const flow: ConversationView<M>["flow"] = [];
  const queued: M[] = [];
  let next = 0;
  list.forEach((m, index) => {
    while (next < moved.length && moved[next].at! <= index) flow.push(moved[next++].m);
    if (waiting.has(m.id)) queued.push(m);
    else if (!movedIds.has(m.id)) flow.push(m);
  });
  while (next < moved.length) flow.push(moved[next++].m);
  for (const p of pending) flow.push({ id: `${PENDING_PREFIX}${p.key}`, role: "user", content: p.content, pending: true });
  return { flow, queued };
}
