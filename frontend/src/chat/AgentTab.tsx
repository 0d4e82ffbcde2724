// The agent tab: agent sessions of Claude Code or Codex in a local folder,
// with streaming through "agent:session-updated", permission cards, tool
// cards and "/" and "@" completion.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { call, on } from "../bridge";
import { useI18n } from "../i18n/I18n";
import { errorText, useToast } from "../toast";
import {
  applySessionUpdate, pickSession, runtimeKind, sortSessions, summaryOf,
  type AgentListState, type AgentMessage, type AgentSession, type SessionSummary,
} from "./agentState";
import {
  PATH_LIMIT, completionFor, moveHighlight, pathReplacement, replaceLastToken, slashReplacement, type CompletionRequest,
} from "./completion";
import { Markdown } from "./Markdown";
import { modelTitle } from "./modelTitle";
import { ToolCard } from "./ToolCard";
import { isToolMessage } from "./tools";

interface Model {
  id: string;
  title?: string;
}
interface Overview {
  runtimes?: Array<{ id: string; title?: string; models?: Model[] | null }> | null;
  defaultRuntime?: string;
  defaultWorkingDir?: string;
}
interface SlashCommand {
  name: string;
  summary?: string;
  source?: string;
  argumentHint?: string;
}
interface DirEntry {
  name: string;
  path: string;
  displayPath?: string;
  isDir: boolean;
}
type Suggestion = { kind: "slash"; item: SlashCommand } | { kind: "path"; item: DirEntry };

const IDLE_STOPPED = "idle_timeout_auto_stopped";
const RUNTIME_TITLES: Record<string, string> = { claude: "Claude Code", codex: "Codex" };

function modelsOf(overview: Overview | null, runtime: string): Model[] {
  const r = (overview?.runtimes ?? []).find((x) => x.id === runtime);
  return r?.models ?? [];
}

function upsertSummary(list: SessionSummary[], s: AgentSession): SessionSummary[] {
  return sortSessions([...list.filter((x) => x.id !== s.id), summaryOf(s)]);
}

type Dialog = { kind: "rename"; value: string } | { kind: "delete" } | null;

