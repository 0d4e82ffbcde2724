import { describe, expect, it } from "vitest";
import { namedRuntimeKind, runtimeKind } from "../runtimeKind";
import {
  agentReducer, applySessionUpdate, before, initialAgentState, pickSession, reuseMessages,
  type AgentAction, type AgentListState, type AgentMessage, type AgentSession, type SessionChange,
} from "./agentState";
import { RowLayout, rowAt, rowOffsets, visibleRange } from "./windowing";

const session = (id: string, runtime: string, updatedAt: string, extra: Partial<AgentSession> = {}): AgentSession => ({
  id, runtime, model: "m", title: id, workingDir: "/w", messages: [], running: false, thinking: false,
  pendingTurn: false, createdAt: "2026-01-01T00:00:00Z", updatedAt, ...extra,
});

const base = (over: Partial<AgentListState> = {}): AgentListState => ({ ...initialAgentState(), ...over });

const msg = (id: string, content: string, extra: Partial<AgentMessage> = {}): AgentMessage => ({ id, role: "assistant", content, ...extra });

describe("agent:session-updated", () => {
  it("replaces the list entry, newest first, and the shown session", () => {
    const a = session("a", "claude", "2026-01-01T00:00:01Z");
    const b = session("b", "claude", "2026-01-01T00:00:02Z");
    let s = applySessionUpdate(base(), a);
    expect(s.shown?.id).toBe("a"); // none shown: it becomes the conversation
    s = applySessionUpdate(s, b);
    expect(s.sessions.map((x) => x.id)).toEqual(["b", "a"]);
    expect(s.shown?.id).toBe("a"); // another one is shown
    expect(s.lastShown).toEqual({ claude: "b" });
    const a2 = session("a", "claude", "2026-01-01T00:00:03Z", { messages: [msg("1", "hi")] });
    s = applySessionUpdate(s, a2);
    expect(s.sessions.map((x) => x.id)).toEqual(["a", "b"]);
    expect(s.sessions[0]).toMatchObject({ preview: "hi", messageCount: 1 });
    expect(s.shown).toEqual(a2);
  });

  it("changes nothing for a session of the other runtime, without an id, or deleted here", () => {
    const s = base({ runtime: "codex" });
    expect(applySessionUpdate(s, session("c", "claude", "2026-01-01T00:00:01Z"))).toBe(s);
    expect(applySessionUpdate(s, session("", "codex", "2026-01-01T00:00:01Z"))).toBe(s);
    expect(applySessionUpdate(s, null as unknown as AgentSession)).toBe(s);
    expect(applySessionUpdate(s, session("d", " CODEX ", "2026-01-01T00:00:01Z")).shown?.id).toBe("d");
    const gone = agentReducer(s, { type: "deleting", id: "d" });
    expect(agentReducer(gone, { type: "updated", session: session("d", "codex", "2026-01-01T00:00:01Z") })).toBe(gone);
  });

  it("applies updates delivered back to back each to the state the one before left", () => {
    // Both dispatched before any render: neither may be lost.
    const actions: AgentAction[] = [
      { type: "updated", session: session("a", "claude", "2026-01-01T00:00:01Z") },
      { type: "updated", session: session("b", "claude", "2026-01-01T00:00:02Z") },
      { type: "updated", session: session("a", "claude", "2026-01-01T00:00:03Z", { messages: [msg("1", "late")] }) },
    ];
    const s = actions.reduce(agentReducer, base());
    expect(s.sessions.map((x) => [x.id, x.messageCount])).toEqual([["a", 1], ["b", 0]]);
    expect(s.shown?.messages?.[0].content).toBe("late");
  });

  it("keeps unchanged messages as the same objects, so only changed ones render again", () => {
    const m1 = msg("1", "one");
    const m2 = msg("2", "tw");
    let s = agentReducer(base(), { type: "updated", session: session("a", "claude", "2026-01-01T00:00:01Z", { messages: [m1, m2] }) });
    const before = s.shown!.messages!;
    // The next update is parsed afresh: equal messages are other objects.
    s = agentReducer(s, {
      type: "updated",
      session: session("a", "claude", "2026-01-01T00:00:02Z", { messages: [{ ...m1 }, msg("2", "two"), msg("3", "three")] }),
    });
    const after = s.shown!.messages!;
    expect(after[0]).toBe(before[0]);
    expect(after[1]).not.toBe(before[1]);
    expect(after.map((m) => m.content)).toEqual(["one", "two", "three"]);
    // Nothing changed: the very same list.
    s = agentReducer(s, { type: "updated", session: session("a", "claude", "2026-01-01T00:00:03Z", { messages: after.map((m) => ({ ...m })) }) });
    expect(s.shown!.messages).toBe(after);
  });

  it.each<[string, AgentMessage[], AgentMessage[], boolean[]]>([
    ["a tool result arrives", [msg("t", "Bash", { toolName: "Bash" })], [msg("t", "Bash", { toolName: "Bash", toolResult: "ok" })], [false]],
    ["a message is removed before others", [msg("1", "a"), msg("2", "b")], [msg("2", "b")], [true]],
    ["the order changes", [msg("1", "a"), msg("2", "b")], [msg("2", "b"), msg("1", "a")], [true, true]],
    ["a tool completes", [msg("t", "x", { isToolComplete: false })], [msg("t", "x", { isToolComplete: true })], [false]],
  ])("reuses by id when %s", (_name, prev, next, reused) => {
    const out = reuseMessages(prev, next)!;
    expect(out).not.toBe(prev);
    expect(out.map((m) => prev.includes(m))).toEqual(reused);
    expect(out.map((m) => [m.id, m.content, m.toolResult, m.isToolComplete])).toEqual(next.map((m) => [m.id, m.content, m.toolResult, m.isToolComplete]));
  });
});

