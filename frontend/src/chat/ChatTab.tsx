// The chat tab: conversations with the service's chat and image models.
// Every change goes through one synchronous call; a send shows the user's
// message and a pending answer at once and puts everything back when it
// fails.
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type ClipboardEvent, type DragEvent } from "react";
import { api } from "../api";
import { useI18n } from "../i18n/I18n";
import { errorText, useToast } from "../toast";
import { Button, ConfirmDialog, EmptyState, IconButton, NARROW_SESSIONS, Segmented, Select, useErrorSentence, useMediaQuery } from "../ui";
import { RenameDialog } from "./AgentDialogs";
import {
  checkAttachments,
  formatPrice,
  imageFileName,
  isDefaultTitle,
  MAX_ATTACHMENTS,
  sortChatSessions,
  usageParts,
  type ChatAttachment,
  type ChatMessage,
  type ChatMode,
  type ChatModel,
  type ChatOverview,
  type ChatSession,
  type ChatSessionSummary,
} from "./chatState";
import { Markdown } from "./Markdown";
import { groupNumber } from "../ui-logic/format";
import { SignInDialog } from "../views/DashboardSignIn";
import type { ServerConnection } from "../views/dashboardLogic";
import { subscriptionCache } from "../views/subscriptionLogic";
import { modelTitle } from "./modelTitle";

const LOAD_GAP_MS = 800;

function runtimeOf(ov: ChatOverview | null) {
  const list = ov?.runtimes ?? [];
  return list.find((r) => r.id === "chat") ?? list[0];
}

function modelsFor(ov: ChatOverview | null, mode: ChatMode): ChatModel[] {
  const r = runtimeOf(ov);
  return (mode === "image_generation" ? r?.imageModels : r?.models) ?? [];
}

function readDataURL(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result ?? ""));
    reader.onerror = () => reject(reader.error ?? new Error("read failed"));
    reader.readAsDataURL(file);
  });
}

let attachmentSeq = 0;

