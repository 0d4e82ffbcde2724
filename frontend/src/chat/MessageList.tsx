// The shown conversation: its messages (windowed), then the idle notice or
// error line and the permission card.
import { memo, type ReactNode } from "react";
import { useI18n } from "../i18n/I18n";
import type { AgentMessage, AgentSession } from "./agentState";
import { Markdown } from "./Markdown";
import { PermissionCard } from "./PermissionCard";
import { ToolCard } from "./ToolCard";
import { isToolMessage } from "./tools";
import { VirtualList } from "./VirtualList";
import { EmptyState } from "../ui";

export const IDLE_STOPPED = "idle_timeout_auto_stopped";

const keyOf = (m: AgentMessage) => m.id;

// A message renders again only when it changed (the reducer keeps unchanged
// messages as the same objects).
const Message = memo(function Message({ message }: { message: AgentMessage }) {
  if (isToolMessage(message)) return <ToolCard message={message} />;
  return (
    <div className={`msg msg-${message.role}`} data-role={message.role}>
      <Markdown text={message.content} />
    </div>
  );
});

const renderMessage = (m: AgentMessage): ReactNode => <Message message={m} />;

const NO_MESSAGES: AgentMessage[] = [];

interface Props {
  session: AgentSession | null;
  visible: boolean;
  onAnswer: (approved: boolean) => void;
}

export const MessageList = memo(function MessageList({ session, visible, onAnswer }: Props) {
  const { t } = useI18n();
  const empty = !session || (session.messages ?? []).length === 0;
  const header = empty ? <EmptyState title={t("agent.emptyConversation")} className="conversation-empty" /> : null;
  const error = session?.lastError ?? "";
  const footer = (
    <>
      {error === IDLE_STOPPED && (
        <div className="notice" data-testid="agent-idle">
          {t("agent.idleNotice")}
        </div>
      )}
      {error && error !== IDLE_STOPPED && (
        <div className="error-box" data-testid="agent-error" role="alert">
          {error}
        </div>
      )}
      {session?.pendingPermission && <PermissionCard request={session.pendingPermission} onAnswer={onAnswer} />}
    </>
  );
  return (
    <VirtualList
      className="messages"
      testId="agent-messages"
      items={session?.messages ?? NO_MESSAGES}
      keyOf={keyOf}
      render={renderMessage}
      header={header}
      footer={footer}
      endToken={session}
      visible={visible}
    />
  );
});