describe("events that carry a change", () => {
  const t = (n: number) => `2026-01-01T00:00:${String(n).padStart(2, "0")}.5Z`;
  // The event of the session at time `at`: its messages from `from` on.
  const change = (at: number, c: Omit<SessionChange, "since"> & { since: number }, messages: AgentMessage[], extra: Partial<AgentSession> = {}) =>
    session("a", "claude", t(at), { messages, change: { ...c, since: t(c.since) }, ...extra });
  const opened = (messages: AgentMessage[], at = 0) => agentReducer(base(), { type: "show", session: session("a", "claude", t(at), { messages }) });
  const contents = (s: AgentListState) => (s.shown?.messages ?? []).map((m) => m.content);

  it("applies changes in order on top of the opened session, keeping the messages before them", () => {
    let s = opened([msg("1", "one"), msg("2", "two")]);
    const first = s.shown!.messages![0];
    // The first event after opening fits by its "since"; later ones by their seq.
    s = agentReducer(s, { type: "updated", session: change(1, { seq: 4, from: 2, total: 3, since: 0 }, [msg("3", "thr")]) });
    s = agentReducer(s, { type: "updated", session: change(2, { seq: 5, from: 2, total: 3, since: 1 }, [msg("3", "three")], { thinking: true }) });
    s = agentReducer(s, { type: "updated", session: change(3, { seq: 6, from: 3, total: 3, since: 2 }, [], { thinking: false, title: "renamed" }) });
    expect(contents(s)).toEqual(["one", "two", "three"]);
    expect(s.shown!.messages![0]).toBe(first);
    expect(s.shown).toMatchObject({ title: "renamed", thinking: false, updatedAt: t(3) });
    expect(s.shown).not.toHaveProperty("change");
    expect([s.shownSeq, s.resync]).toEqual([6, null]);
    // The list entry counts every message; a change without messages keeps the preview.
    expect(s.sessions[0]).toMatchObject({ messageCount: 3, preview: "three", title: "renamed" });
    // A change in the middle replaces from there on.
    s = agentReducer(s, { type: "updated", session: change(4, { seq: 7, from: 1, total: 3, since: 3 }, [msg("2", "TWO"), s.shown!.messages![2]]) });
    expect(contents(s)).toEqual(["one", "TWO", "three"]);
  });

  it("reads the session again after a missed event, and applies what came meanwhile on top", () => {
    let s = opened([msg("1", "one")]);
    s = agentReducer(s, { type: "updated", session: change(1, { seq: 1, from: 1, total: 2, since: 0 }, [msg("2", "two")]) });
    const shown = s.shown;
    // seq 2 went missing: 3 does not fit (its state is not the one shown).
    s = agentReducer(s, { type: "updated", session: change(3, { seq: 3, from: 3, total: 4, since: 2 }, [msg("4", "four")]) });
    expect(s.shown).toBe(shown);
    expect(s.resync).toBe("a");
    expect(s.sessions[0].messageCount).toBe(4);
    s = agentReducer(s, { type: "updated", session: change(4, { seq: 4, from: 4, total: 5, since: 3 }, [msg("5", "five")]) });
    expect(s.shown).toBe(shown);
    // The whole session as read at time 3; events 3 (older) and 4 (on top) were held.
    const whole = session("a", "claude", t(3), { messages: ["one", "two", "three", "four"].map((c, i) => msg(String(i + 1), c)) });
    s = agentReducer(s, { type: "resynced", session: whole });
    expect(contents(s)).toEqual(["one", "two", "three", "four", "five"]);
    expect([s.shownSeq, s.resync, s.held]).toEqual([4, null, []]);
    s = agentReducer(s, { type: "updated", session: change(5, { seq: 5, from: 5, total: 6, since: 4 }, [msg("6", "six")]) });
    expect(contents(s)).toHaveLength(6);
  });

  it.each<[string, AgentSession]>([
    ["a state older than the one shown", change(2, { seq: 9, from: 1, total: 2, since: 1 }, [msg("2", "two")])],
    ["a place past the messages shown", change(2, { seq: 1, from: 5, total: 6, since: 0 }, [msg("6", "six")])],
    ["a count that does not add up", change(2, { seq: 1, from: 1, total: 3, since: 0 }, [msg("2", "two")])],
  ])("takes a change made for %s as a gap", (_name, ev) => {
    const s = agentReducer(opened([msg("1", "one")]), { type: "updated", session: ev });
    expect(s.resync).toBe("a");
    expect(contents(s)).toEqual(["one"]);
  });

  it("ignores a change the shown state already holds, and shows a session from an event only when it is whole", () => {
    const s = opened([msg("1", "one"), msg("2", "two")], 5);
    expect(agentReducer(s, { type: "updated", session: change(4, { seq: 2, from: 1, total: 2, since: 3 }, [msg("2", "old")]) }).shown).toBe(s.shown);
    let none = agentReducer(base(), { type: "updated", session: change(1, { seq: 1, from: 0, total: 1, since: 0 }, [msg("1", "one")]) });
    expect([contents(none), none.shownSeq, none.resync]).toEqual([["one"], 1, null]);
    none = agentReducer(base(), { type: "updated", session: change(1, { seq: 3, from: 4, total: 5, since: 0 }, [msg("5", "five")]) });
    expect([none.shown, none.resync]).toEqual([null, "a"]);
  });

  it("applies a whole event after the store was read again (numbers skipped, since the zero time) without reading", () => {
    let s = opened([msg("1", "one"), msg("2", "two")], 2);
    s = agentReducer(s, { type: "updated", session: change(3, { seq: 6, from: 2, total: 3, since: 2 }, [msg("3", "three")]) });
    const whole = session("a", "claude", t(5), {
      messages: [msg("1", "one"), msg("2", "two"), msg("4", "four")],
      change: { seq: 9, from: 0, total: 3, since: "0001-01-01T00:00:00Z" },
    });
    s = agentReducer(s, { type: "updated", session: whole });
    expect(contents(s)).toEqual(["one", "two", "four"]);
    expect([s.shownSeq, s.resync]).toEqual([9, null]);
  });

  it("drops a late answer of reading a session the user has left, and a failed read waits for the next event", () => {
    let s = agentReducer(opened([msg("1", "one")]), { type: "updated", session: change(3, { seq: 3, from: 3, total: 4, since: 2 }, [msg("4", "four")]) });
    expect(s.resync).toBe("a");
    const failed = agentReducer(s, { type: "resyncFailed", id: "a" });
    expect([failed.resync, contents(failed)]).toEqual([null, ["one"]]);
    s = agentReducer(s, { type: "show", session: session("b", "claude", t(9), { messages: [msg("b1", "other")] }) });
    expect(s.resync).toBe(null);
    expect(agentReducer(s, { type: "resynced", session: session("a", "claude", t(9)) })).toBe(s);
  });
});