export function ChatTab({ visible }: { visible: boolean }) {
  const { t } = useI18n();
  const notify = useToast();
  const [overview, setOverview] = useState<ChatOverview | null>(null);
  const [sessions, setSessions] = useState<ChatSessionSummary[]>([]);
  const [shown, setShown] = useState<ChatSession | null>(null);
  const [mode, setMode] = useState<ChatMode>("chat");
  const [model, setModel] = useState("");
  const [text, setText] = useState("");
  const [attachments, setAttachments] = useState<ChatAttachment[]>([]);
  const [sending, setSending] = useState(false);
  const [dragging, setDragging] = useState(false);
  const [dialog, setDialog] = useState<"rename" | "delete" | null>(null);
  const folded = useMediaQuery(NARROW_SESSIONS);
  const [listOpen, setListOpen] = useState(false);
  const listId = useId();
  const [copied, setCopied] = useState("");
  // The sign-in dialog, open with the connection it was opened with.
  const [signIn, setSignIn] = useState<ServerConnection | null>(null);
  const saving = useRef(new Set<string>());
  const shownRef = useRef(shown);
  const tRef = useRef(t);
  const sentence = useErrorSentence();
  const sentenceRef = useRef(sentence);
  useLayoutEffect(() => {
    shownRef.current = shown;
    tRef.current = t;
    sentenceRef.current = sentence;
  });
  const loading = useRef(false);
  const lastLoad = useRef(0);
  const endRef = useRef<HTMLDivElement>(null);
  const fileRef = useRef<HTMLInputElement>(null);

  const models = modelsFor(overview, mode);
  const selected = models.find((m) => m.id === model) ?? models[0];
  const supported = overview?.supported !== false;
  const loggedIn = Boolean(overview?.loggedIn);

  const show = useCallback((s: ChatSession | null) => {
    setShown(s);
    if (s) {
      setMode(s.mode === "image_generation" ? "image_generation" : "chat");
      setModel(s.model);
    }
  }, []);

  const refreshList = useCallback(async () => {
    setSessions(sortChatSessions((await api.listChatSessions("chat")) ?? []));
  }, []);

  const load = useCallback(
    async (force: boolean, wanted?: string) => {
      if (loading.current) return;
      if (!force && Date.now() - lastLoad.current < LOAD_GAP_MS) return;
      loading.current = true;
      try {
        const ov = await api.getChatOverview();
        setOverview(ov ?? {});
        const list = sortChatSessions((await api.listChatSessions("chat")) ?? []);
        setSessions(list);
        const before = shownRef.current?.id;
        const id =
          (wanted && list.some((s) => s.id === wanted) && wanted) ||
          (before && list.some((s) => s.id === before) && before) ||
          list[0]?.id;
        show(id ? await api.getChatSession(id) : null);
      } catch (e) {
        console.error("loading chat sessions failed:", e);
        notify("error", sentenceRef.current(e));
      } finally {
        loading.current = false;
        lastLoad.current = Date.now();
      }
    },
    [notify, show],
  );

  useEffect(() => {
    void load(true);
  }, [load]);

  const openSignIn = async () => {
    let c: ServerConnection = {};
    try {
      c = ((await api.getServerConnectionInfo()) ?? {}) as ServerConnection;
    } catch (e) {
      console.error("GetServerConnectionInfo failed:", e);
    }
    setSignIn(c);
  };
  useEffect(() => {
    if (!visible) return;
    void load(true);
    const again = () => {
      if (document.visibilityState === "visible") void load(false);
    };
    window.addEventListener("focus", again);
    document.addEventListener("visibilitychange", again);
    return () => {
      window.removeEventListener("focus", again);
      document.removeEventListener("visibilitychange", again);
    };
  }, [visible, load]);

  // After a session shows, its end is in view (again once late layout settles).
  const messages = shown?.messages ?? [];
  useEffect(() => {
    const scroll = () => endRef.current?.scrollIntoView({ block: "end" });
    const timers = [0, 48, 140].map((ms) => setTimeout(scroll, ms));
    const frame = requestAnimationFrame(() => requestAnimationFrame(scroll));
    return () => {
      timers.forEach(clearTimeout);
      cancelAnimationFrame(frame);
    };
  }, [shown?.id, messages.length]);

  const switchMode = (next: ChatMode) => {
    setMode(next);
    if (next === "image_generation") setAttachments([]);
    const list = modelsFor(overview, next);
    if (!list.some((m) => m.id === model)) setModel(list[0]?.id ?? "");
  };

  const create = useCallback(async (): Promise<ChatSession> => {
    const s = await api.createChatSession({ runtime: "chat", mode, model: selected?.id ?? "" });
    setSessions((list) => [
      { id: s.id, runtime: s.runtime, model: s.model, title: s.title, messageCount: 0, createdAt: s.createdAt, updatedAt: s.updatedAt },
      ...list.filter((x) => x.id !== s.id),
    ]);
    show(s);
    return s;
  }, [mode, selected, show]);

  const addFiles = async (files: File[]) => {
    if (mode !== "chat" || files.length === 0) return;
    const { accepted, refusal } = checkAttachments(files, attachments.length);
    if (refusal?.kind === "notImage") notify("warning", t("chat.onlyImages"));
    if (refusal?.kind === "tooMany") notify("warning", t("chat.tooManyImages", { count: MAX_ATTACHMENTS }));
    if (refusal?.kind === "tooLarge") notify("warning", t("chat.imageTooLarge", { name: refusal.name }));
    const added: ChatAttachment[] = [];
    for (const i of accepted) {
      const f = files[i];
      try {
        added.push({ id: `att-${++attachmentSeq}`, name: f.name, mediaType: f.type, dataURL: await readDataURL(f), size: f.size });
      } catch {
        notify("error", t("chat.readFailed"));
      }
    }
    if (added.length) setAttachments((list) => [...list, ...added].slice(0, MAX_ATTACHMENTS));
  };

  const send = async () => {
    const content = text.trim();
    if ((!content && attachments.length === 0) || sending || !supported || !loggedIn) return;
    const keptText = text;
    const keptAttachments = attachments;
    const keptSession = shownRef.current;
    setSending(true);
    setText("");
    setAttachments([]);
    try {
      const session = keptSession ?? (await create());
      const now = new Date().toISOString();
      const user: ChatMessage = { id: "pending-user", role: "user", content, attachments: keptAttachments, createdAt: now };
      const pending: ChatMessage = { id: "pending-answer", role: "assistant", content: "", pending: true, createdAt: now };
      setShown({ ...session, messages: [...(session.messages ?? []), user, pending] });
      try {
        const updated = await api.sendChatMessage({
          sessionId: session.id,
          content,
          attachments: keptAttachments,
          mode,
          model: selected?.id ?? "",
        });
        show(updated);
        await refreshList();
      } catch (e) {
        setShown(session);
        setText(keptText);
        setAttachments(keptAttachments);
        notify("error", errorText(e) ? sentenceRef.current(e) : tRef.current("chat.failedSend"));
      }
    } catch (e) {
      setText(keptText);
      setAttachments(keptAttachments);
      notify("error", errorText(e) ? sentenceRef.current(e) : tRef.current("chat.failedSend"));
    } finally {
      setSending(false);
    }
  };

  const open = (id: string) => {
    setListOpen(false);
    api
      .getChatSession(id)
      .then((s) => show(s))
      .catch((e) => notify("error", sentenceRef.current(e)));
  };

  const rename = (title: string) => {
    const trimmed = title.trim();
    setDialog(null);
    if (!shown || !trimmed) return;
    api
      .renameChatSession({ sessionId: shown.id, title: trimmed })
      .then(async (s) => {
        if (s) show(s);
        await refreshList();
      })
      .catch((e) => notify("error", sentenceRef.current(e)));
  };

  const remove = () => {
    setDialog(null);
    if (!shown) return;
    const id = shown.id;
    api
      .deleteChatSession(id)
      .then(async () => {
        const list = sortChatSessions(((await api.listChatSessions("chat")) ?? []).filter((s) => s.id !== id));
        setSessions(list);
        show(list[0] ? await api.getChatSession(list[0].id) : null);
      })
      .catch((e) => notify("error", sentenceRef.current(e)));
  };

  const copy = (m: ChatMessage) => {
    api.window
      .setClipboard(m.content)
      .then(() => {
        setCopied(m.id);
        setTimeout(() => setCopied((c) => (c === m.id ? "" : c)), 1600);
      })
      .catch((e) => notify("error", sentenceRef.current(e)));
  };

  const saveImage = (m: ChatMessage, index: number) => {
    const image = m.images?.[index];
    if (!image || !shown) return;
    const key = `${m.id}:${index}`;
    if (saving.current.has(key)) return;
    saving.current.add(key);
    const name = imageFileName(shown.title, m.model || shown.model, m.createdAt, index, image);
    api
      .saveChatImage(image.dataURL || image.url || "", name)
      .catch((e) => notify("error", sentenceRef.current(e)))
      .finally(() => saving.current.delete(key));
  };

  const preview = (s: ChatSessionSummary) => {
    const p = s.preview ?? "";
    const m = /^(\d+) images?$/.exec(p);
    if (m) return t(m[1] === "1" ? "chat.imageCount" : "chat.imagesCount", { count: m[1] });
    return p || t("chat.noMessages");
  };
  const titleOfModel = (id: string) => {
    const all = [...modelsFor(overview, "chat"), ...modelsFor(overview, "image_generation")];
    const m = all.find((x) => x.id === id);
    return m ? modelTitle(m) : modelTitle(id);
  };

  if (overview && !supported) {
    return (
      <div className="tab-message">
        <EmptyState testId="chat-unsupported" title={t("chat.notAvailable")} />
      </div>
    );
  }
  if (overview && !loggedIn) {
    return (
      <div className="tab-message">
        <EmptyState
          testId="chat-signed-out"
          title={t("chat.signInTitle")}
          hint={t("chat.signInHint")}
          action={
            <Button variant="primary" data-testid="chat-sign-in" onClick={() => void openSignIn()}>
              {t("dashboard.loginNow")}
            </Button>
          }
        />
        <SignInDialog
          open={signIn !== null}
          connection={signIn}
          onClose={() => setSignIn(null)}
          onSignedIn={() => {
            setSignIn(null);
            subscriptionCache.overview.clear();
            void load(true);
          }}
        />
      </div>
    );
  }

  const prices =
    mode === "chat" && selected
      ? [
          selected.inputPrice !== undefined ? t("chat.inputPrice", { price: formatPrice(selected.inputPrice) }) : "",
          selected.outputPrice !== undefined ? t("chat.outputPrice", { price: formatPrice(selected.outputPrice) }) : "",
          selected.billingMultiplier !== undefined ? t("chat.multiplier", { multiplier: selected.billingMultiplier }) : "",
        ]
          .filter(Boolean)
          .join(" · ")
      : "";
  const newChat = () => {
    setListOpen(false);
    create().catch((e) => notify("error", sentenceRef.current(e)));
  };

  return (
    <div
      className="agent-tab chat-tab"
      onDragOver={(e: DragEvent) => {
        if (mode !== "chat") return;
        e.preventDefault();
        setDragging(true);
      }}
      onDragLeave={() => setDragging(false)}
      onDrop={(e: DragEvent) => {
        e.preventDefault();
        setDragging(false);
        void addFiles(Array.from(e.dataTransfer.files));
      }}
    >
      <aside
        id={listId}
        className={folded ? "session-list session-list-folded" : "session-list"}
        data-testid="chat-sessions"
        aria-label={t("agent.sessions")}
        hidden={folded && !listOpen}
      >
        <div className="session-list-head">
          <Button size="sm" variant="primary" className="new-session" data-testid="chat-new-session" onClick={newChat}>
            + {t("chat.newSession")}
          </Button>
        </div>
        {sessions.length === 0 && <EmptyState title={t("chat.noSessions")} className="session-empty" />}
        <div className="session-rows">
          {sessions.map((s) => (
            <button
              key={s.id}
              type="button"
              className={shown?.id === s.id ? "session-row active" : "session-row"}
              aria-current={shown?.id === s.id ? "true" : undefined}
              data-session-id={s.id}
              onClick={() => open(s.id)}
            >
              {isDefaultTitle(s.title) ? (
                <span className="session-title">{t("chat.untitled")}</span>
              ) : (
                <span className="session-title" data-user-content="">
                  {s.title}
                </span>
              )}
              <span className="session-preview" data-user-content="">
                {preview(s)}
              </span>
              <span className="session-meta session-meta-text">
                {titleOfModel(s.model)} · {t("chat.messagesCount", { count: s.messageCount })} · {s.updatedAt ? new Date(s.updatedAt).toLocaleString() : ""}
              </span>
            </button>
          ))}
        </div>
      </aside>
      {folded && listOpen && <div className="session-scrim" aria-hidden="true" onClick={() => setListOpen(false)} />}
      <div className="conversation">
        <div className="agent-bar">
          {folded && (
            <Button size="sm" data-testid="chat-sessions-toggle" aria-expanded={listOpen} aria-controls={listId} onClick={() => setListOpen((o) => !o)}>
              {t("agent.sessions")} ({sessions.length})
            </Button>
          )}
          <Segmented
            size="sm"
            label={t("chat.mode")}
            value={mode}
            onChange={switchMode}
            choices={(["chat", "image_generation"] as ChatMode[]).map((m) => ({
              value: m,
              label: m === "chat" ? t("chat.modeChat") : t("chat.modeImage"),
              testId: `chat-mode-${m}`,
            }))}
          />
          <Select
            className="model-select chat-model-select"
            data-testid="chat-model"
            aria-label={t("chat.model")}
            value={selected?.id ?? ""}
            onChange={(e) => setModel(e.target.value)}
          >
            {models.map((m) => (
              <option key={m.id} value={m.id}>
                {modelTitle(m)}
              </option>
            ))}
          </Select>
          <span className="bar-actions">
            {folded && (
              <IconButton label={t("chat.newSession")} data-testid="chat-new-session-bar" onClick={newChat}>
                <svg viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round">
                  <path d="M12 5v14M5 12h14" />
                </svg>
              </IconButton>
            )}
            {shown && (
              <>
                <Button size="sm" variant="quiet" data-testid="chat-rename" onClick={() => setDialog("rename")}>
                  {t("agent.rename")}
                </Button>
                <Button size="sm" variant="quiet" className="quiet-danger" data-testid="chat-delete" onClick={() => setDialog("delete")}>
                  {t("agent.deleteSession")}
                </Button>
              </>
            )}
          </span>
          {prices && (
            <span className="bar-note" data-testid="chat-prices">
              {prices}
            </span>
          )}
        </div>
        <div className="messages" data-testid="chat-messages">
          {messages.length === 0 && <EmptyState title={t("chat.emptyConversation")} className="conversation-empty" />}
          {messages.map((m) => (
            <div key={m.id} className={`msg msg-${m.role}${m.pending ? " msg-pending" : ""}`} data-role={m.role} data-testid={m.pending ? "chat-pending" : undefined}>
              {m.pending ? <span className="typing" aria-label={t("common.loading")}>…</span> : <Markdown text={m.content} userContent />}
              {(m.attachments ?? []).length > 0 && (
                <div className="attachments" data-user-content="">
                  {(m.attachments ?? []).map((a, i) => (
                    <img key={a.id ?? i} src={a.dataURL} alt={a.name ?? ""} loading="lazy" decoding="async" referrerPolicy="no-referrer" />
                  ))}
                </div>
              )}
              {(m.images ?? []).map((img, i) => (
                <div key={i} className="generated">
                  <img data-user-content="" src={img.dataURL || img.url} alt={img.revisedPrompt ?? ""} loading="lazy" decoding="async" referrerPolicy="no-referrer" />
                  <Button size="sm" data-testid="chat-save-image" onClick={() => saveImage(m, i)}>
                    {t("chat.saveImage")}
                  </Button>
                </div>
              ))}
              {!m.pending && (
                <div className="msg-foot">
                  <span>
                    {usageParts(m.usage)
                      .map(([label, n]) => `${t(label)}: ${groupNumber(n)}`)
                      .join(" · ")}
                  </span>
                  <Button size="sm" variant="quiet" className="msg-copy" data-testid="chat-copy" onClick={() => copy(m)}>
                    {copied === m.id ? t("chat.copied") : t("chat.copy")}
                  </Button>
                </div>
              )}
            </div>
          ))}
          <div ref={endRef} />
        </div>
        {dragging && <div className="drop-hint">{t("chat.dropHint")}</div>}
        {attachments.length > 0 && (
          <div className="attachment-tray" data-testid="chat-attachments">
            <span className="muted small">{t("chat.attachedCount", { count: attachments.length, max: MAX_ATTACHMENTS })}</span>
            {attachments.map((a) => (
              <span key={a.id} className="attachment-chip">
                <img src={a.dataURL} alt={a.name} />
                <IconButton className="attachment-remove" label={t("chat.removeImage")} onClick={() => setAttachments((l) => l.filter((x) => x.id !== a.id))}>
                  <svg viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round">
                    <path d="M6 6l12 12M18 6L6 18" />
                  </svg>
                </IconButton>
              </span>
            ))}
          </div>
        )}
        <div className="composer">
          {mode === "chat" && (
            <>
              <input
                ref={fileRef}
                type="file"
                accept="image/*"
                multiple
                hidden
                aria-label={t("chat.attach")}
                data-testid="chat-file-input"
                onChange={(e) => {
                  void addFiles(Array.from(e.target.files ?? []));
                  e.target.value = "";
                }}
              />
              <IconButton data-testid="chat-attach" label={t("chat.attach")} onClick={() => fileRef.current?.click()}>
                <svg viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round">
                  <path d="M12 5v14M5 12h14" />
                </svg>
              </IconButton>
            </>
          )}
          <textarea
            className="composer-input"
            data-testid="chat-input"
            aria-label={t("chat.messageLabel")}
            value={text}
            placeholder={mode === "image_generation" ? t("chat.imagePlaceholder") : t("chat.placeholder")}
            style={{ maxHeight: 220 }}
            onChange={(e) => setText(e.target.value)}
            onPaste={(e: ClipboardEvent) => {
              const files = Array.from(e.clipboardData.files);
              if (files.length) {
                e.preventDefault();
                void addFiles(files);
              }
            }}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
                e.preventDefault();
                void send();
              }
            }}
          />
          <Button variant="primary" className="composer-send" data-testid="chat-send" busy={sending} onClick={() => void send()}>
            {t("chat.send")}
          </Button>
        </div>
      </div>
      <RenameDialog open={dialog === "rename"} initial={shown?.title ?? ""} onCancel={() => setDialog(null)} onRename={rename} />
      <ConfirmDialog
        open={dialog === "delete"}
        testId="agent-dialog"
        okTestId="agent-dialog-ok"
        title={t("agent.deleteSession")}
        message={t("agent.deleteConfirm")}
        subject={shown ? <span className="strong" data-user-content="">{isDefaultTitle(shown.title) ? t("chat.untitled") : shown.title}</span> : undefined}
        confirmLabel={t("agent.deleteSession")}
        onCancel={() => setDialog(null)}
        onConfirm={remove}
      />
    </div>
  );
}
