// The agent tab's list of the runtime's sessions, newest first. When the
// window is narrow it folds away and opens over the conversation.
import { memo } from "react";
import { useI18n } from "../i18n/I18n";
import { Button, cx, EmptyState } from "../ui";
import type { SessionSummary } from "./agentState";

interface Props {
  sessions: SessionSummary[];
  shownId: string | undefined;
  onNew: () => void;
  onOpen: (id: string) => void;
  // Narrow window: the list is a panel over the conversation, shown while open.
  folded: boolean;
  open: boolean;
  id: string;
}

// The last part of a folder, for a short line under the title.
export const folderName = (dir: string | undefined) => {
  const d = (dir ?? "").replace(/\/+$/, "");
  return d.slice(d.lastIndexOf("/") + 1) || d || "/";
};

export const SessionList = memo(function SessionList({ sessions, shownId, onNew, onOpen, folded, open, id }: Props) {
  const { t } = useI18n();
  return (
    <aside
      id={id}
      className={cx("session-list", folded && "session-list-folded")}
      data-testid="agent-sessions"
      aria-label={t("agent.sessions")}
      hidden={folded && !open}
    >
      <div className="session-list-head">
        <Button size="sm" variant="primary" className="new-session" data-testid="agent-new-session" onClick={onNew}>
          + {t("agent.newSession")}
        </Button>
      </div>
      {sessions.length === 0 && <EmptyState title={t("agent.noSessions")} className="session-empty" />}
      <div className="session-rows">
        {sessions.map((s) => (
          <button
            key={s.id}
            type="button"
            className={shownId === s.id ? "session-row active" : "session-row"}
            aria-current={shownId === s.id ? "true" : undefined}
            data-session-id={s.id}
            onClick={() => onOpen(s.id)}
          >
            {s.title ? (
              <span className="session-title" data-user-content="">
                {s.title}
              </span>
            ) : (
              <span className="session-title">{t("agent.untitled")}</span>
            )}
            <span className="session-meta">
              {s.workingDir ? (
                <span className="session-folder mono" data-user-content="">
                  {folderName(s.workingDir)}
                </span>
              ) : null}
              <span>{t("agent.messagesCount", { count: s.messageCount })}</span>
            </span>
          </button>
        ))}
      </div>
    </aside>
  );
});
