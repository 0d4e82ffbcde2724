// The agent tab's rename and delete dialogs.
import { useI18n } from "../i18n/I18n";

export type Dialog = { kind: "rename"; value: string } | { kind: "delete" } | null;

interface Props {
  dialog: Dialog;
  onChange: (dialog: Dialog) => void;
  onRename: (title: string) => void;
  onDelete: () => void;
}

export function AgentDialogs({ dialog, onChange, onRename, onDelete }: Props) {
  const { t } = useI18n();
  if (!dialog) return null;
  const close = () => onChange(null);
  return (
    <div className="dialog-backdrop" onMouseDown={close}>
      <div className="dialog" role="dialog" data-testid="agent-dialog" onMouseDown={(e) => e.stopPropagation()}>
        {dialog.kind === "rename" ? (
          <>
            <div className="strong">{t("agent.rename")}</div>
            <input
              autoFocus
              data-testid="agent-rename-input"
              placeholder={t("agent.renamePrompt")}
              value={dialog.value}
              onChange={(e) => onChange({ kind: "rename", value: e.target.value })}
              onKeyDown={(e) => {
                if (e.key === "Enter") onRename(dialog.value);
                if (e.key === "Escape") close();
              }}
            />
            <div className="actions end">
              <button className="btn small" onClick={close}>
                {t("common.cancel")}
              </button>
              <button className="btn small primary" data-testid="agent-dialog-ok" onClick={() => onRename(dialog.value)}>
                {t("common.confirm")}
              </button>
            </div>
          </>
        ) : (
          <>
            <div className="strong">{t("agent.deleteSession")}</div>
            <p>{t("agent.deleteConfirm")}</p>
            <div className="actions end">
              <button className="btn small" onClick={close}>
                {t("common.cancel")}
              </button>
              <button className="btn small primary danger-fill" data-testid="agent-dialog-ok" onClick={onDelete}>
                {t("agent.deleteSession")}
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
