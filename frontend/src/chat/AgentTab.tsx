// The agent tab: agent sessions of Claude Code or Codex in a local folder,
// with streaming through "agent:session-updated", permission cards, tool
// cards and "/" and "@" completion. The session list and conversation live
// in a reducer (agentState.ts); every event and every call's answer is
// dispatched to it, so each applies to the state the one before left.
import { startTransition, useCallback, useEffect, useId, useLayoutEffect, useMemo, useReducer, useRef, useState } from "react";
import { api, type AgentModel, type AgentOverview } from "../api";
import { on } from "../bridge";
import { useI18n } from "../i18n/I18n";
import { RUNTIME_TITLES, runtimeKind } from "../runtimeKind";
import { errorText, useToast } from "../toast";
import { Badge, Button, ConfirmDialog, IconButton, NARROW_SESSIONS, Segmented, Select, useErrorSentence, useMediaQuery } from "../ui";
import { RenameDialog } from "./AgentDialogs";
import { agentReducer, initialAgentState, pickSession, sortSessions, type AgentSession } from "./agentState";
import { applyQueueEvent, unresolved, userCopies, type PendingSend, type SessionLike } from "./conversationView";
import { Composer } from "./Composer";
import { recentFolders } from "./folderChoice";
import { NewSessionDialog } from "./NewSessionDialog";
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
  // Prompts held behind a running turn, per session (from the events).
  const [queues, queueEvent] = useReducer(applyQueueEvent, {});
  // The user's messages on their way, and the failures of the last send
  // and of the last permission answer (shown in the conversation).
  const [pending, setPending] = useState<PendingSend[]>([]);
  const pendingSeq = useRef(0);
  const [sendError, setSendError] = useState<unknown>(null);
  const [answer, setAnswer] = useState<{ requestId: string; busy: boolean; error: unknown } | null>(null);
  const [model, setModel] = useState("");
  const [dialog, setDialog] = useState<"rename" | "delete" | "new" | null>(null);
  // A narrow window folds the session list behind a button.
  const folded = useMediaQuery(NARROW_SESSIONS);
  const [listOpen, setListOpen] = useState(false);
  const listId = useId();
  // Read by the asynchronous steps of a load and a send (never to apply an update).
  const stateRef = useRef(state);
  const tRef = useRef(t);
  const sentence = useErrorSentence();
  const sentenceRef = useRef(sentence);
  const modelRef = useRef(model);
  const overviewRef = useRef(overview);
  useLayoutEffect(() => {
    stateRef.current = state;
    tRef.current = t;
    sentenceRef.current = sentence;
    modelRef.current = model;
    overviewRef.current = overview;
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
        notify("error", errorText(e) ? sentenceRef.current(e) : tRef.current("agent.failedLoad"));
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
        startTransition(() => {
          dispatch({ type: "updated", session: payload as AgentSession });
          queueEvent(payload as SessionLike);
        }),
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
        notify("error", sentenceRef.current(e));
      });
  };

  // A session in `workingDir` (the overview's default folder when none is
  // given: a send without a session).
  const createSession = useCallback(
    async (workingDir?: string): Promise<AgentSession> => {
      const s = await api.createAgentSession({
        runtime: stateRef.current.runtime,
        model: modelRef.current,
        workingDir: workingDir ?? overviewRef.current?.defaultWorkingDir ?? "",
      });
      showSession(s);
      return s;
    },
    [showSession],
  );
  const newSession = useCallback(() => {
    setListOpen(false);
    setDialog("new");
  }, []);
  const createIn = useCallback(
    async (workingDir: string) => {
      await createSession(workingDir);
      setDialog(null);
    },
    [createSession],
  );

  // The message shows at once as a pending copy; the stored one replaces
  // it when it arrives, and a failed send removes it with its error.
  const send = useCallback(
    async (content: string): Promise<boolean> => {
      const key = String(++pendingSeq.current);
      const before = stateRef.current.shown;
      const drop = () => setPending((list) => list.filter((p) => p.key !== key));
      setSendError(null);
      setPending((list) => [...list, { key, sessionId: before?.id ?? "", content, baseline: userCopies(before?.messages, content) }]);
      try {
        const session = before ?? (await createSession());
        if (!before) {
          setPending((list) => list.map((p) => (p.key === key ? { ...p, sessionId: session.id, baseline: userCopies(session.messages, content) } : p)));
        }
        const updated = await api.sendAgentInput({ sessionId: session.id, content });
        if (updated) showSession(updated);
        drop();
        return true;
      } catch (e) {
        drop();
        setSendError(e);
        notify("error", errorText(e) ? sentenceRef.current(e, tRef.current("agent.failedSend")) : tRef.current("agent.failedSend"));
        return false;
      }
    },
    [createSession, notify, showSession],
  );

  const shownId = shown?.id;
  const interrupt = useCallback(() => {
    if (!shownId) return;
    api.interruptAgentSession(shownId).catch((e) => notify("error", sentenceRef.current(e)));
  }, [shownId, notify]);

  const permission = shown?.pendingPermission;
  const respond = useCallback(
    (approved: boolean) => {
      if (!shownId || !permission) return;
      const requestId = permission.requestId;
      setAnswer({ requestId, busy: true, error: null });
      api
        .respondAgentPermission({
          sessionId: shownId,
          requestId,
          approved,
          decision: approved ? "approved" : "denied",
        })
        .then((s) => {
          setAnswer(null);
          if (s) showSession(s);
        })
        .catch((e) => {
          setAnswer({ requestId, busy: false, error: e });
          notify("error", sentenceRef.current(e, tRef.current("agent.answerFailed")));
        });
    },
    [shownId, permission, notify, showSession],
  );

  const openSession = useCallback(
    (id: string) => {
      setListOpen(false);
      setSendError(null);
      api
        .getAgentSession(id)
        .then((s) => showSession(s))
        .catch((e) => notify("error", sentenceRef.current(e)));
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
      .catch((e) => notify("error", sentenceRef.current(e)));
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
        notify("error", sentenceRef.current(e));
      });
  };

  const shownPending = useMemo(() => unresolved(pending, shown?.id ?? "", shown?.messages), [pending, shown]);
  const dismissSendError = useCallback(() => setSendError(null), []);

  const runtimes = (overview?.runtimes ?? []).map((r) => r.id);
  const models = modelsOf(overview, state.runtime);
  const modelChoices = model && !models.some((m) => m.id === model) ? [{ id: model }, ...models] : models;
  const statusKind = !shown ? "" : working ? "working" : shown.running ? "running" : "stopped";
  const status = !shown ? "" : working ? t("agent.statusWorking") : shown.running ? t("agent.statusRunning") : t("agent.statusStopped");
  const currentModel = modelChoices.find((m) => m.id === model);
  const recent = recentFolders([...(shown ? [shown] : []), ...state.sessions]);

  return (
    <div className="agent-tab">
      <SessionList
        id={listId}
        sessions={state.sessions}
        shownId={shownId}
        onNew={newSession}
        onOpen={openSession}
        folded={folded}
        open={listOpen}
      />
      {folded && listOpen && <div className="session-scrim" aria-hidden="true" onClick={() => setListOpen(false)} />}
      <div className="conversation">
        <div className="agent-bar">
          {folded && (
            <Button
              size="sm"
              data-testid="agent-sessions-toggle"
              aria-expanded={listOpen}
              aria-controls={listId}
              onClick={() => setListOpen((o) => !o)}
            >
              {t("agent.sessions")} ({state.sessions.length})
            </Button>
          )}
          <Segmented
            size="sm"
            label={t("agent.runtime")}
            value={state.runtime}
            onChange={switchRuntime}
            choices={(runtimes.length ? runtimes : ["claude"]).map((id) => ({
              value: id,
              label: RUNTIME_TITLES[runtimeKind(id)],
              testId: `agent-runtime-${id}`,
            }))}
          />
          <Select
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
          </Select>
          {shown && (
            <Badge tone={statusKind === "working" ? "warning" : statusKind === "running" ? "success" : "neutral"} data-testid="agent-status">
              {status}
            </Badge>
          )}
          <span className="bar-actions">
            {folded && (
              <IconButton label={t("agent.newSession")} data-testid="agent-new-session-bar" onClick={newSession}>
                <svg viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round">
                  <path d="M12 5v14M5 12h14" />
                </svg>
              </IconButton>
            )}
            {shown && (
              <>
                <Button size="sm" variant="quiet" data-testid="agent-rename" onClick={() => setDialog("rename")}>
                  {t("agent.rename")}
                </Button>
                <Button size="sm" variant="quiet" className="quiet-danger" data-testid="agent-delete" onClick={() => setDialog("delete")}>
                  {t("agent.deleteSession")}
                </Button>
              </>
            )}
          </span>
        </div>
        {shown && (
          <div className="session-head" data-testid="agent-folder" title={shown.workingDir} data-user-content="">
            <svg className="session-head-icon" viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinejoin="round">
              <path d="M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2h8.5A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z" />
            </svg>
            <span className="visually-hidden">{t("agent.workingDir")}: </span>
            <span className="session-head-path mono" data-testid="agent-folder-path">
              <bdi dir="ltr">{shown.workingDir}</bdi>
            </span>
          </div>
        )}
        <MessageList
          session={shown}
          visible={visible}
          onAnswer={respond}
          queue={shown ? queues[shown.id] : undefined}
          pending={shownPending}
          sendError={sendError}
          onDismissSendError={dismissSendError}
          answerError={answer && answer.requestId === permission?.requestId ? answer.error : null}
          answering={Boolean(answer?.busy && answer.requestId === permission?.requestId)}
        />
        <Composer
          sessionId={shownId ?? ""}
          runtime={state.runtime}
          workingDir={workingDir}
          working={working}
          onSend={send}
          onInterrupt={interrupt}
        />
      </div>
      <NewSessionDialog
        open={dialog === "new"}
        runtime={state.runtime}
        modelTitle={currentModel ? modelTitle(currentModel) : ""}
        defaultDir={overview?.defaultWorkingDir ?? ""}
        recent={recent}
        onCancel={() => setDialog(null)}
        onCreate={createIn}
      />
      <RenameDialog
        open={dialog === "rename"}
        initial={shown?.title ?? ""}
        onCancel={() => setDialog(null)}
        onRename={rename}
      />
      <ConfirmDialog
        open={dialog === "delete"}
        testId="agent-dialog"
        okTestId="agent-dialog-ok"
        title={t("agent.deleteSession")}
        message={t("agent.deleteConfirm")}
        subject={
          shown && (
            <>
              {shown.title ? (
                <div className="strong" data-user-content="">
                  {shown.title}
                </div>
              ) : (
                <div className="strong">{t("agent.untitled")}</div>
              )}
              <div className="mono muted" data-user-content="">
                {shown.workingDir}
              </div>
            </>
          )
        }
        confirmLabel={t("agent.deleteSession")}
        onCancel={() => setDialog(null)}
        onConfirm={remove}
      />
    </div>
  );
}
