import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { api } from "../api";
import { useI18n } from "../i18n/I18n";
import { errorText, useToast } from "../toast";

export function SettingsView() {
  const { t } = useI18n();
  const notify = useToast();
  const [enabled, setEnabled] = useState(false);
  const [saving, setSaving] = useState(false);
  // Set once the user flips the switch: a stored value that arrives later
  // must not undo that choice.
  const touched = useRef(false);
  const tRef = useRef(t);
  useLayoutEffect(() => {
    tRef.current = t;
  });

  useEffect(() => {
    let live = true;
    api.getGlobalConfig()
      .then((c) => {
        if (live && !touched.current) setEnabled(Boolean(c?.managedModelSyncEnabled));
      })
      .catch((e) => {
        console.error("GetGlobalConfig failed:", e);
        if (live) notify("error", `${tRef.current("config.loadFailed")}: ${errorText(e)}`);
      });
    return () => {
      live = false;
    };
  }, [notify]);

  const save = () => {
    setSaving(true);
    api.setGlobalConfig({ managedModelSyncEnabled: enabled })
      .then(() => notify("success", t("config.saved")))
      .catch((e) => {
        console.error("SetGlobalConfig failed:", e);
        notify("error", `${t("config.saveFailed")}: ${errorText(e)}`);
      })
      .finally(() => setSaving(false));
  };

  return (
    <section className="view" data-view="settings">
      <header className="view-head">
        <h1>{t("config.title")}</h1>
        <p className="muted">{t("config.subtitle")}</p>
      </header>
      <div className="card">
        <label className="switch-row">
          <span className="switch-text">
            <span className="switch-label">{t("config.modelSync")}</span>
            <span className="muted small">{t("config.modelSyncHint")}</span>
          </span>
          <input
            type="checkbox"
            role="switch"
            className="switch"
            data-testid="model-sync"
            checked={enabled}
            onChange={(e) => {
              touched.current = true;
              setEnabled(e.target.checked);
            }}
          />
        </label>
      </div>
      <div className="actions">
        <button className="btn primary" data-testid="save-config" disabled={saving} onClick={save}>
          {saving ? t("config.saving") : t("config.save")}
        </button>
      </div>
    </section>
  );
}
