import { useCallback, useEffect, useState } from "react";
import { api, type DiagnosisResult, type StatusLineInstallState } from "../api";
import { useI18n } from "../i18n/I18n";
import { useToast } from "../toast";
import { icons } from "../icons";
import { Badge, Button, ButtonGroup, Card, ConfirmDialog, IconButton, Page, Segmented, TabPanel, Tabs, ToggleChip } from "../ui";
import {
  catalogue,
  loadConfig,
  moveField,
  preview,
  toggleField,
  fieldById,
  type StatusLineConfig,
  type StatusRuntime,
} from "./statusLineFields";

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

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

  const save = async () => {
    if (runtime === "claude") {
      try {
        await api.saveStatusLineConfig({ port: config.port, show: config.show, compact: config.compact });
        notify("success", t("claudeCode.saved"));
      } catch (e) {
        notify("error", `${t("claudeCode.saveFailed")}: ${errText(e)}`);
      }
      return;
    }
    try {
      await api.saveCodexStatusLineConfig({ show: config.show, compact: false });
      notify("success", t("claudeCode.codexSaved"));
    } catch (e) {
      notify("error", `${t("claudeCode.codexSaveFailed")}: ${errText(e)}`);
    }
  };

  const doInstall = async () => {
    try {
      await api.installStatusLine({ port: config.port, show: config.show, compact: config.compact });
      notify("success", t("claudeCode.installDone"));
    } catch (e) {
      notify("error", `${t("claudeCode.installFailed")}: ${errText(e)}`);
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
                {f.name}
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
          const name = fieldById(runtime, id)?.name ?? id;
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
  const { t } = useI18n();
  const notify = useToast();
  const [result, setResult] = useState<DiagnosisResult | null>(null);
  const [busy, setBusy] = useState<"" | "diagnose" | "repair">("");
  const [asking, setAsking] = useState(false);

  const diagnose = useCallback(async () => {
    setBusy("diagnose");
    try {
      setResult(await (runtime === "claude" ? api.diagnoseClaudeCode() : api.diagnoseCodex()));
    } catch (e) {
      notify("error", errText(e));
    } finally {
      setBusy("");
    }
  }, [runtime, notify]);

  const repair = async () => {
    setBusy("repair");
    try {
      await (runtime === "claude" ? api.repairClaudeCodeEnv() : api.repairCodexEnv());
      notify("success", t("claudeCode.repairDone"));
    } catch (e) {
      notify("error", errText(e));
      setBusy("");
      return;
    }
    await diagnose();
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
        <Button data-testid={`diag-start-${runtime}`} busy={busy === "diagnose"} disabled={busy !== ""} onClick={() => void diagnose()}>
          {busy === "diagnose" ? t("claudeCode.diagnosing") : result ? t("claudeCode.rediagnose") : t("claudeCode.startDiagnosis")}
        </Button>
      }
    >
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
                    <code className="diag-path-value">{v}</code>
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
                  <li key={i}>{s}</li>
                ))}
              </ul>
            </div>
          )}
          {issues.length > 0 && (
            <div className="form-stack tight">
              <div className="muted small">{t("claudeCode.issues")}</div>
              <ul className="diag-list diag-bullets" data-testid={`diag-issues-${runtime}`}>
                {issues.map((s, i) => (
                  <li key={i}>{s}</li>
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
                      <td>{typeof v === "string" ? v : JSON.stringify(v)}</td>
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
