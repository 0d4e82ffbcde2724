import { describe, expect, it } from "vitest";
import { applyQueueEvent, conversationView, unresolved, userCopies, type QueueState, type SessionLike, type ViewMessage } from "./conversationView";

const u = (id: string, content = id): ViewMessage => ({ id, role: "user", content });
const a = (id: string, content = id): ViewMessage => ({ id, role: "assistant", content });
const ev = (messages: ViewMessage[], queuedTurns = 0, busy = true): SessionLike => ({ id: "s", messages, pendingTurn: busy, thinking: busy, queuedTurns });
const ids = (list: Array<{ id: string }>) => list.map((m) => m.id);

// The events of a prompt sent while turn one runs, in the store's order.
function queuedRun() {
  const steps: Array<[string, SessionLike]> = [
    ["turn one runs", ev([u("u1"), a("a1")])],
    ["prompt two sent", ev([u("u1"), a("a1"), u("u2")], 1)],
    ["turn one answers on", ev([u("u1"), a("a1"), u("u2"), a("a1b")], 1)],
    ["turn one ends", ev([u("u1"), a("a1"), u("u2"), a("a1b")], 0)],
    ["turn two answers", ev([u("u1"), a("a1"), u("u2"), a("a1b"), a("a2")], 0)],
    ["idle", ev([u("u1"), a("a1"), u("u2"), a("a1b"), a("a2")], 0, false)],
  ];
  let q: QueueState = {};
  const seen: Record<string, { flow: string[]; queued: string[] }> = {};
  for (const [name, s] of steps) {
    q = applyQueueEvent(q, s);
    const v = conversationView(s.messages, q.s);
    seen[name] = { flow: ids(v.flow), queued: ids(v.queued) };
  }
  return seen;
}

describe("a prompt sent while a turn runs", () => {
  it("is shown apart until its turn starts, then where that turn begins", () => {
    const seen = queuedRun();
    expect(seen["prompt two sent"]).toEqual({ flow: ["u1", "a1"], queued: ["u2"] });
    expect(seen["turn one answers on"]).toEqual({ flow: ["u1", "a1", "a1b"], queued: ["u2"] });
    expect(seen["turn one ends"]).toEqual({ flow: ["u1", "a1", "a1b", "u2"], queued: [] });
    expect(seen["turn two answers"]).toEqual({ flow: ["u1", "a1", "a1b", "u2", "a2"], queued: [] });
    expect(seen["idle"]).toEqual({ flow: ["u1", "a1", "a1b", "u2", "a2"], queued: [] });
  });

  it("follows events that carry only the changed messages (their count in change.total)", () => {
    let q: QueueState = {};
    q = applyQueueEvent(q, { ...ev([u("u2")], 1), change: { total: 3 } });
    expect(q.s.waiting).toEqual(["u2"]);
    q = applyQueueEvent(q, { ...ev([a("a1b")], 0), change: { total: 4 } });
    expect(q.s).toEqual({ held: 0, waiting: [], startsAt: { u2: 4 } });
    const v = conversationView([u("u1"), a("a1"), u("u2"), a("a1b"), a("a2")], q.s);
    expect(ids(v.flow)).toEqual(["u1", "a1", "a1b", "u2", "a2"]);
  });

  it("two held prompts start one after the other; an interrupt starts every held one", () => {
    let q: QueueState = {};
    const m = [u("u1"), a("a1"), u("u2"), u("u3")];
    q = applyQueueEvent(q, ev(m, 2));
    expect(q.s.waiting).toEqual(["u2", "u3"]);
    q = applyQueueEvent(q, ev([...m, a("a1b")], 1));
    expect(q.s).toMatchObject({ waiting: ["u3"], startsAt: { u2: 5 } });
    q = applyQueueEvent(q, ev([...m, a("a1b"), a("a2")], 0, false));
    expect(q.s).toMatchObject({ waiting: [], startsAt: { u2: 5, u3: 6 } });
    expect(ids(conversationView([...m, a("a1b"), a("a2")], q.s).flow)).toEqual(["u1", "a1", "a1b", "u2", "a2", "u3"]);
  });

  it("an idle session holds nothing whatever its count says; other sessions are left alone", () => {
    const q = applyQueueEvent({}, ev([u("u1"), u("u2")], 1, false));
    expect(q.s).toBeUndefined();
    const other = applyQueueEvent({ t: { held: 1, waiting: ["x"], startsAt: {} } }, ev([u("u1"), u("u2")], 1));
    expect(other.t.waiting).toEqual(["x"]);
    expect(other.s.waiting).toEqual(["u2"]);
  });

  it("the interrupt marker is never taken for the held prompt", () => {
    const q = applyQueueEvent({}, ev([u("u1"), u("m", "[Request interrupted by user]")], 1));
    expect(q.s.waiting).toEqual(["u1"]);
  });
});

describe("the pending copy of a sent message", () => {
  it("shows at the end until a stored user message with its text arrives", () => {
    const pending = [{ key: "1", sessionId: "s", content: "again", baseline: userCopies([u("x", "again")], "again") }];
    expect(unresolved(pending, "s", [u("x", "again")])).toHaveLength(1);
    expect(unresolved(pending, "s", [u("x", "again"), u("y", " again ")])).toHaveLength(0);
    expect(unresolved(pending, "other", [u("x", "again")])).toHaveLength(0);
    const v = conversationView([a("a1")], undefined, pending);
    expect(v.flow.map((m) => [m.id, m.role, "pending" in m])).toEqual([
      ["a1", "assistant", false],
      ["pending:1", "user", true],
    ]);
  });
});
