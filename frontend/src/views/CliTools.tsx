import { useCallback, useEffect, useState } from "react";
import { api, type DiagnosisResult, type StatusLineInstallState } from "../api";
import { useI18n } from "../i18n/I18n";
import { useToast } from "../toast";
import { icons } from "../icons";
import { repairOutcome, type RepairOutcome } from "../ui-logic/outcomes";
import { Badge, Button, ButtonGroup, Card, ConfirmDialog, ErrorNotice, IconButton, Page, Segmented, TabPanel, Tabs, ToggleChip, useErrorSentence } from "../ui";
import {
  catalogue,
  loadConfig,
  moveField,
  preview,
  toggleField,
  fieldById,
  fieldNameKey,
  type StatusLineConfig,
  type StatusRuntime,
} from "./statusLineFields";

export function CliToolsView() {
  const { t } = useI18n();
  const [tab, setTab] = useState<"statusline" | "diagnosis">("statusline");
  return (
    <Page view="claudeCode" title={t("claudeCode.title")} subtitle={t("claudeCode.subtitle")}>
      <Tabs
        value={tab}
        onValueChange={setTab}
        label={t("claudeCode.title")}
        items={[
          { value: "statusline", label: t("claudeCode.tabStatusLine"), testId: "cli-tab-statusline" },
          { value: "diagnosis", label: t("claudeCode.tabDiagnosis"), testId: "cli-tab-diagnosis" },
        ]}
      >
        <TabPanel value="statusline">
          <StatusLineTab />
        </TabPanel>
        <TabPanel value="diagnosis">
          <DiagnosisTab />
        </TabPanel>
      </Tabs>
    </Page>
  );
}

