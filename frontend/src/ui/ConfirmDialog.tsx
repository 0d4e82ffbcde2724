// Asks before an action that removes or rewrites something: the question,
// what exactly changes (`subject`), Cancel (focused first, changes nothing)
// and the action's own button.
import { useRef, type ReactNode } from "react";
import { useI18n } from "../i18n/I18n";
import { Button } from "./Button";
import { ButtonGroup } from "./ButtonGroup";
import { Dialog } from "./Dialog";

export interface ConfirmDialogProps {
  open: boolean;
  title: ReactNode;
  message: ReactNode;
  subject?: ReactNode;
  confirmLabel: ReactNode;
  cancelLabel?: ReactNode;
  danger?: boolean;
  busy?: boolean;
  error?: ReactNode;
  onConfirm: () => void;
  onCancel: () => void;
  testId?: string;
  okTestId?: string;
  cancelTestId?: string;
}

export function ConfirmDialog({
  open,
  title,
  message,
  subject,
  confirmLabel,
  cancelLabel,
  danger = true,
  busy = false,
  error,
  onConfirm,
  onCancel,
  testId = "confirm-dialog",
  okTestId = "confirm-ok",
  cancelTestId = "confirm-cancel",
}: ConfirmDialogProps) {
  const { t } = useI18n();
  const cancelRef = useRef<HTMLButtonElement>(null);
  return (
    <Dialog
      open={open}
      onClose={onCancel}
      title={title}
      size="sm"
      testId={testId}
      initialFocus={cancelRef}
      error={error}
      footer={
        <ButtonGroup align="end">
          <Button ref={cancelRef} data-testid={cancelTestId} onClick={onCancel} disabled={busy}>
            {cancelLabel ?? t("common.cancel")}
          </Button>
          <Button variant={danger ? "danger" : "primary"} data-testid={okTestId} busy={busy} onClick={onConfirm}>
            {confirmLabel}
          </Button>
        </ButtonGroup>
      }
    >
      <p className="ui-confirm-message">{message}</p>
      {subject && <div className="ui-confirm-subject" data-testid={`${testId}-subject`}>{subject}</div>}
    </Dialog>
  );
}