describe("answers of calls", () => {
  it("drops an answer older than the update already shown", () => {
    const newer = session("a", "claude", "2026-01-01T00:00:05Z", { pendingTurn: true });
    let s = agentReducer(base(), { type: "updated", session: newer });
    s = agentReducer(s, { type: "show", session: session("a", "claude", "2026-01-01T00:00:04Z") });
    expect(s.shown?.pendingTurn).toBe(true);
    s = agentReducer(s, { type: "show", session: session("a", "claude", "2026-01-01T00:00:06Z", { lastError: "boom" }) });
    expect(s.shown?.lastError).toBe("boom");
    // The answer to an Allow and the event of the agent's answer after it,
    // within one millisecond: the event's state stays.
    const answered = session("a", "claude", "2026-12-16T16:13:40.355786276Z", { messages: [msg("1", "Tool said allowed")] });
    s = agentReducer(s, { type: "updated", session: answered });
    const shown = s.shown;
    s = agentReducer(s, { type: "show", session: session("a", "claude", "2026-12-16T16:13:40.355511349Z", { thinking: true }) });
    expect(s.shown).toBe(shown);
    // A load that ends after a newer event keeps the event's state too.
    s = agentReducer(s, { type: "loaded", runtime: "claude", sessions: [], shown: session("a", "claude", "2026-12-16T16:13:40.3555Z") });
    expect(s.shown).toBe(shown);
  });

  it.each<[string, string, boolean]>([
    ["2026-12-16T16:13:40.355511349Z", "2026-12-16T16:13:40.355786276Z", true],
    ["2026-12-16T16:13:40.355786276Z", "2026-12-16T16:13:40.355511349Z", false],
    ["2026-12-16T16:13:40.3557Z", "2026-12-16T16:13:40.355786276Z", true], // written without trailing zeros
    ["2026-12-16T16:13:40.1Z", "2026-12-16T16:13:40.09Z", false],
    ["2026-12-16T16:13:40Z", "2026-12-16T16:13:40.000000001Z", true],
    ["2026-12-16T16:13:40.5Z", "2026-12-16T16:13:40.5Z", false],
    ["2026-12-16T17:13:40.2+01:00", "2026-12-16T16:13:40.3Z", true],
    ["", "2026-12-16T16:13:40Z", true],
  ])("%s is before %s: %s", (a, b, want) => expect(before(a, b)).toBe(want));

  it("deletes: the list entry and the conversation go; a failed delete lets updates in again", () => {
    let s = agentReducer(base(), { type: "updated", session: session("a", "claude", "2026-01-01T00:00:01Z") });
    s = agentReducer(s, { type: "deleting", id: "a" });
    s = agentReducer(s, { type: "deleteFailed", id: "a" });
    expect(agentReducer(s, { type: "updated", session: session("a", "claude", "2026-01-01T00:00:02Z") }).sessions).toHaveLength(1);
    s = agentReducer(agentReducer(s, { type: "deleting", id: "a" }), { type: "deleted", id: "a" });
    expect([s.sessions, s.shown]).toEqual([[], null]);
    s = agentReducer(s, { type: "loaded", runtime: "claude", sessions: [{ ...session("a", "claude", "x"), messageCount: 0 }], shown: null });
    expect(s.sessions).toEqual([]);
  });

  it("a runtime switch empties the list and the conversation", () => {
    const s = agentReducer(base(), { type: "updated", session: session("a", "claude", "2026-01-01T00:00:01Z") });
    expect(agentReducer(s, { type: "switchRuntime", runtime: "claude" })).toBe(s);
    expect(agentReducer(s, { type: "switchRuntime", runtime: "codex" })).toMatchObject({ runtime: "codex", sessions: [], shown: null });
  });
});

