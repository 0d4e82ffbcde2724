import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { api } from "../api";
import { useI18n } from "../i18n/I18n";
import { useToast } from "../toast";
import { Button, ButtonGroup, Card, ErrorNotice, Page, SwitchField, useErrorSentence } from "../ui";

export function SettingsView() {
  const { t } = useI18n();
  const notify = useToast();
  const sentence = useErrorSentence();
  const sentenceRef = useRef(sentence);
  // The last load or save failure, shown under the switch.
  const [failure, setFailure] = useState<{ context: string; error: unknown } | null>(null);
  const [enabled, setEnabled] = useState(false);
  const [saving, setSaving] = useState(false);
  // Set once the user flips the switch: a stored value that arrives later
  // must not undo that choice.
  const touched = useRef(false);
  const tRef = useRef(t);
  useLayoutEffect(() => {
    tRef.current = t;
    sentenceRef.current = sentence;
  });

  useEffect(() => {
    let live = true;
    api.getGlobalConfig()
      .then((c) => {
        if (live && !touched.current) setEnabled(Boolean(c?.managedModelSyncEnabled));
      })
      .catch((e) => {
        console.error("GetGlobalConfig failed:", e);
        if (!live) return;
        notify("error", sentenceRef.current(e, tRef.current("config.loadFailed")));
        setFailure({ context: tRef.current("config.loadFailed"), error: e });
      });
    return () => {
      live = false;
    };
  }, [notify]);

  const save = () => {
    setSaving(true);
    setFailure(null);
    api.setGlobalConfig({ managedModelSyncEnabled: enabled })
      .then(() => notify("success", t("config.saved")))
      .catch((e) => {
        console.error("SetGlobalConfig failed:", e);
        notify("error", sentence(e, t("config.saveFailed")));
        setFailure({ context: t("config.saveFailed"), error: e });
      })
      .finally(() => setSaving(false));
  };

  return (
    <Page view="settings" title={t("config.title")} subtitle={t("config.subtitle")}>
      <Card>
        <SwitchField
          label={t("config.modelSync")}
          hint={t("config.modelSyncHint")}
          testId="model-sync"
          checked={enabled}
          onChange={(on) => {
            touched.current = true;
            setEnabled(on);
          }}
        />
        {failure && <ErrorNotice error={failure.error} context={failure.context} testId="config-error" onDismiss={() => setFailure(null)} />}
      </Card>
      <ButtonGroup>
        <Button variant="primary" data-testid="save-config" busy={saving} onClick={save}>
          {saving ? t("config.saving") : t("config.save")}
        </Button>
      </ButtonGroup>
    </Page>
  );
}