export function AgentTab({ visible }: { visible: boolean }) {
  const { t } = useI18n();
  const notify = useToast();
  const [overview, setOverview] = useState<Overview | null>(null);
  const [state, setState] = useState<AgentListState>({ runtime: "claude", sessions: [], shown: null, lastShown: {} });
  const [model, setModel] = useState("");
  const [input, setInput] = useState("");
  const [sending, setSending] = useState(false);
  const [suggestions, setSuggestions] = useState<Suggestion[]>([]);
  const [highlight, setHighlight] = useState(0);
  const [dialog, setDialog] = useState<Dialog>(null);
  const stateRef = useRef(state);
  stateRef.current = state;
  const overviewRef = useRef(overview);
  overviewRef.current = overview;
  const completionSeq = useRef(0);
  // Sessions deleted here: a late update of one (its agent stopping) must not
  // bring it back.
  const deleted = useRef(new Set<string>());
  const loadSeq = useRef(0);
  const messagesRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLTextAreaElement>(null);

  const shown = state.shown;
  const working = Boolean(shown && (shown.thinking || shown.pendingTurn));
  const workingDir = shown?.workingDir || overview?.defaultWorkingDir || "/";

  // After a session is shown, scroll to the end again when late layout moved it.
  const scrollToEnd = useCallback(() => {
    const go = () => {
      const el = messagesRef.current;
      if (el) el.scrollTop = el.scrollHeight;
    };
    go();
    for (const ms of [0, 48, 140]) setTimeout(go, ms);
    requestAnimationFrame(() => {
      go();
      requestAnimationFrame(go);
    });
  }, []);

  const showSession = useCallback(
    (session: AgentSession | null) => {
      setState((s) => {
        // A call's answer can be older than an event already applied.
        if (session && s.shown?.id === session.id && Date.parse(s.shown.updatedAt) > Date.parse(session.updatedAt)) return s;
        return {
        ...s,
        shown: session,
        sessions: session ? upsertSummary(s.sessions, session) : s.sessions,
        lastShown: session ? { ...s.lastShown, [runtimeKind(s.runtime)]: session.id } : s.lastShown,
        };
      });
      if (session?.model) setModel(session.model);
      scrollToEnd();
    },
    [scrollToEnd],
  );

  // Loads the overview, the runtime's sessions and the session to show.
  const load = useCallback(
    async (wantedRuntime?: string, wanted?: string) => {
      const seq = ++loadSeq.current;
      try {
        const ov = await call<Overview>("GetAgentOverview");
        if (seq !== loadSeq.current) return;
        setOverview(ov ?? {});
        const ids = (ov?.runtimes ?? []).map((r) => r.id);
        const cur = wantedRuntime ?? stateRef.current.runtime;
        const runtime = ids.includes(cur) ? cur : ov?.defaultRuntime || ids[0] || "claude";
        const first = modelsOf(ov, runtime)[0]?.id ?? "";
        const list = sortSessions((await call<SessionSummary[]>("ListAgentSessions", runtime)) ?? []);
        if (seq !== loadSeq.current) return;
        const id = pickSession(list, wanted, stateRef.current.lastShown[runtimeKind(runtime)]);
        const session = id ? await call<AgentSession>("GetAgentSession", id) : null;
        if (seq !== loadSeq.current) return;
        setState((s) => ({
          ...s,
          runtime,
          sessions: list,
          shown: session,
          lastShown: session ? { ...s.lastShown, [runtimeKind(runtime)]: session.id } : s.lastShown,
        }));
        setModel(session?.model || first);
        scrollToEnd();
      } catch (e) {
        console.error("loading agent sessions failed:", e);
        notify("error", errorText(e) || t("agent.failedLoad"));
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [scrollToEnd, notify],
  );

  useEffect(() => {
    void load();
    const off = on("agent:session-updated", (payload) => {
      if (deleted.current.has((payload as AgentSession | null)?.id ?? "")) return;
      const before = stateRef.current;
      const next = applySessionUpdate(before, payload as AgentSession);
      if (next === before) return;
      setState(next);
      if (next.shown !== before.shown) scrollToEnd();
    });
    return off;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (visible) scrollToEnd();
  }, [visible, scrollToEnd]);

  // The input grows with its text up to 160 pixels.
  useLayoutEffect(() => {
    const el = inputRef.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, 160)}px`;
  }, [input]);

  const switchRuntime = (runtime: string) => {
    if (runtime === state.runtime) return;
    setState((s) => ({ ...s, runtime, sessions: [], shown: null }));
    setModel(modelsOf(overview, runtime)[0]?.id ?? "");
    void load(runtime);
  };

  const chooseModel = (next: string) => {
    const previous = model;
    setModel(next);
    if (!shown) return;
    call<AgentSession>("UpdateAgentSessionModel", { sessionId: shown.id, model: next })
      .then((s) => s && showSession(s))
      .catch((e) => {
        setModel(previous);
        notify("error", errorText(e));
      });
  };

  const createSession = async (): Promise<AgentSession> => {
    const s = await call<AgentSession>("CreateAgentSession", { runtime: state.runtime, model });
    showSession(s);
    return s;
  };

  const newSession = () => {
    createSession().catch((e) => notify("error", errorText(e)));
  };

  const send = async () => {
    const content = input.trim();
    if (!content || sending) return;
    setSending(true);
    const before = input;
    setInput("");
    setSuggestions([]);
    try {
      const session = stateRef.current.shown ?? (await createSession());
      const updated = await call<AgentSession>("SendAgentInput", { sessionId: session.id, content });
      if (updated) showSession(updated);
      scrollToEnd();
    } catch (e) {
      setInput(before);
      notify("error", errorText(e) || t("agent.failedSend"));
    } finally {
      setSending(false);
    }
  };

  const interrupt = () => {
    if (!shown) return;
    call("InterruptAgentSession", shown.id).catch((e) => notify("error", errorText(e)));
  };

  const respond = (approved: boolean) => {
    const p = shown?.pendingPermission;
    if (!shown || !p) return;
    call<AgentSession>("RespondAgentPermission", {
      sessionId: shown.id,
      requestId: p.requestId,
      approved,
      decision: approved ? "approved" : "denied",
    })
      .then((s) => s && showSession(s))
      .catch((e) => notify("error", errorText(e)));
  };

  const openSession = (id: string) => {
    call<AgentSession>("GetAgentSession", id)
      .then((s) => showSession(s))
      .catch((e) => notify("error", errorText(e)));
  };

  const rename = (title: string) => {
    const trimmed = title.trim();
    setDialog(null);
    if (!shown || !trimmed) return;
    call<AgentSession>("RenameAgentSession", { sessionId: shown.id, title: trimmed })
      .then((s) => s && showSession(s))
      .catch((e) => notify("error", errorText(e)));
  };

  const remove = () => {
    setDialog(null);
    if (!shown) return;
    const id = shown.id;
    deleted.current.add(id);
    call("DeleteAgentSession", id)
      .then(async () => {
        const rest = sortSessions(stateRef.current.sessions.filter((s) => s.id !== id));
        setState((s) => ({ ...s, sessions: rest, shown: null }));
        if (rest[0]) openSession(rest[0].id);
      })
      .catch((e) => {
        deleted.current.delete(id);
        notify("error", errorText(e));
      });
  };

  // Completion: asks for the input's last token; answers of older requests are dropped.
  const complete = (text: string) => {
    const req: CompletionRequest | null = completionFor(text, workingDir);
    const seq = ++completionSeq.current;
    if (!req) {
      setSuggestions([]);
      return;
    }
    const sessionId = shown?.id ?? "";
    const answer =
      req.kind === "slash"
        ? call<SlashCommand[]>("ListAgentSlashCommands", { sessionId, runtime: state.runtime, workingDir, query: req.query }).then(
            (list) => (list ?? []).map((item): Suggestion => ({ kind: "slash", item })),
          )
        : call<DirEntry[]>("ListAgentDirectoryEntries", {
            sessionId,
            workingDir,
            path: req.path,
            query: req.query,
            limit: PATH_LIMIT,
            recursive: req.recursive,
          }).then((list) => (list ?? []).map((item): Suggestion => ({ kind: "path", item })));
    answer
      .then((list) => {
        if (seq !== completionSeq.current) return;
        setSuggestions(list);
        setHighlight(0);
      })
      .catch((e) => {
        if (seq !== completionSeq.current) return;
        console.error("completion failed:", e);
        setSuggestions([]);
      });
  };

  const take = (s: Suggestion) => {
    const replacement = s.kind === "slash" ? slashReplacement(s.item) : pathReplacement(s.item);
    const next = replaceLastToken(input, replacement);
    setInput(next);
    setSuggestions([]);
    completionSeq.current++;
    if (s.kind === "path" && s.item.isDir) complete(next);
    inputRef.current?.focus();
  };

  const onChange = (text: string) => {
    setInput(text);
    complete(text);
  };

  const insert = (ch: string) => {
    const next = input && !/\s$/.test(input) ? `${input} ${ch}` : `${input}${ch}`;
    onChange(next);
    inputRef.current?.focus();
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (suggestions.length > 0) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        setHighlight((h) => moveHighlight(h, suggestions.length, e.key === "ArrowDown" ? 1 : -1));
        return;
      }
      if (e.key === "Enter" || e.key === "Tab") {
        e.preventDefault();
        take(suggestions[Math.min(highlight, suggestions.length - 1)]);
        return;
      }
      if (e.key === "Escape") {
        e.preventDefault();
        completionSeq.current++;
        setSuggestions([]);
        return;
      }
    }
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void send();
    }
  };

  const runtimes = (overview?.runtimes ?? []).map((r) => r.id);
  const models = modelsOf(overview, state.runtime);
  const modelChoices = model && !models.some((m) => m.id === model) ? [{ id: model }, ...models] : models;
  const status = !shown ? "" : working ? t("agent.statusWorking") : shown.running ? t("agent.statusRunning") : t("agent.statusStopped");

  return (
    <div className="agent-tab">
      <aside className="session-list" data-testid="agent-sessions">
        <button className="btn small new-session" data-testid="agent-new-session" onClick={newSession}>
          + {t("agent.newSession")}
        </button>
        {state.sessions.length === 0 && <div className="muted small pad">{t("agent.noSessions")}</div>}
        {state.sessions.map((s) => (
          <button
            key={s.id}
            className={shown?.id === s.id ? "session-row active" : "session-row"}
            data-session-id={s.id}
            onClick={() => openSession(s.id)}
          >
            <div className="session-title">{s.title || t("agent.untitled")}</div>
            <div className="muted small">{t("agent.messagesCount", { count: s.messageCount })}</div>
          </button>
        ))}
      </aside>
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
                {RUNTIME_TITLES[runtimeKind(id)] ?? id}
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
          <span className="spacer" />
          {shown && (
            <>
              <button className="btn small ghost" data-testid="agent-rename" onClick={() => setDialog({ kind: "rename", value: shown.title })}>
                {t("agent.rename")}
              </button>
              <button className="btn small ghost danger" data-testid="agent-delete" onClick={() => setDialog({ kind: "delete" })}>
                {t("agent.deleteSession")}
              </button>
            </>
          )}
        </div>
        <div className="messages" ref={messagesRef} data-testid="agent-messages">
          {!shown && <div className="muted small pad">{t("agent.emptyConversation")}</div>}
          {shown && <div className="muted small workdir" title={t("agent.workingDir")}>{shown.workingDir}</div>}
          {(shown?.messages ?? []).map((m: AgentMessage) =>
            isToolMessage(m) ? (
              <ToolCard key={m.id} message={m} />
            ) : (
              <div key={m.id} className={`msg msg-${m.role}`} data-role={m.role}>
                <Markdown text={m.content} />
              </div>
            ),
          )}
          {shown?.lastError === IDLE_STOPPED && <div className="notice" data-testid="agent-idle">{t("agent.idleNotice")}</div>}
          {shown?.lastError && shown.lastError !== IDLE_STOPPED && (
            <div className="error-line" data-testid="agent-error">{shown.lastError}</div>
          )}
          {shown?.pendingPermission && (
            <div className="permission-card" data-testid="permission-card">
              <div className="strong">{t("agent.permissionTitle")}</div>
              <div className="perm-row">
                <span className="muted">{t("agent.tool")}</span>
                <span data-testid="permission-tool">{shown.pendingPermission.tool}</span>
              </div>
              <div className="perm-row">
                <span className="muted">{t("agent.summary")}</span>
                <span data-testid="permission-summary">{shown.pendingPermission.summary}</span>
              </div>
              {shown.pendingPermission.input !== undefined && shown.pendingPermission.input !== null && (
                <pre className="tool-pre">{JSON.stringify(shown.pendingPermission.input, null, 2)}</pre>
              )}
              <div className="actions">
                <button className="btn primary small" data-testid="permission-allow" onClick={() => respond(true)}>
                  {t("agent.allow")}
                </button>
                <button className="btn small" data-testid="permission-deny" onClick={() => respond(false)}>
                  {t("agent.deny")}
                </button>
              </div>
            </div>
          )}
        </div>
        <div className="composer">
          {suggestions.length > 0 && (
            <div className="suggestions" role="listbox" data-testid="agent-suggestions">
              {suggestions.map((s, i) => (
                <div
                  key={s.kind === "slash" ? `/${s.item.name}` : s.item.path}
                  role="option"
                  aria-selected={i === highlight}
                  className={i === highlight ? "suggestion active" : "suggestion"}
                  onMouseDown={(e) => {
                    e.preventDefault();
                    take(s);
                  }}
                >
                  {s.kind === "slash" ? (
                    <>
                      <span className="sug-main">/{s.item.name.replace(/^\//, "")}</span>
                      {s.item.argumentHint && <span className="muted small"> {s.item.argumentHint}</span>}
                      <span className="sug-side muted small">
                        {s.item.summary}
                        {s.item.source ? ` · ${s.item.source}` : ""}
                      </span>
                    </>
                  ) : (
                    <>
                      <span className="sug-main">
                        {s.item.displayPath || s.item.name}
                        {s.item.isDir ? "/" : ""}
                      </span>
                    </>
                  )}
                </div>
              ))}
            </div>
          )}
          <div className="composer-tools">
            <button className="btn small ghost" title={t("agent.insertAt")} data-testid="agent-insert-at" onClick={() => insert("@")}>
              @
            </button>
            <button className="btn small ghost" title={t("agent.insertSlash")} data-testid="agent-insert-slash" onClick={() => insert("/")}>
              /
            </button>
          </div>
          <textarea
            ref={inputRef}
            rows={1}
            data-testid="agent-input"
            value={input}
            placeholder={t("agent.placeholder")}
            onChange={(e) => onChange(e.target.value)}
            onKeyDown={onKeyDown}
            onBlur={() => setTimeout(() => setSuggestions([]), 120)}
          />
          {working ? (
            <button className="btn danger" data-testid="agent-interrupt" onClick={interrupt}>
              {t("agent.interrupt")}
            </button>
          ) : (
            <button className="btn primary" data-testid="agent-send" disabled={sending || !input.trim()} onClick={() => void send()}>
              {t("agent.send")}
            </button>
          )}
        </div>
      </div>
      {dialog && (
        <div className="dialog-backdrop" onMouseDown={() => setDialog(null)}>
          <div className="dialog" role="dialog" data-testid="agent-dialog" onMouseDown={(e) => e.stopPropagation()}>
            {dialog.kind === "rename" ? (
              <>
                <div className="strong">{t("agent.rename")}</div>
                <input
                  autoFocus
                  data-testid="agent-rename-input"
                  placeholder={t("agent.renamePrompt")}
                  value={dialog.value}
                  onChange={(e) => setDialog({ kind: "rename", value: e.target.value })}
                  onKeyDown={(e) => {
                    if (e.key === "Enter") rename(dialog.value);
                    if (e.key === "Escape") setDialog(null);
                  }}
                />
                <div className="actions end">
                  <button className="btn small" onClick={() => setDialog(null)}>{t("common.cancel")}</button>
                  <button className="btn small primary" data-testid="agent-dialog-ok" onClick={() => rename(dialog.value)}>
                    {t("common.confirm")}
                  </button>
                </div>
              </>
            ) : (
              <>
                <div className="strong">{t("agent.deleteSession")}</div>
                <p>{t("agent.deleteConfirm")}</p>
                <div className="actions end">
                  <button className="btn small" onClick={() => setDialog(null)}>{t("common.cancel")}</button>
                  <button className="btn small primary danger-fill" data-testid="agent-dialog-ok" onClick={remove}>
                    {t("agent.deleteSession")}
                  </button>
                </div>
              </>
            )}
          </div>
        </div>
      )}
    </div>
  );
}