describe("runtimes and sessions", () => {
  it.each([["codex", "codex"], ["Codex", "codex"], [" CODEX\n", "codex"], ["claude", "claude"], ["", "claude"], ["codex-x", "claude"], [undefined, "claude"], [7, "claude"]])(
    "%s is %s", (id, want) => expect(runtimeKind(id)).toBe(want));

  it.each([["codex", "codex"], [" Claude ", "claude"], ["other", null], ["", null], [null, null]])(
    "%s names %s", (id, want) => expect(namedRuntimeKind(id)).toBe(want));

  it("picks the asked session, else the last shown, else the newest", () => {
    const list = [session("a", "claude", "2026-01-01T00:00:01Z"), session("b", "claude", "2026-01-01T00:00:05Z")];
    expect(pickSession(list, "a", "b")).toBe("a");
    expect(pickSession(list, "gone", "a")).toBe("a");
    expect(pickSession(list, undefined, "gone")).toBe("b");
    expect(pickSession([], "a", "b")).toBe("");
  });
});

describe("windowing", () => {
  const keys = ["a", "b", "c", "d", "e"];
  const heights = new Map([["a", 10], ["c", 30]]);
  const offsets = rowOffsets(keys, heights, 20); // a 10, b 20, c 30, d 20, e 20

  it("places rows by measured heights and the estimate", () => {
    expect([...offsets]).toEqual([0, 10, 30, 60, 80, 100]);
  });

  it.each([[0, 0], [9.9, 0], [10, 1], [59, 2], [99, 4], [500, 4], [-5, 0]])("position %d is in row %d", (y, row) => {
    expect(rowAt(offsets, y)).toBe(row);
  });

  it.each<[number, number, number, [number, number]]>([
    [0, 25, 0, [0, 2]],
    [35, 65, 0, [2, 4]],
    [35, 65, 20, [1, 5]],
    [200, 300, 0, [4, 5]],
  ])("rows of [%d, %d] with overscan %d", (top, bottom, overscan, want) => {
    expect(visibleRange(offsets, top, bottom, overscan)).toEqual(want);
  });

  it("an empty list has no rows", () => {
    expect(visibleRange(rowOffsets([], heights, 20), 0, 100, 50)).toEqual([0, 0]);
  });
});

