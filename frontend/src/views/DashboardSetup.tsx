// The four-step setup dialog of one agent (Claude Code or the Codex CLI):
// detect, configure, verify, guide; with a first choice between restoring
// the original configuration and reconfiguring when one is already managed.
import { useCallback, useEffect, useRef, useState } from "react";
import { api, type ClaudeEnvCheck, type VerifyResult } from "../api";
import { useI18n } from "../i18n/I18n";
import { errorText, useToast } from "../toast";
import { setupVerdict } from "../ui-logic/outcomes";
import { InstallProgressBox, copyText, type InstallProgress } from "./DashboardShared";
import { Badge, Button, ButtonGroup, Card, ConfirmDialog, Dialog, ErrorNotice, SwitchField, useErrorSentence } from "../ui";
import {
  UNSET_COMMAND,
  codexPreview,
  probeReasonText,
  sourceKind,
  withLatest,
  type AgentState,
  type ProbeResult,
} from "./dashboardLogic";

type Runtime = "claude" | "codex";
type Step = "choice" | "detect" | "configure" | "verify" | "guide";
const STEPS: Step[] = ["detect", "configure", "verify", "guide"];
// The file each agent's setup writes (and a restore rewrites).
const SETTINGS_FILE: Record<Runtime, string> = { claude: "~/.claude/settings.json", codex: "~/.codex/config.toml" };

interface Props {
  runtime: Runtime;
  endpoint: string;
  progress: InstallProgress | undefined;
  // Runs the install (or upgrade) through the dashboard; true on success.
  install: (runtime: Runtime) => Promise<boolean>;
  onClose: () => void;
}

const calls = {
  claude: {
    config: api.getClaudeCodeConfig,
    latest: api.getClaudeCodeLatestVersion,
    restore: api.restoreClaudeCodeConfig,
    apply: api.setClaudeCodeConfigWithOptions,
    verify: api.verifyClaudeCodeConfig,
    terminal: api.openTerminalWithClaude,
  },
  codex: {
    config: api.getCodexConfig,
    latest: api.getCodexLatestVersion,
    restore: api.restoreCodexConfig,
    apply: api.setCodexConfigWithOptions,
    verify: api.verifyCodexConfig,
    terminal: api.openTerminalWithCodex,
  },
};