function StatusLineTab() {
  const { t } = useI18n();
  const notify = useToast();
  const sentence = useErrorSentence();
  // The last save or install failure, shown on the card.
  const [failure, setFailure] = useState<{ context: string; error: unknown } | null>(null);
  const [runtime, setRuntime] = useState<StatusRuntime>("claude");
  const [configs, setConfigs] = useState<Record<StatusRuntime, StatusLineConfig>>({
    claude: loadConfig("claude", null),
    codex: loadConfig("codex", null),
  });
  const [install, setInstall] = useState<StatusLineInstallState | null>(null);
  const [loaded, setLoaded] = useState(false);

  useEffect(() => {
    void Promise.allSettled([api.getStatusLineConfig(), api.checkStatusLineInstalled(), api.getCodexStatusLineConfig()]).then(
      ([claude, state, codex]) => {
        setConfigs((cur) => ({
          claude: claude.status === "fulfilled" ? loadConfig("claude", claude.value) : cur.claude,
          codex: codex.status === "fulfilled" ? loadConfig("codex", codex.value) : cur.codex,
        }));
        if (state.status === "fulfilled") setInstall(state.value);
        setLoaded(true);
        for (const r of [claude, state, codex]) if (r.status === "rejected") console.error("status line load failed:", r.reason);
      },
    );
  }, []);

  const config = configs[runtime];
  const update = (next: StatusLineConfig) => setConfigs((cur) => ({ ...cur, [runtime]: next }));

  const failed = (context: string, e: unknown) => {
    notify("error", sentence(e, context));
    setFailure({ context, error: e });
  };

  const save = async () => {
    setFailure(null);
    if (runtime === "claude") {
      try {
        await api.saveStatusLineConfig({ port: config.port, show: config.show, compact: config.compact });
        notify("success", t("claudeCode.saved"));
      } catch (e) {
        failed(t("claudeCode.saveFailed"), e);
      }
      return;
    }
    try {
      await api.saveCodexStatusLineConfig({ show: config.show, compact: false });
      notify("success", t("claudeCode.codexSaved"));
    } catch (e) {
      failed(t("claudeCode.codexSaveFailed"), e);
    }
  };

  const doInstall = async () => {
    setFailure(null);
    try {
      await api.installStatusLine({ port: config.port, show: config.show, compact: config.compact });
      notify("success", t("claudeCode.installDone"));
    } catch (e) {
      failed(t("claudeCode.installFailed"), e);
    }
    try {
      setInstall(await api.checkStatusLineInstalled());
    } catch (e) {
      console.error("CheckStatusLineInstalled failed:", e);
    }
  };

  return (
    <Card data-testid="statusline" data-loaded={loaded}>
      <div className="sl-head">
          <Segmented
            value={runtime}
            onChange={setRuntime}
            label={t("claudeCode.tabStatusLine")}
            choices={(["claude", "codex"] as const).map((r) => ({
              value: r,
              label: t(r === "claude" ? "claudeCode.runtimeClaude" : "claudeCode.runtimeCodex"),
              testId: `sl-runtime-${r}`,
            }))}
          />
          {runtime === "claude" && install?.installed && (
            <Badge tone="success" data-testid="sl-installed">
              {t("claudeCode.installed")}
            </Badge>
          )}
      </div>
      {catalogue(runtime).map((cat) => (
        <div key={cat.id} className="sl-category" data-testid={`sl-cat-${cat.id}`} role="group" aria-labelledby={`sl-cat-title-${cat.id}`}>
          <div className="muted small" id={`sl-cat-title-${cat.id}`}>
            {t(`claudeCode.cat_${cat.id}`)}
          </div>
          <div className="sl-fields">
            {cat.fields.map((f) => (
              <ToggleChip
                key={f.id}
                pressed={config.show.includes(f.id)}
                data-testid={`sl-field-${f.id}`}
                onClick={() => update({ ...config, show: toggleField(config.show, f.id) })}
              >
                {t(fieldNameKey(f.id))}
              </ToggleChip>
            ))}
          </div>
        </div>
      ))}
      <div className="strong" id="sl-selected-title">
        {t("claudeCode.selected")}
      </div>
      <ol className="sl-selected" data-testid="sl-selected" aria-labelledby="sl-selected-title">
        {config.show.map((id, i) => {
          const name = fieldById(runtime, id) ? t(fieldNameKey(id)) : id;
          return (
            <li key={id} data-field={id}>
              <span className="sl-selected-name">{name}</span>
              <IconButton
                label={`${t("claudeCode.moveUp")}: ${name}`}
                tooltip={false}
                data-testid={`sl-up-${id}`}
                disabled={i === 0}
                onClick={() => update({ ...config, show: moveField(config.show, i, -1) })}
              >
                <span aria-hidden="true">↑</span>
              </IconButton>
              <IconButton
                label={`${t("claudeCode.moveDown")}: ${name}`}
                tooltip={false}
                data-testid={`sl-down-${id}`}
                disabled={i === config.show.length - 1}
                onClick={() => update({ ...config, show: moveField(config.show, i, 1) })}
              >
                <span aria-hidden="true">↓</span>
              </IconButton>
            </li>
          );
        })}
      </ol>
      {runtime === "claude" && (
        <label className="check-line">
          <input type="checkbox" className="ui-check" data-testid="sl-compact" checked={config.compact} onChange={(e) => update({ ...config, compact: e.target.checked })} />
          <span>{t("claudeCode.compact")}</span>
          <span className="muted small">{t("claudeCode.compactHint")}</span>
        </label>
      )}
      <div className="form-stack tight">
        <div className="muted small">{t("claudeCode.preview")}</div>
        <pre className="code-block sl-preview" data-testid="sl-preview">
          {preview(runtime, config)}
        </pre>
      </div>
      {runtime === "codex" && <p className="muted small">{t("claudeCode.codexHint")}</p>}
      <ButtonGroup>
        <Button variant="primary" data-testid="sl-save" onClick={() => void save()}>
          {t(runtime === "claude" ? "claudeCode.saveConfig" : "claudeCode.saveCodex")}
        </Button>
        {runtime === "claude" && (
          <Button data-testid="sl-install" onClick={() => void doInstall()}>
            {t(install?.installed ? "claudeCode.reinstall" : "claudeCode.install")}
          </Button>
        )}
      </ButtonGroup>
      {failure && <ErrorNotice error={failure.error} context={failure.context} testId="sl-error" onDismiss={() => setFailure(null)} />}
    </Card>
  );
}