describe("kept row layout", () => {
  type Item = { id: string };
  const item = (id: string): Item => ({ id });
  const keyOf = (x: Item) => x.id;
  const rows = (ids: string) => ids.split("").map(item);

  // Each step changes the list or a height; after each the kept layout
  // must place every row where a layout made from scratch does.
  it("stays equal to a fresh layout across appends, edits, removals and new heights", () => {
    const layout = new RowLayout<Item>();
    const heights = new Map<string, number>();
    let items = rows("abcdef");
    const height = (key: string, h: number) => {
      heights.set(key, h);
      layout.setHeight(key, h);
    };
    const steps: Array<[string, () => void]> = [
      ["first", () => {}],
      ["measured rows", () => (height("b", 40), height("e", 12))],
      ["appended", () => (items = [...items, ...rows("gh")])],
      ["an item replaced in the middle", () => (items = items.map((x) => (x.id === "c" ? item("c") : x)))],
      ["a row grows", () => height("h", 90)],
      ["an early row grows", () => height("a", 33)],
      ["rows removed from the middle", () => (items = items.filter((x) => x.id !== "c" && x.id !== "d"))],
      ["a row inserted at the start", () => (items = [item("z"), ...items])],
      ["the list cut short", () => (items = items.slice(0, 3))],
      ["unchanged", () => {}],
      ["emptied", () => (items = [])],
      ["refilled", () => (items = rows("bexy"))],
    ];
    for (const [name, step] of steps) {
      step();
      layout.sync(items, keyOf);
      const estimate = layout.estimate(20);
      const live = [...heights].filter(([k]) => items.some((x) => x.id === k));
      const want = rowOffsets(items.map(keyOf), new Map(live), estimate);
      const got = Array.from({ length: items.length + 1 }, (_, i) => layout.offset(i, estimate));
      // Equal but for rounding (a fresh layout adds the estimate row by row).
      const round = (xs: number[]) => xs.map((x) => Math.round(x * 1e6) / 1e6);
      expect(round(got), name).toEqual(round([...want]));
      expect(layout.length, name).toBe(items.length);
      expect(Array.from({ length: items.length }, (_, i) => layout.key(i)), name).toEqual(items.map(keyOf));
      for (const [top, bottom] of [[0, 30], [45, 80], [200, 400]])
        expect(layout.visibleRange(top, bottom, 10, estimate), `${name} ${top}`).toEqual(visibleRange(want, top, bottom, 10));
    }
  });

  it("reports a new height, and only a new one", () => {
    const layout = new RowLayout<Item>();
    layout.sync(rows("ab"), keyOf);
    expect(layout.setHeight("a", 10)).toBe(true);
    expect(layout.setHeight("a", 10)).toBe(false);
    expect(layout.estimate(64)).toBe(10);
  });
});
