// The rename dialog of the chat view's two tabs: the title field has the
// focus, Enter confirms, Escape and Cancel leave the title as it was.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { useI18n } from "../i18n/I18n";
import { Button, ButtonGroup, Dialog, Field, Input } from "../ui";

interface Props {
  open: boolean;
  initial: string;
  onCancel: () => void;
  onRename: (title: string) => void;
}

export function RenameDialog({ open, initial, onCancel, onRename }: Props) {
  const { t } = useI18n();
  const [value, setValue] = useState(initial);
  const inputRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (open) setValue(initial);
  }, [open, initial]);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    onRename(value);
  };
  return (
    <Dialog
      open={open}
      onClose={onCancel}
      size="sm"
      testId="agent-dialog"
      title={t("agent.rename")}
      initialFocus={inputRef}
      footer={
        <ButtonGroup align="end">
          <Button onClick={onCancel}>{t("common.cancel")}</Button>
          <Button type="submit" form="rename-session-form" variant="primary" data-testid="agent-dialog-ok">
            {t("common.confirm")}
          </Button>
        </ButtonGroup>
      }
    >
      <form id="rename-session-form" onSubmit={submit}>
        <Field label={t("agent.renamePrompt")}>
          {(p) => (
            <Input
              {...p}
              ref={inputRef}
              data-testid="agent-rename-input"
              placeholder={t("agent.renamePrompt")}
              value={value}
              onChange={(e) => setValue(e.target.value)}
              onFocus={(e) => e.currentTarget.select()}
            />
          )}
        </Field>
      </form>
    </Dialog>
  );
}