function DiagnosisTab() {
  const { t } = useI18n();
  return (
    <div className="form-stack" data-testid="diagnosis">
      <h2 className="section-title">{t("claudeCode.diagnosisTitle")}</h2>
      <DiagnosisCard runtime="claude" title="Claude Code" />
      <DiagnosisCard runtime="codex" title="Codex" />
    </div>
  );
}

function pathEntries(paths: DiagnosisResult["paths"]): Array<[string, string]> {
  if (!paths) return [];
  if (Array.isArray(paths)) return paths.map((p, i) => [String(i + 1), String(p)]);
  return Object.entries(paths).map(([k, v]) => [k, String(v)]);
}

function DiagnosisCard({ runtime, title }: { runtime: StatusRuntime; title: string }) {
  const { t, tb } = useI18n();
  const notify = useToast();
  const sentence = useErrorSentence();
  const [result, setResult] = useState<DiagnosisResult | null>(null);
  const [busy, setBusy] = useState<"" | "diagnose" | "repair">("");
  const [asking, setAsking] = useState(false);
  // The failure of the last diagnosis or repair, and what the diagnosis
  // after a repair found (a repair is "completed" only when nothing is left).
  const [failure, setFailure] = useState<{ context?: string; error: unknown } | null>(null);
  const [repaired, setRepaired] = useState<RepairOutcome | null>(null);

  const diagnose = useCallback(async (): Promise<DiagnosisResult | null> => {
    setBusy("diagnose");
    setFailure(null);
    try {
      const r = await (runtime === "claude" ? api.diagnoseClaudeCode() : api.diagnoseCodex());
      setResult(r);
      return r ?? null;
    } catch (e) {
      notify("error", sentence(e));
      setFailure({ error: e });
      return null;
    } finally {
      setBusy("");
    }
  }, [runtime, notify, sentence]);

  const repair = async () => {
    setBusy("repair");
    setFailure(null);
    setRepaired(null);
    try {
      await (runtime === "claude" ? api.repairClaudeCodeEnv() : api.repairCodexEnv());
    } catch (e) {
      notify("error", sentence(e, t("claudeCode.repairFailed")));
      setFailure({ context: t("claudeCode.repairFailed"), error: e });
      setBusy("");
      return;
    }
    const after = await diagnose();
    if (!after) return;
    const outcome = repairOutcome(after);
    setRepaired(outcome);
    if (outcome.done) notify("success", t("claudeCode.repairDone"));
    else notify("warning", t("claudeCode.repairIncomplete", { count: outcome.issues.length }));
  };

  const copy = async (text: string) => {
    try {
      // Through the shell, which owns the window's clipboard.
      await api.window.setClipboard(text);
      notify("success", t("claudeCode.copied"));
    } catch {
      notify("error", t("claudeCode.copyFailed"));
    }
  };

  const suggestions = result?.suggestions ?? [];
  const issues = result?.issues ?? [];
  const paths = pathEntries(result?.paths);
  return (
    <Card
      data-testid={`diag-${runtime}`}
      title={title}
      actions={
        <Button
          data-testid={`diag-start-${runtime}`}
          busy={busy === "diagnose"}
          disabled={busy !== ""}
          onClick={() => {
            setRepaired(null);
            void diagnose();
          }}
        >
          {busy === "diagnose" ? t("claudeCode.diagnosing") : result ? t("claudeCode.rediagnose") : t("claudeCode.startDiagnosis")}
        </Button>
      }
    >
      {failure && <ErrorNotice error={failure.error} context={failure.context} testId={`diag-error-${runtime}`} onDismiss={() => setFailure(null)} />}
      {repaired && (
        <div className={repaired.done ? "inline-notice" : "inline-notice inline-notice-warning"} data-testid={`diag-repair-outcome-${runtime}`} data-done={repaired.done} role="status">
          {repaired.done ? t("claudeCode.repairDone") : t("claudeCode.repairIncomplete", { count: repaired.issues.length })}
        </div>
      )}
      {result && (
        <div className="form-stack" data-testid={`diag-result-${runtime}`}>
          <div className="check-line">
            <Badge tone={result.installed ? "success" : "danger"} data-testid={`diag-state-${runtime}`}>
              {result.installed ? `✓ ${t("claudeCode.detected")}` : `✗ ${t("claudeCode.notDetected")}`}
            </Badge>
            {result.version && (
              <span>
                {t("claudeCode.version")}: {result.version}
              </span>
            )}
          </div>
          {paths.length > 0 && (
            <div className="form-stack tight">
              <div className="muted small">{t("claudeCode.detectionInfo")}</div>
              <ul className="diag-list" data-testid={`diag-paths-${runtime}`}>
                {paths.map(([k, v]) => (
                  <li key={k} className="diag-path">
                    <span className="muted">{k}: </span>
                    <code className="diag-path-value">{tb(v)}</code>
                    <IconButton label={`${t("claudeCode.copy")}: ${k}`} onClick={() => void copy(v)}>
                      {icons.copy()}
                    </IconButton>
                  </li>
                ))}
              </ul>
            </div>
          )}
          {suggestions.length > 0 && (
            <div className="form-stack tight">
              <div className="muted small">{t("claudeCode.suggestions")}</div>
              <ul className="diag-list diag-bullets" data-testid={`diag-suggestions-${runtime}`}>
                {suggestions.map((s, i) => (
                  <li key={i}>{tb(s)}</li>
                ))}
              </ul>
            </div>
          )}
          {issues.length > 0 && (
            <div className="form-stack tight">
              <div className="muted small">{t("claudeCode.issues")}</div>
              <ul className="diag-list diag-bullets" data-testid={`diag-issues-${runtime}`}>
                {issues.map((s, i) => (
                  <li key={i}>{tb(s)}</li>
                ))}
              </ul>
            </div>
          )}
          {result.systemInfo && (
            <details className="disclosure">
              <summary>{t("claudeCode.systemInfo")}</summary>
              <table className="facts-table">
                <tbody>
                  {Object.entries(result.systemInfo).map(([k, v]) => (
                    <tr key={k}>
                      <th scope="row">{k}</th>
                      <td>{typeof v === "string" ? tb(v) : JSON.stringify(v)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </details>
          )}
          <ButtonGroup>
            <Button data-testid={`diag-copy-${runtime}`} onClick={() => void copy(JSON.stringify(result, null, 2))}>
              {t("claudeCode.copyReport")}
            </Button>
            {suggestions.length > 0 && (
              <Button variant="primary" data-testid={`diag-repair-${runtime}`} busy={busy === "repair"} disabled={busy !== ""} onClick={() => setAsking(true)}>
                {busy === "repair" ? t("claudeCode.repairing") : t("claudeCode.autoRepair")}
              </Button>
            )}
          </ButtonGroup>
        </div>
      )}
      <ConfirmDialog
        open={asking}
        title={`${t("claudeCode.autoRepair")}: ${title}`}
        message={t(runtime === "claude" ? "claudeCode.repairConfirm" : "claudeCode.repairConfirmCodex", { name: title })}
        subject={<code>{runtime === "claude" ? "~/.claude/settings.json" : "~/.codex/config.toml"}</code>}
        confirmLabel={t("claudeCode.autoRepair")}
        danger={false}
        onCancel={() => setAsking(false)}
        onConfirm={() => {
          setAsking(false);
          void repair();
        }}
      />
    </Card>
  );
}
