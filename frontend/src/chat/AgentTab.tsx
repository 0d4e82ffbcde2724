// The agent tab: agent sessions of Claude Code or Codex in a local folder,
// with streaming through "agent:session-updated", permission cards, tool
// cards and "/" and "@" completion. The session list and conversation live
// in a reducer (agentState.ts); every event and every call's answer is
// dispatched to it, so each applies to the state the one before left.
import { startTransition, useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState } from "react";
import { api, type AgentModel, type AgentOverview } from "../api";
import { on } from "../bridge";
import { useI18n } from "../i18n/I18n";
import { RUNTIME_TITLES, runtimeKind } from "../runtimeKind";
import { errorText, useToast } from "../toast";
import { AgentDialogs, type Dialog } from "./AgentDialogs";
import { agentReducer, initialAgentState, pickSession, sortSessions, type AgentSession } from "./agentState";
import { Composer } from "./Composer";
import { MessageList } from "./MessageList";
import { modelTitle } from "./modelTitle";
import { SessionList } from "./SessionList";

function modelsOf(overview: AgentOverview | null, runtime: string): AgentModel[] {
  const r = (overview?.runtimes ?? []).find((x) => x.id === runtime);
  return r?.models ?? [];
}

export function AgentTab({ visible }: { visible: boolean }) {
  const { t } = useI18n();
  const notify = useToast();
  const [overview, setOverview] = useState<AgentOverview | null>(null);
  const [state, dispatch] = useReducer(agentReducer, undefined, () => initialAgentState());
  const [model, setModel] = useState("");
  const [dialog, setDialog] = useState<Dialog>(null);
  // Read by the asynchronous steps of a load and a send (never to apply an update).
  const stateRef = useRef(state);
  const tRef = useRef(t);
  const modelRef = useRef(model);
  useLayoutEffect(() => {
    stateRef.current = state;
    tRef.current = t;
    modelRef.current = model;
  });
  const loadSeq = useRef(0);
  // Counts the user's model choices, so that a load that ends after one
  // does not put the default back.
  const modelPicks = useRef(0);

  const shown = state.shown;
  const working = Boolean(shown && (shown.thinking || shown.pendingTurn));
  const workingDir = shown?.workingDir || overview?.defaultWorkingDir || "/";

  const showSession = useCallback((session: AgentSession | null) => {
    dispatch({ type: "show", session });
    if (session?.model) setModel(session.model);
  }, []);

  // Loads the overview, the runtime's sessions and the session to show.
  const load = useCallback(
    async (wantedRuntime?: string, wanted?: string) => {
      const seq = ++loadSeq.current;
      const picks = modelPicks.current;
      try {
        const ov = await api.getAgentOverview();
        if (seq !== loadSeq.current) return;
        setOverview(ov ?? {});
        const ids = (ov?.runtimes ?? []).map((r) => r.id);
        const cur = wantedRuntime ?? stateRef.current.runtime;
        const runtime = ids.includes(cur) ? cur : ov?.defaultRuntime || ids[0] || "claude";
        const first = modelsOf(ov, runtime)[0]?.id ?? "";
        const list = sortSessions((await api.listAgentSessions(runtime)) ?? []);
        if (seq !== loadSeq.current) return;
        const id = pickSession(list, wanted, stateRef.current.lastShown[runtimeKind(runtime)]);
        const session = id ? await api.getAgentSession(id) : null;
        if (seq !== loadSeq.current) return;
        dispatch({ type: "loaded", runtime, sessions: list, shown: session });
        if (session?.model) setModel(session.model);
        else if (modelPicks.current === picks) setModel(first);
      } catch (e) {
        console.error("loading agent sessions failed:", e);
        notify("error", errorText(e) || tRef.current("agent.failedLoad"));
      }
    },
    [notify],
  );

  useEffect(() => {
    void load();
  }, [load]);

  // A streamed update of a long session is applied as a transition, so
  // that typing and clicks in between are answered first.
  useEffect(
    () =>
      on("agent:session-updated", (payload) =>
        startTransition(() => dispatch({ type: "updated", session: payload as AgentSession })),
      ),
    [],
  );

  // An event that did not fit on what is shown (one was missed): the
  // session is read whole, and the events since are applied on top.
  const resync = state.resync;
  useEffect(() => {
    if (!resync) return;
    api
      .getAgentSession(resync)
      .then((s) => {
        if (s) dispatch({ type: "resynced", session: s });
        else dispatch({ type: "resyncFailed", id: resync });
      })
      .catch((e) => {
        console.error("reading the agent session again failed:", e);
        dispatch({ type: "resyncFailed", id: resync });
      });
  }, [resync]);

  const switchRuntime = (runtime: string) => {
    if (runtime === state.runtime) return;
    dispatch({ type: "switchRuntime", runtime });
    setModel(modelsOf(overview, runtime)[0]?.id ?? "");
    void load(runtime);
  };

  const chooseModel = (next: string) => {
    const previous = model;
    modelPicks.current++;
    setModel(next);
    if (!shown) return;
    api
      .updateAgentSessionModel({ sessionId: shown.id, model: next })
      .then((s) => s && showSession(s))
      .catch((e) => {
        setModel(previous);
        notify("error", errorText(e));
      });
  };

  const createSession = useCallback(async (): Promise<AgentSession> => {
    const s = await api.createAgentSession({ runtime: stateRef.current.runtime, model: modelRef.current });
    showSession(s);
    return s;
  }, [showSession]);
  const newSession = useCallback(() => {
    createSession().catch((e) => notify("error", errorText(e)));
  }, [createSession, notify]);

  const send = useCallback(
    async (content: string): Promise<boolean> => {
      try {
        const session = stateRef.current.shown ?? (await createSession());
        const updated = await api.sendAgentInput({ sessionId: session.id, content });
        if (updated) showSession(updated);
        return true;
      } catch (e) {
        notify("error", errorText(e) || tRef.current("agent.failedSend"));
        return false;
      }
    },
    [createSession, notify, showSession],
  );

  const shownId = shown?.id;
  const interrupt = useCallback(() => {
    if (!shownId) return;
    api.interruptAgentSession(shownId).catch((e) => notify("error", errorText(e)));
  }, [shownId, notify]);

  const permission = shown?.pendingPermission;
  const respond = useCallback(
    (approved: boolean) => {
      if (!shownId || !permission) return;
      api
        .respondAgentPermission({
          sessionId: shownId,
          requestId: permission.requestId,
          approved,
          decision: approved ? "approved" : "denied",
        })
        .then((s) => s && showSession(s))
        .catch((e) => notify("error", errorText(e)));
    },
    [shownId, permission, notify, showSession],
  );

  const openSession = useCallback(
    (id: string) => {
      api
        .getAgentSession(id)
        .then((s) => showSession(s))
        .catch((e) => notify("error", errorText(e)));
    },
    [notify, showSession],
  );

  const rename = (title: string) => {
    const trimmed = title.trim();
    setDialog(null);
    if (!shown || !trimmed) return;
    api
      .renameAgentSession({ sessionId: shown.id, title: trimmed })
      .then((s) => s && showSession(s))
      .catch((e) => notify("error", errorText(e)));
  };

  const remove = () => {
    setDialog(null);
    if (!shown) return;
    const id = shown.id;
    dispatch({ type: "deleting", id });
    api
      .deleteAgentSession(id)
      .then(() => {
        dispatch({ type: "deleted", id });
        const next = sortSessions(stateRef.current.sessions.filter((s) => s.id !== id))[0];
        if (next) openSession(next.id);
      })
      .catch((e) => {
        dispatch({ type: "deleteFailed", id });
        notify("error", errorText(e));
      });
  };

  const runtimes = (overview?.runtimes ?? []).map((r) => r.id);
  const models = modelsOf(overview, state.runtime);
  const modelChoices = model && !models.some((m) => m.id === model) ? [{ id: model }, ...models] : models;
  const status = !shown ? "" : working ? t("agent.statusWorking") : shown.running ? t("agent.statusRunning") : t("agent.statusStopped");

  return (
    <div className="agent-tab">
      <SessionList sessions={state.sessions} shownId={shownId} onNew={newSession} onOpen={openSession} />
      <div className="conversation">
        <div className="agent-bar">
          <div className="seg" role="radiogroup" aria-label={t("agent.runtime")}>
            {(runtimes.length ? runtimes : ["claude"]).map((id) => (
              <button
                key={id}
                role="radio"
                aria-checked={state.runtime === id}
                className={state.runtime === id ? "seg-btn active" : "seg-btn"}
                data-testid={`agent-runtime-${id}`}
                onClick={() => switchRuntime(id)}
              >
                {RUNTIME_TITLES[runtimeKind(id)]}
              </button>
            ))}
          </div>
          <select
            className="model-select"
            data-testid="agent-model"
            aria-label={t("agent.model")}
            value={model}
            disabled={working}
            onChange={(e) => chooseModel(e.target.value)}
          >
            {modelChoices.map((m) => (
              <option key={m.id} value={m.id}>
                {modelTitle(m)}
              </option>
            ))}
          </select>
          {shown && (
            <span className={`status status-${working ? "working" : shown.running ? "running" : "stopped"}`} data-testid="agent-status">
              {status}
            </span>
          )}
          {shown && (
            <span className="bar-actions">
              <button className="btn small ghost" data-testid="agent-rename" onClick={() => setDialog({ kind: "rename", value: shown.title })}>
                {t("agent.rename")}
              </button>
              <button className="btn small ghost danger" data-testid="agent-delete" onClick={() => setDialog({ kind: "delete" })}>
                {t("agent.deleteSession")}
              </button>
            </span>
          )}
        </div>
        <MessageList session={shown} visible={visible} onAnswer={respond} />
        <Composer
          sessionId={shownId ?? ""}
          runtime={state.runtime}
          workingDir={workingDir}
          working={working}
          onSend={send}
          onInterrupt={interrupt}
        />
      </div>
      <AgentDialogs dialog={dialog} onChange={setDialog} onRename={rename} onDelete={remove} />
    </div>
  );
}
