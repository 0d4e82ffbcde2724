// The card of a pending permission request, in words: the tool and what it
// wants to do (for a command the command itself and its folder, for file
// changes the paths), the agent's reason or question as text, the raw input
// behind "Details", and Allow and Deny. What the agent asked is its own
// text, shown as it came.
import { useI18n } from "../i18n/I18n";
import { permissionCard } from "../ui-logic/permissionSummary";
import type { PendingPermission } from "./agentState";
import { Button, ButtonGroup, ErrorNotice } from "../ui";

interface Props {
  request: PendingPermission;
  onAnswer: (approved: boolean) => void;
  // The failure of the last answer, shown on the card.
  error?: unknown;
  busy?: boolean;
}

export function PermissionCard({ request, onAnswer, error, busy }: Props) {
  const { t } = useI18n();
  const card = permissionCard(request);
  // The summary line only when it says something the card does not say
  // below (file changes list their paths; a question is shown as such).
  const showSummary = card.summary !== "" && card.summary !== card.reason && !(card.kind === "fileChange" && card.paths.length > 0);
  return (
    <div className="permission-card" data-testid="permission-card" data-kind={card.kind} role="group" aria-label={t("agent.permissionTitle")}>
      <div className="permission-title">{t("agent.permissionTitle")}</div>
      <div className="perm-row">
        <span className="muted">{t("agent.tool")}</span>
        <span className="strong" data-testid="permission-tool">
          {card.tool}
        </span>
      </div>
      {card.kind === "command" && card.command ? (
        <div className="perm-block">
          <span className="muted small">{t("agent.permCommand")}</span>
          <pre className="code-block perm-command" data-testid="permission-command" data-user-content="">
            {card.command}
          </pre>
        </div>
      ) : (
        showSummary && (
          <div className="perm-row">
            <span className="muted">{t("agent.summary")}</span>
            <span data-testid="permission-summary" data-user-content="">
              {card.summary}
            </span>
          </div>
        )
      )}
      {card.cwd && (
        <div className="perm-row">
          <span className="muted">{t("agent.permFolder")}</span>
          <code className="perm-path" data-testid="permission-cwd" data-user-content="">
            {card.cwd}
          </code>
        </div>
      )}
      {card.network && (
        <div className="perm-row">
          <span className="muted">{t("agent.permNetwork")}</span>
          <code className="perm-path" data-testid="permission-network" data-user-content="">
            {card.network}
          </code>
        </div>
      )}
      {card.paths.length > 0 && (
        <div className="perm-block">
          <span className="muted small">{t("agent.permFiles")}</span>
          <ul className="perm-paths" data-testid="permission-paths" data-user-content="">
            {card.paths.map((p) => (
              <li key={p}>
                <code>{p}</code>
              </li>
            ))}
          </ul>
        </div>
      )}
      {card.reason && (
        <div className="perm-block">
          <span className="muted small">{t(card.kind === "question" ? "agent.permQuestion" : "agent.permReason")}</span>
          <p className="perm-reason" data-testid="permission-reason" data-user-content="">
            {card.reason}
          </p>
        </div>
      )}
      {card.details && (
        <details className="disclosure" data-testid="permission-details">
          <summary>{t("common.errors.details")}</summary>
          <pre className="tool-pre" data-testid="permission-input" data-user-content="" tabIndex={0}>
            {card.details}
          </pre>
        </details>
      )}
      <ButtonGroup>
        <Button variant="primary" size="sm" data-testid="permission-allow" disabled={busy} onClick={() => onAnswer(true)}>
          {t("agent.allow")}
        </Button>
        <Button size="sm" data-testid="permission-deny" disabled={busy} onClick={() => onAnswer(false)}>
          {t("agent.deny")}
        </Button>
      </ButtonGroup>
      {error !== undefined && error !== null && <ErrorNotice error={error} context={t("agent.answerFailed")} testId="permission-error" />}
    </div>
  );
}
