import type { ReactNode } from "react";
import { useI18n } from "../i18n/I18n";

// A view whose real content arrives with a later version.
export function Placeholder({ id, group, children }: { id: string; group: string; children?: ReactNode }) {
  const { t } = useI18n();
  return (
    <section className="view" data-view={id}>
      <header className="view-head">
        <h1>{t(`${group}.title`)}</h1>
        <p className="muted">{t(`${group}.subtitle`)}</p>
      </header>
      <div className="card placeholder" data-testid="placeholder">
        <div className="strong">{t("common.notBuilt")}</div>
        <div className="muted small">{t("common.notBuiltHint")}</div>
      </div>
      {children}
    </section>
  );
}
