import { useCallback, useEffect, useState } from "react";
import { api, type DiagnosisResult, type StatusLineInstallState } from "../api";
import { useI18n } from "../i18n/I18n";
import { useToast } from "../toast";
import { icons } from "../icons";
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
    <section className="view" data-view="claudeCode">
      <header className="view-head">
        <h1>{t("claudeCode.title")}</h1>
        <p className="muted">{t("claudeCode.subtitle")}</p>
      </header>
      <div className="tabs" role="tablist">
        <button role="tab" aria-selected={tab === "statusline"} data-testid="cli-tab-statusline" onClick={() => setTab("statusline")}>
          {t("claudeCode.tabStatusLine")}
        </button>
        <button role="tab" aria-selected={tab === "diagnosis"} data-testid="cli-tab-diagnosis" onClick={() => setTab("diagnosis")}>
          {t("claudeCode.tabDiagnosis")}
        </button>
      </div>
      {tab === "statusline" ? <StatusLineTab /> : <DiagnosisTab />}
    </section>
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
    <div className="card" data-testid="statusline" data-loaded={loaded}>
      <div className="tabs small" role="tablist">
        {(["claude", "codex"] as const).map((r) => (
          <button key={r} role="tab" aria-selected={runtime === r} data-testid={`sl-runtime-${r}`} onClick={() => setRuntime(r)}>
            {t(r === "claude" ? "claudeCode.runtimeClaude" : "claudeCode.runtimeCodex")}
          </button>
        ))}
        {runtime === "claude" && install?.installed && (
          <span className="badge" data-testid="sl-installed">
            {t("claudeCode.installed")}
          </span>
        )}
      </div>
      {catalogue(runtime).map((cat) => (
        <div key={cat.id} className="sl-category" data-testid={`sl-cat-${cat.id}`}>
          <div className="muted small">{t(`claudeCode.cat_${cat.id}`)}</div>
          <div className="sl-fields">
            {cat.fields.map((f) => (
              <button
                key={f.id}
                className={config.show.includes(f.id) ? "chip active" : "chip"}
                aria-pressed={config.show.includes(f.id)}
                data-testid={`sl-field-${f.id}`}
                onClick={() => update({ ...config, show: toggleField(config.show, f.id) })}
              >
                {f.name}
              </button>
            ))}
          </div>
        </div>
      ))}
      <div className="strong">{t("claudeCode.selected")}</div>
      <ol className="sl-selected" data-testid="sl-selected">
        {config.show.map((id, i) => (
          <li key={id} data-field={id}>
            <span>{fieldById(runtime, id)?.name ?? id}</span>
            <button aria-label={t("claudeCode.moveUp")} data-testid={`sl-up-${id}`} disabled={i === 0} onClick={() => update({ ...config, show: moveField(config.show, i, -1) })}>
              ↑
            </button>
            <button
              aria-label={t("claudeCode.moveDown")}
              data-testid={`sl-down-${id}`}
              disabled={i === config.show.length - 1}
              onClick={() => update({ ...config, show: moveField(config.show, i, 1) })}
            >
              ↓
            </button>
          </li>
        ))}
      </ol>
      {runtime === "claude" && (
        <label className="row">
          <input type="checkbox" data-testid="sl-compact" checked={config.compact} onChange={(e) => update({ ...config, compact: e.target.checked })} />
          <span>{t("claudeCode.compact")}</span>
          <span className="muted small">{t("claudeCode.compactHint")}</span>
        </label>
      )}
      <div className="muted small">{t("claudeCode.preview")}</div>
      <pre className="sl-preview" data-testid="sl-preview">{preview(runtime, config)}</pre>
      {runtime === "codex" && <p className="muted small">{t("claudeCode.codexHint")}</p>}
      <div className="row">
        <button className="primary" data-testid="sl-save" onClick={() => void save()}>
          {t(runtime === "claude" ? "claudeCode.saveConfig" : "claudeCode.saveCodex")}
        </button>
        {runtime === "claude" && (
          <button data-testid="sl-install" onClick={() => void doInstall()}>
            {t(install?.installed ? "claudeCode.reinstall" : "claudeCode.install")}
          </button>
        )}
      </div>
    </div>
  );
}

function DiagnosisTab() {
  const { t } = useI18n();
  return (
    <div data-testid="diagnosis">
      <h2>{t("claudeCode.diagnosisTitle")}</h2>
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
  return (
    <div className="card" data-testid={`diag-${runtime}`}>
      <div className="row">
        <div className="strong">{title}</div>
        <button data-testid={`diag-start-${runtime}`} disabled={busy !== ""} onClick={() => void diagnose()}>
          {busy === "diagnose" ? t("claudeCode.diagnosing") : result ? t("claudeCode.rediagnose") : t("claudeCode.startDiagnosis")}
        </button>
      </div>
      {result && (
        <div data-testid={`diag-result-${runtime}`}>
          <div data-testid={`diag-state-${runtime}`}>
            {result.installed ? `✓ ${t("claudeCode.detected")}` : `✗ ${t("claudeCode.notDetected")}`}
          </div>
          {result.version && (
            <div>
              {t("claudeCode.version")}: {result.version}
            </div>
          )}
          {pathEntries(result.paths).length > 0 && (
            <div>
              <div className="muted small">{t("claudeCode.detectionInfo")}</div>
              <ul data-testid={`diag-paths-${runtime}`}>
                {pathEntries(result.paths).map(([k, v]) => (
                  <li key={k}>
                    <span className="muted">{k}: </span>
                    <code>{v}</code>
                    <button className="link icon-btn" title={t("claudeCode.copy")} aria-label={t("claudeCode.copy")} onClick={() => void copy(v)}>
                      {icons.copy()}
                    </button>
                  </li>
                ))}
              </ul>
            </div>
          )}
          {suggestions.length > 0 && (
            <div>
              <div className="muted small">{t("claudeCode.suggestions")}</div>
              <ul data-testid={`diag-suggestions-${runtime}`}>
                {suggestions.map((s, i) => (
                  <li key={i}>{s}</li>
                ))}
              </ul>
            </div>
          )}
          {issues.length > 0 && (
            <div>
              <div className="muted small">{t("claudeCode.issues")}</div>
              <ul data-testid={`diag-issues-${runtime}`}>
                {issues.map((s, i) => (
                  <li key={i}>{s}</li>
                ))}
              </ul>
            </div>
          )}
          {result.systemInfo && (
            <details>
              <summary>{t("claudeCode.systemInfo")}</summary>
              <table>
                <tbody>
                  {Object.entries(result.systemInfo).map(([k, v]) => (
                    <tr key={k}>
                      <td>{k}</td>
                      <td>{typeof v === "string" ? v : JSON.stringify(v)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </details>
          )}
          <div className="row">
            <button data-testid={`diag-copy-${runtime}`} onClick={() => void copy(JSON.stringify(result, null, 2))}>
              {t("claudeCode.copyReport")}
            </button>
            {suggestions.length > 0 && (
              <button data-testid={`diag-repair-${runtime}`} disabled={busy !== ""} onClick={() => void repair()}>
                {busy === "repair" ? t("claudeCode.repairing") : t("claudeCode.autoRepair")}
              </button>
            )}
          </div>
        </div>
      )}
    </div>
  );
}
