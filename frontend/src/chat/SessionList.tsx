// The agent tab's list of the runtime's sessions, newest first.
import { memo } from "react";
import { useI18n } from "../i18n/I18n";
import type { SessionSummary } from "./agentState";

interface Props {
  sessions: SessionSummary[];
  shownId: string | undefined;
  onNew: () => void;
  onOpen: (id: string) => void;
}

export const SessionList = memo(function SessionList({ sessions, shownId, onNew, onOpen }: Props) {
  const { t } = useI18n();
  return (
    <aside className="session-list" data-testid="agent-sessions">
      <button className="btn small new-session" data-testid="agent-new-session" onClick={onNew}>
        + {t("agent.newSession")}
      </button>
      {sessions.length === 0 && <div className="muted small pad">{t("agent.noSessions")}</div>}
      {sessions.map((s) => (
        <button
          key={s.id}
          className={shownId === s.id ? "session-row active" : "session-row"}
          data-session-id={s.id}
          onClick={() => onOpen(s.id)}
        >
          <div className="session-title">{s.title || t("agent.untitled")}</div>
          <div className="muted small">{t("agent.messagesCount", { count: s.messageCount })}</div>
        </button>
      ))}
    </aside>
  );
});
