import { describe, expect, it } from "vitest";
import { applySessionUpdate, pickSession, runtimeKind, type AgentListState, type AgentSession } from "./agentState";

const session = (id: string, runtime: string, updatedAt: string, extra: Partial<AgentSession> = {}): AgentSession => ({
  id, runtime, model: "m", title: id, workingDir: "/w", messages: [], running: false, thinking: false,
  pendingTurn: false, createdAt: "2026-01-01T00:00:00Z", updatedAt, ...extra,
});

const base = (over: Partial<AgentListState> = {}): AgentListState => ({
  runtime: "claude", sessions: [], shown: null, lastShown: {}, ...over,
});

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
    const a2 = session("a", "claude", "2026-01-01T00:00:03Z", { messages: [{ id: "1", role: "assistant", content: "hi" }] });
    s = applySessionUpdate(s, a2);
    expect(s.sessions.map((x) => x.id)).toEqual(["a", "b"]);
    expect(s.sessions[0]).toMatchObject({ preview: "hi", messageCount: 1 });
    expect(s.shown).toBe(a2);
  });

  it("changes nothing for a session of the other runtime or without an id", () => {
    const s = base({ runtime: "codex" });
    expect(applySessionUpdate(s, session("c", "claude", "2026-01-01T00:00:01Z"))).toBe(s);
    expect(applySessionUpdate(s, session("", "codex", "2026-01-01T00:00:01Z"))).toBe(s);
    expect(applySessionUpdate(s, null as unknown as AgentSession)).toBe(s);
    expect(applySessionUpdate(s, session("d", " CODEX ", "2026-01-01T00:00:01Z")).shown?.id).toBe("d");
  });
});

describe("runtimes and sessions", () => {
  it.each([["codex", "codex"], ["Codex", "codex"], ["claude", "claude"], ["", "claude"], ["codex-x", "claude"]])(
    "%s is %s", (id, want) => expect(runtimeKind(id)).toBe(want));

  it("picks the asked session, else the last shown, else the newest", () => {
    const list = [session("a", "claude", "2026-01-01T00:00:01Z"), session("b", "claude", "2026-01-01T00:00:05Z")];
    expect(pickSession(list, "a", "b")).toBe("a");
    expect(pickSession(list, "gone", "a")).toBe("a");
    expect(pickSession(list, undefined, "gone")).toBe("b");
    expect(pickSession([], "a", "b")).toBe("");
  });
});
