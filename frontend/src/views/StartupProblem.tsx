// What the window shows in place of the page's views when the program's home
// folder cannot be written (the program then starts nothing): the folder,
// the error and what to do. The program marks index.html with the meta tag
// "veltrix-startup-problem" holding {"folder", "error"} as JSON.
import { api } from "../api";
import { useI18n } from "../i18n/I18n";

export interface StartupProblem {
  folder: string;
  error: string;
}

const META = "veltrix-startup-problem";

// The problem the page was marked with, or null.
export function readStartupProblem(doc: Document): StartupProblem | null {
  const text = doc.querySelector(`meta[name="${META}"]`)?.getAttribute("content");
  if (!text) return null;
  try {
    const v = JSON.parse(text) as Partial<StartupProblem>;
    return { folder: String(v.folder ?? ""), error: String(v.error ?? "") };
  } catch {
    return { folder: "", error: text };
  }
}

export function StartupProblemView({ problem }: { problem: StartupProblem }) {
  const { t } = useI18n();
  return (
    <div className="view" data-testid="startup-problem">
      <header className="view-head">
        <h1>{t("startupProblem.title")}</h1>
        <p className="muted">{t("startupProblem.intro")}</p>
      </header>
      <div className="card">
        <div className="strong">{t("startupProblem.folder")}</div>
        <pre className="plain" data-testid="startup-problem-folder">{problem.folder}</pre>
        <div className="strong">{t("startupProblem.error")}</div>
        <div className="error-line" data-testid="startup-problem-error">{problem.error}</div>
        <p>{t("startupProblem.advice")}</p>
        <div className="actions end">
          <button className="btn" data-testid="startup-problem-close" onClick={() => void api.quit().catch(() => {})}>
            {t("common.close")}
          </button>
        </div>
      </div>
    </div>
  );
}
