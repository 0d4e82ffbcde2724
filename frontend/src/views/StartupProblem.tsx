// What the window shows in place of the page's views when the program's home
// folder cannot be written (the program then starts nothing): the folder,
// the error and what to do. The program marks index.html with the meta tag
// "veltrix-startup-problem" holding {"folder", "error"} as JSON.
import { api } from "../api";
import { useI18n } from "../i18n/I18n";
import { Button, ButtonGroup, Card, Page } from "../ui";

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
  const { t, tb } = useI18n();
  return (
    <div className="startup-problem" data-testid="startup-problem">
      <Page view="startup-problem" title={t("startupProblem.title")} subtitle={t("startupProblem.intro")}>
        <Card tone="danger">
          <dl className="startup-problem-facts">
            <dt>{t("startupProblem.folder")}</dt>
            <dd>
              <code data-testid="startup-problem-folder">{problem.folder}</code>
            </dd>
            <dt>{t("startupProblem.error")}</dt>
            <dd data-testid="startup-problem-error">{tb(problem.error)}</dd>
          </dl>
          <p>{t("startupProblem.advice")}</p>
          <ButtonGroup align="end">
            <Button variant="primary" testId="startup-problem-close" onClick={() => void api.quit().catch(() => {})}>
              {t("common.close")}
            </Button>
          </ButtonGroup>
        </Card>
      </Page>
    </div>
  );
}