export function SetupDialog({ runtime, endpoint, progress, install, onClose }: Props) {
  const { t, tb } = useI18n();
  const notify = useToast();
  const sentence = useErrorSentence();
  const group = runtime === "claude" ? "configModal" : "codexConfigModal";
  const c = calls[runtime];
  const [step, setStep] = useState<Step | null>(null);
  const [state, setState] = useState<AgentState>({});
  const [env, setEnv] = useState<ClaudeEnvCheck | null>(null);
  const [sync, setSync] = useState(false);
  const [synced, setSynced] = useState(false);
  const [busy, setBusy] = useState(false);
  // The failure of the dialog's last action, shown in the dialog.
  const [error, setError] = useState<unknown>(null);
  const [askRestore, setAskRestore] = useState(false);
  const [verify, setVerify] = useState<VerifyResult | null>(null);
  const [probe, setProbe] = useState<ProbeResult | null>(null);
  const [restartLine, setRestartLine] = useState<{ ok: true } | { ok: false; error: unknown } | null>(null);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const detect = useCallback(
    async (first: boolean) => {
      setError(null);
      try {
        const [envCheck, cfg] = await Promise.all([
          runtime === "claude" ? api.checkClaudeCodeEnv() : Promise.resolve(null),
          c.config(),
        ]);
        let s: AgentState = cfg ?? {};
        if (s.installed) {
          try {
            s = withLatest(s, await c.latest());
          } catch (e) {
            console.error("latest version check failed:", errorText(e));
          }
        }
        if (!alive.current) return;
        setEnv(envCheck);
        setState(s);
        setSync(!!s.ccSwitchAdded);
        if (first) setStep(s.installed && (s.configured || s.hasBackup) ? "choice" : "detect");
      } catch (e) {
        if (!alive.current) return;
        setError(e);
        if (first) setStep("detect");
      }
    },
    [runtime, c],
  );

  useEffect(() => {
    void detect(true);
  }, [detect]);

  const restore = async () => {
    setBusy(true);
    setError(null);
    try {
      await c.restore();
      notify("success", t("configModal.restored"));
      onClose();
    } catch (e) {
      setError(e);
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const runInstall = async () => {
    setBusy(true);
    const ok = await install(runtime);
    if (!alive.current) return;
    setBusy(false);
    if (ok) await detect(false);
  };

  const apply = async () => {
    setBusy(true);
    setError(null);
    try {
      const withSync = !!state.ccSwitchAvail && sync;
      await c.apply({ syncToCCSwitch: withSync });
      const cfg = await c.config();
      if (!alive.current) return;
      setState((s) => ({ ...s, ...(cfg ?? {}) }));
      setSynced(withSync);
      setStep("verify");
      void runVerify();
    } catch (e) {
      setError(e);
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const runVerify = async () => {
    setVerify(null);
    setProbe(null);
    try {
      const v = await c.verify();
      if (!alive.current) return;
      setVerify(v ?? {});
      if (v?.success) {
        const p = await api.checkManagedRuntimeConnectivity(runtime);
        if (alive.current) setProbe(p ?? {});
      }
    } catch (e) {
      if (alive.current) setError(e);
    }
  };

  const restartCCSwitch = async () => {
    try {
      await api.restartCCSwitchApp();
      setRestartLine({ ok: true });
    } catch (e) {
      setRestartLine({ ok: false, error: e });
    }
  };

  const openTerminal = () => {
    c.terminal().catch((e: unknown) => {
      setError(e);
      notify("error", sentence(e));
    });
  };

  const copy = (text: string) =>
    copyText(text).then(
      () => notify("success", t("dashboard.copied")),
      (e: unknown) => notify("error", sentence(e)),
    );

  const installing = progress?.phase === "running";

  const body = () => {
    switch (step) {
      case null:
        return <div className="muted" role="status">{t("configModal.detecting")}</div>;
      case "choice":
        return (
          <div className="setup-choice" data-testid="setup-choice">
            <div className="strong">{t(`${group}.alreadyConfigured`)}</div>
            {state.hasBackup ? (
              state.backupCreatedAt && (
                <div className="muted small" data-testid="setup-backup-time">
                  {t("configModal.backedUpAt")} {state.backupCreatedAt}
                </div>
              )
            ) : (
              <div className="muted small" data-testid="setup-no-backup">
                {t("configModal.noBackup")}
              </div>
            )}
            <ButtonGroup>
              <Button data-testid="setup-restore" disabled={!state.hasBackup} busy={busy} onClick={() => setAskRestore(true)}>
                {t("configModal.restore")}
              </Button>
              <Button variant="primary" data-testid="setup-reconfigure" onClick={() => setStep("detect")}>
                {t("configModal.reconfigure")}
              </Button>
            </ButtonGroup>
          </div>
        );
      case "detect":
        return (
          <div className="setup-detect" data-testid="setup-detect">
            {state.installed ? (
              <div className="check-line" data-testid="setup-installed">
                <Badge tone="success">✓</Badge>
                <span className="strong">{t(`${group}.installed`)}</span> <span className="mono">{state.currentVersion}</span>
              </div>
            ) : (
              <div className="check-block" data-testid="setup-not-installed">
                <div className="check-line">
                  <Badge tone="warning">!</Badge>
                  <span className="strong">{t(`${group}.notInstalled`)}</span>
                </div>
                <ButtonGroup>
                  <Button variant="primary" data-testid="setup-install" disabled={installing} busy={busy} onClick={() => void runInstall()}>
                    {t(`${group}.install`)}
                  </Button>
                </ButtonGroup>
              </div>
            )}
            {state.installed && state.updateAvailable && (
              <div className="check-line" data-testid="setup-update">
                <span>
                  {t("configModal.newerVersion")} <span className="mono">{state.latestVersion}</span>
                </span>
                <Button size="sm" data-testid="setup-upgrade" disabled={installing} busy={busy} onClick={() => void runInstall()}>
                  {t(`${group}.upgrade`)}
                </Button>
              </div>
            )}
            {progress && <InstallProgressBox progress={progress} onCopyError={(text) => void copy(text)} />}
            {runtime === "claude" && env && (
              <>
                {env.hasEnvConflict ? (
                  <Card tone="danger" className="tight-card" data-testid="setup-env-conflict">
                    <div className="strong">{t("configModal.envConflict")}</div>
                    {env.envBaseURL && <div className="small mono" data-user-content="">ANTHROPIC_BASE_URL={env.envBaseURL}</div>}
                    {env.envAPIKey && <div className="small mono" data-user-content="">ANTHROPIC_AUTH_TOKEN={env.envAPIKey}</div>}
                    <code className="code-block">{UNSET_COMMAND}</code>
                    <ButtonGroup>
                      <Button size="sm" data-testid="setup-copy-unset" onClick={() => void copy(UNSET_COMMAND)}>
                        {t("configModal.copyUnset")}
                      </Button>
                    </ButtonGroup>
                  </Card>
                ) : (
                  <div className="check-line">
                    <Badge tone="success">✓</Badge>
                    <span data-testid="setup-env-ok">{t("configModal.noEnvConflict")}</span>
                  </div>
                )}
                {(env.shellConflicts ?? []).length > 0 ? (
                  <div data-testid="setup-shell-conflicts">
                    <div className="small strong">{t("configModal.shellConflicts")}</div>
                    {(env.shellConflicts ?? []).map((s, i) => (
                      <div key={i} className="small mono" data-user-content="">
                        {s.file}: {s.line}
                      </div>
                    ))}
                  </div>
                ) : (
                  <div className="check-line">
                    <Badge tone="success">✓</Badge>
                    <span data-testid="setup-shell-ok">{t("configModal.noShellConflicts")}</span>
                  </div>
                )}
              </>
            )}
          </div>
        );
      case "configure":
        return (
          <div className="setup-configure" data-testid="setup-configure">
            {runtime === "claude" ? (
              <>
                <div>{t("configModal.writeHint")}</div>
                {(state.hasExistingConfig || state.hasBackup) && (
                  <div className="inline-notice" data-testid="setup-existing">
                    {state.hasBackup ? t("configModal.backupNotice") : t("configModal.existingNotice")}
                  </div>
                )}
                <div className="muted small mono">~/.claude/settings.json</div>
                <pre className="plain" data-testid="setup-preview">
                  {`{\n  "env": {\n    "ANTHROPIC_BASE_URL": "${endpoint}",\n    "ANTHROPIC_AUTH_TOKEN": "********"\n  }\n}`}
                </pre>
              </>
            ) : (
              <>
                <div className="inline-notice" data-testid="setup-current">
                  {state.configured
                    ? t("codexConfigModal.currentManaged")
                    : state.apiUrl
                      ? t("codexConfigModal.currentExisting")
                      : t("codexConfigModal.currentNone")}
                </div>
                <div className="muted small mono">~/.codex/config.toml</div>
                <pre className="plain" data-testid="setup-preview">
                  {codexPreview(state).join("\n")}
                </pre>
              </>
            )}
            {state.ccSwitchAvail && (
              <SwitchField label={t("configModal.syncCCSwitch")} testId="setup-sync" checked={sync} onChange={setSync} />
            )}
          </div>
        );
      case "verify": {
        const src = sourceKind(verify?.source);
        const reason = probeReasonText(probe);
        return (
          <div className="setup-verify" data-testid="setup-verify">
            {!verify ? (
              <div className="muted" role="status">{t("configModal.verifying")}</div>
            ) : (
              <>
                <div className="check-line">
                  <Badge tone={verify.success ? "success" : "warning"}>{verify.success ? "✓" : "!"}</Badge>
                  <span className="strong" data-testid="setup-verify-result">{verify.success ? t("configModal.verifySuccess") : t("configModal.verifyOverridden")}</span>
                </div>
                <div className="small" data-testid="setup-verify-source">
                  {t("configModal.source")}:{" "}
                  {src === "settings" ? (runtime === "claude" ? "settings.json" : "config.toml") : src === "env" ? t("configModal.sourceEnv") : "-"}
                </div>
                {runtime === "codex" && (verify.warnings ?? []).length > 0 && (
                  <div data-testid="setup-warnings">
                    <div className="small strong">{t("codexConfigModal.warnings")}</div>
                    <ul className="small">
                      {(verify.warnings ?? []).map((w, i) => (
                        <li key={i}>{tb(w)}</li>
                      ))}
                    </ul>
                  </div>
                )}
              </>
            )}
            {probe && (
              <Card tone={probe.success ? "notice" : "danger"} className="tight-card" data-testid="setup-probe">
                <div className="strong">{probe.success ? t("configModal.probePassed") : t("configModal.probeFailed")}</div>
                {reason && <div className="small">{t(reason.key, reason.params)}</div>}
                {(probe.latencyMs ?? 0) > 0 && <div className="small">{t("configModal.probeLatency", { latency: probe.latencyMs ?? 0 })}</div>}
                {probe.detail && <div className="small">{t("configModal.probeDetail", { detail: tb(probe.detail) })}</div>}
                <div className="muted small">{t("configModal.probeNote")}</div>
              </Card>
            )}
            {synced && (
              <div className="check-block" data-testid="setup-ccswitch">
                <div className="small">{t("configModal.ccSwitchOn")}</div>
                <ButtonGroup>
                  <Button size="sm" data-testid="setup-restart-ccswitch" onClick={() => void restartCCSwitch()}>
                    {t("configModal.restartCCSwitch")}
                  </Button>
                </ButtonGroup>
                {restartLine?.ok && (
                  <div className="small" data-testid="setup-restart-line">
                    {t("configModal.ccSwitchRestarted")}
                  </div>
                )}
                {restartLine && !restartLine.ok && (
                  <ErrorNotice error={restartLine.error} context={t("configModal.ccSwitchRestartFailed")} testId="setup-restart-line" />
                )}
              </div>
            )}
          </div>
        );
      }
      case "guide": {
        const verdict = setupVerdict(verify, probe);
        return (
          <div className="setup-guide" data-testid="setup-guide" data-verdict={verdict.ok ? "ok" : verdict.pending ? "pending" : verdict.failed}>
            {verdict.ok ? (
              <div className="check-line" data-testid="setup-all-set">
                <Badge tone="success">✓</Badge>
                <span className="strong">{t("configModal.allSet")}</span>
              </div>
            ) : (
              <Card tone="danger" className="tight-card" data-testid="setup-not-done">
                <div className="check-line">
                  <Badge tone="warning">!</Badge>
                  <span className="strong">{t("configModal.notAllSet")}</span>
                </div>
                <div className="small" data-testid="setup-not-done-why">
                  {verdict.pending
                    ? t("configModal.pendingVerify")
                    : verdict.failed === "verify"
                      ? t(`${group}.failedVerify`)
                      : t("configModal.failedConnectivity", { reason: probeReasonText(probe) ? t(probeReasonText(probe)!.key, probeReasonText(probe)!.params) : "" })}
                </div>
                <ButtonGroup>
                  <Button size="sm" data-testid="setup-verify-again" onClick={() => {
                    setStep("verify");
                    void runVerify();
                  }}>
                    {t("configModal.verifyAgain")}
                  </Button>
                </ButtonGroup>
              </Card>
            )}
            {(runtime === "claude"
              ? ["claude", t("configModal.guideExample"), "cd your-project && claude"]
              : ["codex", t("codexConfigModal.guideExample")]
            ).map((cmd) => (
              <code key={cmd} className="code-block" data-testid="setup-command">
                {cmd}
              </code>
            ))}
            <ButtonGroup>
              <Button variant="primary" data-testid="setup-terminal" onClick={openTerminal}>
                {t(`${group}.openTerminal`)}
              </Button>
            </ButtonGroup>
          </div>
        );
      }
    }
  };

  const index = step ? STEPS.indexOf(step) : -1;
  return (
    <Dialog
      open
      onClose={onClose}
      size="lg"
      testId={`setup-dialog-${runtime}`}
      closeTestId="setup-close"
      data={{ "data-step": step ?? "" }}
      title={t(`${group}.title`)}
      footer={
        <ButtonGroup align="end">
          {step !== "guide" && (
            <Button data-testid="setup-cancel" onClick={onClose}>
              {t("common.cancel")}
            </Button>
          )}
          {(step === "configure" || step === "verify") && (
            <Button data-testid="setup-back" disabled={busy} onClick={() => setStep(step === "configure" ? "detect" : "configure")}>
              {t("configModal.back")}
            </Button>
          )}
          {step === "detect" && (
            <Button variant="primary" data-testid="setup-next" disabled={!state.installed || busy} onClick={() => setStep("configure")}>
              {t("configModal.next")}
            </Button>
          )}
          {step === "configure" && (
            <Button variant="primary" data-testid="setup-apply" busy={busy} onClick={() => void apply()}>
              {t("configModal.apply")}
            </Button>
          )}
          {step === "verify" && (
            <Button variant="primary" data-testid="setup-next" onClick={() => setStep("guide")}>
              {t("configModal.next")}
            </Button>
          )}
          {step === "guide" && (
            <Button variant="primary" data-testid="setup-done" onClick={onClose}>
              {t("configModal.done")}
            </Button>
          )}
        </ButtonGroup>
      }
    >
      {index >= 0 && (
        <ol className="steps" aria-label={t(`${group}.title`)}>
          {STEPS.map((s, i) => (
            <li key={s} className={i === index ? "step step-current" : i < index ? "step step-done" : "step"} aria-current={i === index ? "step" : undefined}>
              <span className="step-num">{i < index ? "✓" : i + 1}</span>
              <span className="step-label">{t(`configModal.step_${s}`)}</span>
            </li>
          ))}
        </ol>
      )}
      {body()}
      {error !== null && <ErrorNotice error={error} testId="setup-error" />}
      <ConfirmDialog
        open={askRestore}
        testId="setup-restore-confirm"
        title={t("configModal.restore")}
        message={t("configModal.restoreConfirm", { name: runtime === "claude" ? "Claude Code" : "Codex CLI" })}
        subject={
          <>
            <code>{SETTINGS_FILE[runtime]}</code>
            {state.backupCreatedAt && (
              <div className="muted small">
                {t("configModal.backedUpAt")} {state.backupCreatedAt}
              </div>
            )}
          </>
        }
        confirmLabel={t("configModal.restore")}
        onCancel={() => setAskRestore(false)}
        onConfirm={() => {
          setAskRestore(false);
          void restore();
        }}
      />
    </Dialog>
  );
}
