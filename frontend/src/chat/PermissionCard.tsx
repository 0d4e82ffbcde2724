// The card of a pending permission request with Allow and Deny.
import { useI18n } from "../i18n/I18n";
import type { PendingPermission } from "./agentState";
import { Button, ButtonGroup } from "../ui";

export function PermissionCard({ request, onAnswer }: { request: PendingPermission; onAnswer: (approved: boolean) => void }) {
  const { t } = useI18n();
  return (
    <div className="permission-card" data-testid="permission-card" role="group" aria-label={t("agent.permissionTitle")}>
      <div className="permission-title">{t("agent.permissionTitle")}</div>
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
      <ButtonGroup>
        <Button variant="primary" size="sm" data-testid="permission-allow" onClick={() => onAnswer(true)}>
          {t("agent.allow")}
        </Button>
        <Button size="sm" data-testid="permission-deny" onClick={() => onAnswer(false)}>
          {t("agent.deny")}
        </Button>
      </ButtonGroup>
    </div>
  );
}
