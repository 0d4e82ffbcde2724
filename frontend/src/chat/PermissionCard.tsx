// The card of a pending permission request with Allow and Deny.
import { useI18n } from "../i18n/I18n";
import type { PendingPermission } from "./agentState";

export function PermissionCard({ request, onAnswer }: { request: PendingPermission; onAnswer: (approved: boolean) => void }) {
  const { t } = useI18n();
  return (
    <div className="permission-card" data-testid="permission-card">
      <div className="strong">{t("agent.permissionTitle")}</div>
      <div className="perm-row">
        <span className="muted">{t("agent.tool")}</span>
        <span data-testid="permission-tool">{request.tool}</span>
      </div>
      <div className="perm-row">
        <span className="muted">{t("agent.summary")}</span>
        <span data-testid="permission-summary">{request.summary}</span>
      </div>
      {request.input !== undefined && request.input !== null && (
        <pre className="tool-pre">{JSON.stringify(request.input, null, 2)}</pre>
      )}
      <div className="actions">
        <button className="btn primary small" data-testid="permission-allow" onClick={() => onAnswer(true)}>
          {t("agent.allow")}
        </button>
        <button className="btn small" data-testid="permission-deny" onClick={() => onAnswer(false)}>
          {t("agent.deny")}
        </button>
      </div>
    </div>
  );
}
