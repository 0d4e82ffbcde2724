// The shown conversation: its messages (windowed) in reading order, the
// user's message that is on its way, prompts held behind the running turn,
// then the idle notice or the error and the permission card.
import { memo, useMemo, type ReactNode } from "react";
import { useI18n } from "../i18n/I18n";
import { isInterruptMarker } from "../ui-logic/conversation";
import { presentAgentError } from "../ui-logic/errorPresenter";
import type { AgentMessage, AgentSession } from "./agentState";
import { conversationView, type PendingSend, type SessionQueue } from "./conversationView";
import { Markdown } from "./Markdown";
import { PermissionCard } from "./PermissionCard";
import { ToolCard } from "./ToolCard";
import { isToolMessage } from "./tools";
import { VirtualList } from "./VirtualList";
import { EmptyState, ErrorNotice } from "../ui";

export const IDLE_STOPPED = "idle_timeout_auto_stopped";

type Shown = AgentMessage & { pending?: true };

const keyOf = (m: Shown) => m.id;

// The notice that stands where Claude Code wrote its interrupt marker (the
// store keeps the marker as the user message the agent wrote).
function InterruptNotice() {
  const { t } = useI18n();
  return (
    <div className="msg-notice" data-testid="agent-interrupted" role="note">
      {t("agent.interrupted")}
    </div>
  );
}

function SendingBubble({ message }: { message: Shown }) {
  const { t } = useI18n();
  return (
    <div className="msg msg-user msg-sending" data-role="user" data-testid="agent-pending" aria-busy="true">
      <Markdown text={message.content} userContent />
      <div className="msg-foot">
        <span>{t("agent.sending")}</span>
      </div>
    </div>
  );
}

// A message renders again only when it changed (the reducer keeps unchanged
// messages as the same objects).
const Message = memo(function Message({ message }: { message: Shown }) {
  if (message.pending) return <SendingBubble message={message} />;
  if (isToolMessage(message)) return <ToolCard message={message} />;
  if (isInterruptMarker(message)) return <InterruptNotice />;
  return (
    <div className={`msg msg-${message.role}`} data-role={message.role}>
      <Markdown text={message.content} userContent />
    </div>
  );
});

const renderMessage = (m: Shown): ReactNode => <Message message={m} />;

const NO_MESSAGES: AgentMessage[] = [];
const NO_PENDING: PendingSend[] = [];

interface Props {
  session: AgentSession | null;
  visible: boolean;
  onAnswer: (approved: boolean) => void;
  // Prompts held behind the running turn, and where started ones stand.
  queue?: SessionQueue;
  // The user's messages on their way (not stored yet).
  pending?: PendingSend[];
  // The failure of the last send, and of the last permission answer.
  sendError?: unknown;
  onDismissSendError?: () => void;
  answerError?: unknown;
  answering?: boolean;
}

export const MessageList = memo(function MessageList({ session, visible, onAnswer, queue, pending, sendError, onDismissSendError, answerError, answering }: Props) {
  const { t } = useI18n();
  const messages = session?.messages ?? NO_MESSAGES;
  const view = useMemo(() => conversationView(messages, queue, pending ?? NO_PENDING), [messages, queue, pending]);
  // A new value pins the list to its end: a new session state or a message on its way.
  const pendingCount = pending?.length ?? 0;
  const endToken = useMemo(() => ({ session, pendingCount }), [session, pendingCount]);
  const empty = view.flow.length === 0 && view.queued.length === 0;
  const header = empty ? <EmptyState title={t("agent.emptyConversation")} className="conversation-empty" /> : null;
  const lastError = session?.lastError ?? "";
  const agentError = presentAgentError(lastError, session?.messages);
  const footer = (
    <>
      {/* The request belongs to the running turn: above the prompts queued
          behind it. A new request gets a card of its own (its Details closed). */}
      {session?.pendingPermission && (
        <PermissionCard key={session.pendingPermission.requestId} request={session.pendingPermission} onAnswer={onAnswer} error={answerError} busy={answering} />
      )}
      {view.queued.length > 0 && (
        <div className="queued-box" data-testid="agent-queued" role="status">
          <div className="muted small">{t("agent.queuedNote", { count: view.queued.length })}</div>
          {view.queued.map((m) => (
            <div key={m.id} className="msg msg-user msg-queued" data-role="user" data-testid="agent-queued-message">
              <Markdown text={m.content} userContent />
            </div>
          ))}
        </div>
      )}
      {lastError === IDLE_STOPPED && (
        <div className="notice" data-testid="agent-idle">
          {t("agent.idleNotice")}
        </div>
      )}
      {agentError && <ErrorNotice error={agentError} testId="agent-error" />}
      {sendError !== undefined && sendError !== null && (
        <ErrorNotice error={sendError} context={t("agent.failedSend")} testId="agent-send-error" onDismiss={onDismissSendError} />
      )}
    </>
  );
  return (
    <VirtualList
      className="messages"
      testId="agent-messages"
      items={view.flow as Shown[]}
      keyOf={keyOf}
      render={renderMessage}
      header={header}
      footer={footer}
      endToken={endToken}
      visible={visible}
    />
  );
});
