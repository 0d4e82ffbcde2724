// The start view: service status, the next step, sign-in, campaign pop-ups,
// the agent card (install, upgrade, configure, reset) and usage statistics.
import { useCallback, useEffect, useRef, useState, type Ref } from "react";
import { api } from "../api";
import { on } from "../bridge";
import { useI18n } from "../i18n/I18n";
import { errorText, useToast } from "../toast";
import { dashboardStore, type DashboardSnapshots } from "../store/dashboardStore";
import { PopupDialog } from "./DashboardPopup";
import { InstallProgressBox, applyInstallProgress, copyText, startedProgress, type InstallProgress } from "./DashboardShared";
import { SetupDialog } from "./DashboardSetup";
import { SignInDialog } from "./DashboardSignIn";
import { UsageCard } from "./DashboardUsage";
import {
  SIGNED_OUT_SNAPSHOT,
  billingLine,
  configLineKey,
  connectivityWarning,
  dollars,
  nextStep,
  resultPopup,
  sessionSignedIn,
  setupTab,
  snapshotFromOverview,
  withLatest,
  type AgentState,
  type SubscriptionSnapshot,
} from "./dashboardLogic";
import { normalizePopup, sameMessage, type PopupMessage } from "./popupMessage";
import { Badge, Button, ButtonGroup, Card, ConfirmDialog, ErrorNotice, Page, TabPanel, Tabs, useErrorSentence } from "../ui";
import { overviewKey, subscriptionCache, type Overview } from "./subscriptionLogic";

export { applyInstallProgress, type InstallProgress } from "./DashboardShared";

type Runtime = "claude" | "codex";
const REFRESH_MS = 5000;
const PROGRESS_CLEAR_MS = 3000;

const loadFailed = (what: string, e: unknown) => console.error(`${what} failed:`, errorText(e));

export function DashboardView({ onNavigate }: { onNavigate: (view: string) => void }) {
  const { t, locale } = useI18n();
  const notify = useToast();
  const sentence = useErrorSentence();
  // A failed action's error, kept beside the card it came from until the
  // next action there: a reset per agent, the sign-out, the usage reset.
  const [failures, setFailures] = useState<Partial<Record<"claude" | "codex" | "logout" | "usage", { context: string; error: unknown }>>>({});
  const setFailure = useCallback((where: "claude" | "codex" | "logout" | "usage", failure: { context: string; error: unknown } | null) => {
    setFailures((cur) => {
      const next = { ...cur };
      if (failure) next[where] = failure;
      else delete next[where];
      return next;
    });
  }, []);
  const [snap, setSnap] = useState<DashboardSnapshots>(dashboardStore.get());
  const [installs, setInstalls] = useState<Record<string, InstallProgress>>({});
  const [busy, setBusy] = useState<Record<Runtime, boolean>>({ claude: false, codex: false });
  const [signIn, setSignIn] = useState(false);
  const [setup, setSetup] = useState<Runtime | null>(null);
  const [popup, setPopup] = useState<PopupMessage | null>(null);
  // The question on screen before a sign-out or a reset.
  const [ask, setAsk] = useState<{ kind: "logout" } | { kind: "usage" } | { kind: "reset"; runtime: Runtime } | null>(null);
  // A view switch held back while a pop-up is on screen (after sign-in).
  const [pendingView, setPendingView] = useState<string | null>(null);
  // The last message shown (on screen or closed): the same id and time are
  // not shown again.
  const lastPopup = useRef<PopupMessage | null>(null);
  const popupShown = useRef(false);
  const mounted = useRef(true);
  const agentCard = useRef<HTMLDivElement>(null);
  const localeRef = useRef(locale);
  localeRef.current = locale;

  const patch = useCallback((p: Partial<DashboardSnapshots>) => {
    const next = dashboardStore.update(p);
    if (mounted.current) setSnap(next);
  }, []);

  const showPopup = useCallback((raw: unknown): boolean => {
    const m = normalizePopup(raw);
    if (!m) return false;
    if (sameMessage(lastPopup.current, m)) return true;
    lastPopup.current = m;
    popupShown.current = true;
    if (mounted.current) setPopup(m);
    return true;
  }, []);

  const checkPopup = useCallback(async () => {
    if (!dashboardStore.get().status?.loggedIn) return;
    try {
      showPopup(await api.getPendingUserPopupMessage());
    } catch (e) {
      loadFailed("GetPendingUserPopupMessage", e);
    }
  }, [showPopup]);

  const rebuildSubscription = useCallback(
    async (force: boolean): Promise<SubscriptionSnapshot> => {
      patch({ subscription: { ...dashboardStore.get().subscription, loading: true } });
      let result: SubscriptionSnapshot;
      try {
        const info = await api.getSaaSSessionInfo();
        if (!sessionSignedIn(info)) {
          result = SIGNED_OUT_SNAPSHOT;
        } else {
          const key = overviewKey(info?.email ?? info?.user?.email, localeRef.current);
          let overview = force ? undefined : subscriptionCache.overview.get(key);
          if (!overview) {
            overview = ((await api.getUserProfile()) ?? {}) as Overview;
            subscriptionCache.overview.set(key, overview);
          }
          result = snapshotFromOverview(overview);
        }
      } catch (e) {
        loadFailed("subscription sync", e);
        result = { ...dashboardStore.get().subscription, loading: false };
      }
      patch({ subscription: result });
      return result;
    },
    [patch],
  );

  // GetStatus, the subscription snapshot when asked for or when the sign-in
  // state changed, then the pop-up check.
  const refreshStatus = useCallback(
    async (sync: boolean): Promise<SubscriptionSnapshot> => {
      const before = dashboardStore.get();
      let status;
      try {
        status = await api.getStatus();
      } catch (e) {
        loadFailed("GetStatus", e);
        return before.subscription;
      }
      patch({ status: status ?? {} });
      const signedIn = !!status?.loggedIn;
      if (!signedIn) {
        patch({ subscription: SIGNED_OUT_SNAPSHOT });
        return SIGNED_OUT_SNAPSHOT;
      }
      let snapshot = before.subscription;
      if (sync || before.status?.loggedIn !== signedIn || !before.subscription.loaded) {
        snapshot = await rebuildSubscription(sync);
      }
      await checkPopup();
      return snapshot;
    },
    [patch, rebuildSubscription, checkPopup],
  );

  const loadAgent = useCallback(
    async (runtime: Runtime) => {
      try {
        let s: AgentState = (await (runtime === "claude" ? api.getClaudeCodeConfig() : api.getCodexConfig())) ?? {};
        if (s.installed) {
          try {
            s = withLatest(s, await (runtime === "claude" ? api.getClaudeCodeLatestVersion() : api.getCodexLatestVersion()));
          } catch (e) {
            loadFailed("latest version", e);
          }
        }
        patch({ [runtime]: s });
      } catch (e) {
        loadFailed(runtime === "claude" ? "GetClaudeCodeConfig" : "GetCodexConfig", e);
      }
    },
    [patch],
  );

  const loadUsage = useCallback(async () => {
    try {
      patch({ usage: (await api.getUsageStats()) ?? {} });
    } catch (e) {
      loadFailed("GetUsageStats", e);
    }
  }, [patch]);

  const loadConnection = useCallback(async () => {
    try {
      const c = (await api.getServerConnectionInfo()) ?? {};
      patch({ connection: c });
      return c;
    } catch (e) {
      loadFailed("GetServerConnectionInfo", e);
      return null;
    }
  }, [patch]);

  useEffect(() => {
    mounted.current = true;
    void refreshStatus(true);
    void loadAgent("claude");
    void loadAgent("codex");
    void loadUsage();
    void loadConnection();
    const off = on("runtime-install-progress", (p) => setInstalls((cur) => applyInstallProgress(cur, p)));
    const timer = setInterval(() => {
      void refreshStatus(false);
      void loadUsage();
    }, REFRESH_MS);
    return () => {
      mounted.current = false;
      clearInterval(timer);
      off();
    };
  }, [refreshStatus, loadAgent, loadUsage, loadConnection]);

  const clearTimers = useRef<Record<string, ReturnType<typeof setTimeout>>>({});
  useEffect(() => {
    const timers = clearTimers.current;
    return () => Object.values(timers).forEach(clearTimeout);
  }, []);

  // Installs (or upgrades) one agent; true on success.
  const install = useCallback(
    async (runtime: Runtime): Promise<boolean> => {
      setBusy((b) => ({ ...b, [runtime]: true }));
      setFailure(runtime, null);
      clearTimeout(clearTimers.current[runtime]);
      setInstalls((cur) => ({ ...cur, [runtime]: startedProgress(runtime, t("dashboard.installing")) }));
      try {
        await (runtime === "claude" ? api.installClaudeCode() : api.installCodexCLI());
        setInstalls((cur) => ({ ...cur, [runtime]: { ...(cur[runtime] ?? startedProgress(runtime, "")), percentage: 100, phase: "success" } }));
        await loadAgent(runtime);
        clearTimers.current[runtime] = setTimeout(() => {
          setInstalls((cur) => {
            const next = { ...cur };
            if (next[runtime]?.phase === "success") delete next[runtime];
            return next;
          });
        }, PROGRESS_CLEAR_MS);
        return true;
      } catch (e) {
        const message = errorText(e);
        setInstalls((cur) => ({ ...cur, [runtime]: { ...(cur[runtime] ?? startedProgress(runtime, "")), phase: "error", error: message } }));
        return false;
      } finally {
        setBusy((b) => ({ ...b, [runtime]: false }));
      }
    },
    [loadAgent, setFailure, t],
  );

  const resetConfig = async (runtime: Runtime) => {
    setBusy((b) => ({ ...b, [runtime]: true }));
    setInstalls((cur) => {
      if (cur[runtime]?.phase !== "error") return cur;
      const next = { ...cur };
      delete next[runtime];
      return next;
    });
    setFailure(runtime, null);
    try {
      await (runtime === "claude" ? api.resetClaudeCodeConfig() : api.resetCodexConfig());
      notify("success", t("dashboard.resetDone"));
    } catch (e) {
      notify("error", sentence(e, t("dashboard.resetFailed")));
      setFailure(runtime, { context: t("dashboard.resetFailed"), error: e });
    } finally {
      setBusy((b) => ({ ...b, [runtime]: false }));
      await loadAgent(runtime);
    }
  };

  const copy = (text: string) =>
    copyText(text).then(
      () => notify("success", t("dashboard.copied")),
      (e: unknown) => notify("error", sentence(e)),
    );

  const openSignIn = async () => {
    const c = await loadConnection();
    const warning = connectivityWarning(c);
    if (warning) {
      notify(
        "warning",
        warning.detail
          ? t(warning.key, { serverURL: warning.serverURL, detail: t(warning.detail.key, warning.detail.params) })
          : t(warning.key, { serverURL: warning.serverURL }),
      );
    }
    setSignIn(true);
  };

  const signedInNow = async (result: unknown) => {
    subscriptionCache.overview.clear();
    const snapshot = await refreshStatus(true);
    const carried = resultPopup(result);
    if (!carried || !showPopup(carried)) await checkPopup();
    if (snapshot.signedIn && snapshot.loaded && !snapshot.hasBillableAccess) {
      if (mounted.current && popupShown.current) setPendingView("subscription");
      else onNavigate("subscription");
    }
  };

  const logout = async () => {
    setFailure("logout", null);
    try {
      await api.logoutSaaS();
      subscriptionCache.overview.clear();
      lastPopup.current = null;
      popupShown.current = false;
      setPopup(null);
      await refreshStatus(true);
      notify("success", t("dashboard.logoutSuccess"));
    } catch (e) {
      notify("error", sentence(e, t("dashboard.logoutFailed")));
      setFailure("logout", { context: t("dashboard.logoutFailed"), error: e });
    }
  };

  const resetUsage = async () => {
    setFailure("usage", null);
    try {
      await api.resetUsageStats();
    } catch (e) {
      notify("error", sentence(e));
      setFailure("usage", { context: t("dashboard.usage.resetFailed"), error: e });
    }
    await loadUsage();
  };

  const selectTab = (tab: Runtime) => patch({ tab });

  const signedIn = !!snap.status?.loggedIn;
  const sub = snap.subscription;
  const claudeConfigured = !!snap.claude?.configured;
  const codexConfigured = !!snap.codex?.configured;
  const step = snap.status ? nextStep(signedIn, sub, claudeConfigured, codexConfigured) : null;
  const bl = billingLine(sub);

  // The next step's one-click setup: the agent still to configure, its
  // card in view and its setup dialog open.
  const openSetup = () => {
    const runtime = setupTab(claudeConfigured);
    selectTab(runtime);
    agentCard.current?.scrollIntoView?.({ behavior: "smooth", block: "nearest" });
    if (!busy[runtime]) setSetup(runtime);
  };

  const email = snap.status?.saasEmail ?? "";
  const agentName = (r: Runtime) => (r === "claude" ? "Claude Code" : "Codex");

  return (
    <Page view="dashboard" title={t("dashboard.title")} subtitle={t("dashboard.subtitle")}>
      {(step || (signedIn && sub.loaded)) && (
        <Card tone="notice" className="next-step" data-testid="next-step">
          {step && (
            <div className="next-step-line">
              <span className="next-step-text" data-testid="next-step-text">
                {t(`dashboard.next.${step}`)}
              </span>
              <Button
                variant="primary"
                data-testid="next-step-action"
                onClick={() => {
                  if (step === "signIn") void openSignIn();
                  else if (step === "subscribe") onNavigate("subscription");
                  else openSetup();
                }}
              >
                {t(`dashboard.next.${step}Action`)}
              </Button>
            </div>
          )}
          {signedIn && sub.loaded && (
            <div className="next-step-line billing-line" data-testid="billing-line">
              <span className="billing-figures">
                <span className="strong" data-testid="billing-plan">
                  {bl.kind === "plan" ? bl.name : t(bl.kind === "payg" ? "dashboard.payAsYouGo" : bl.kind === "benefits" ? "dashboard.benefitPacks" : "dashboard.notSubscribed")}
                </span>
                <span>
                  {t("dashboard.balance")} <span className="strong" data-testid="billing-balance">{dollars(sub.balance)}</span>
                </span>
                {sub.benefitBalance > 0 && (
                  <span>
                    {t("dashboard.benefitBalance")} <span className="strong" data-testid="billing-benefit">{dollars(sub.benefitBalance)}</span>
                  </span>
                )}
              </span>
              <Button size="sm" data-testid="manage-billing" onClick={() => onNavigate("subscription")}>
                {t("dashboard.manageBilling")}
              </Button>
            </div>
          )}
        </Card>
      )}

      <div className="dash-grid">
        <Card
          data-testid="login-card"
          title={t("dashboard.loginStatus")}
          actions={
            <Badge tone={signedIn ? "success" : "neutral"} data-testid="login-state">
              {snap.status ? t(signedIn ? "dashboard.loggedIn" : "dashboard.notLoggedIn") : "…"}
            </Badge>
          }
        >
          {signedIn && email && (
            <div className="login-email" data-testid="login-email">
              {email}
            </div>
          )}
          <ButtonGroup>
            {signedIn ? (
              <>
                <Button data-testid="manage-subscription" onClick={() => onNavigate("subscription")}>
                  {t("dashboard.manageSubscription")} →
                </Button>
                <Button variant="quiet" data-testid="logout" onClick={() => setAsk({ kind: "logout" })}>
                  {t("dashboard.logout")}
                </Button>
              </>
            ) : (
              <Button variant="primary" data-testid="login-now" onClick={() => void openSignIn()}>
                {t("dashboard.loginNow")}
              </Button>
            )}
          </ButtonGroup>
          {failures.logout && (
            <ErrorNotice error={failures.logout.error} context={failures.logout.context} testId="logout-error" onDismiss={() => setFailure("logout", null)} />
          )}
        </Card>

        <AgentCard
          ref={agentCard}
          tab={snap.tab}
          onTab={selectTab}
          states={{ claude: snap.claude, codex: snap.codex }}
          installs={installs}
          busy={busy}
          signedIn={signedIn}
          noCredit={signedIn && sub.loaded && !sub.hasBillableAccess}
          onInstall={(r) => void install(r)}
          onConfigure={(r) => setSetup(r)}
          onReset={(r) => setAsk({ kind: "reset", runtime: r })}
          onCopyError={(text) => void copy(text)}
          onSubscribe={() => onNavigate("subscription")}
          failures={failures}
          onDismissFailure={(r) => setFailure(r, null)}
        />
      </div>

      <UsageCard
        usage={snap.usage}
        onReset={() => setAsk({ kind: "usage" })}
        failure={failures.usage && <ErrorNotice error={failures.usage.error} context={failures.usage.context} testId="usage-error" onDismiss={() => setFailure("usage", null)} />}
      />

      <ConfirmDialog
        open={ask?.kind === "logout"}
        title={t("dashboard.logout")}
        message={t("dashboard.logoutConfirm")}
        subject={email || undefined}
        confirmLabel={t("dashboard.logout")}
        onCancel={() => setAsk(null)}
        onConfirm={() => {
          setAsk(null);
          void logout();
        }}
      />
      <ConfirmDialog
        open={ask?.kind === "reset"}
        title={t("dashboard.resetConfig")}
        message={t("dashboard.resetConfirm", { name: ask?.kind === "reset" ? agentName(ask.runtime) : "" })}
        subject={<code>{ask?.kind === "reset" && ask.runtime === "codex" ? "~/.codex/config.toml" : "~/.claude/settings.json"}</code>}
        confirmLabel={t("dashboard.resetConfig")}
        onCancel={() => setAsk(null)}
        onConfirm={() => {
          const r = ask?.kind === "reset" ? ask.runtime : null;
          setAsk(null);
          if (r) void resetConfig(r);
        }}
      />
      <ConfirmDialog
        open={ask?.kind === "usage"}
        title={t("dashboard.usage.reset")}
        message={t("dashboard.usage.resetConfirm")}
        subject={<code>~/.veltrix/stats.json</code>}
        confirmLabel={t("dashboard.usage.reset")}
        onCancel={() => setAsk(null)}
        onConfirm={() => {
          setAsk(null);
          void resetUsage();
        }}
      />

      <SignInDialog open={signIn} connection={snap.connection} onClose={() => setSignIn(false)} onSignedIn={(r) => void signedInNow(r)} />
      {setup && (
        <SetupDialog
          runtime={setup}
          endpoint={snap.connection?.serverURL ?? snap.status?.saasServerUrl ?? ""}
          progress={installs[setup]}
          install={install}
          onClose={() => {
            const r = setup;
            setSetup(null);
            void loadAgent(r);
          }}
        />
      )}
      {popup && (
        <PopupDialog
          key={`${popup.id}:${popup.updated_at}`}
          message={popup}
          onDone={() => {
            popupShown.current = false;
            setPopup(null);
            if (pendingView) {
              setPendingView(null);
              onNavigate(pendingView);
            }
          }}
        />
      )}
    </Page>
  );
}

interface AgentCardProps {
  ref: Ref<HTMLDivElement>;
  tab: Runtime;
  onTab: (tab: Runtime) => void;
  states: Record<Runtime, AgentState | null>;
  installs: Record<string, InstallProgress>;
  busy: Record<Runtime, boolean>;
  signedIn: boolean;
  noCredit: boolean;
  onInstall: (runtime: Runtime) => void;
  onConfigure: (runtime: Runtime) => void;
  onReset: (runtime: Runtime) => void;
  onCopyError: (text: string) => void;
  onSubscribe: () => void;
  failures: Partial<Record<Runtime, { context: string; error: unknown }>>;
  onDismissFailure: (runtime: Runtime) => void;
}

function AgentCard(props: AgentCardProps) {
  const { t } = useI18n();
  const { tab, states, installs, busy, signedIn } = props;
  const s = states[tab];
  const progress = installs[tab];
  const isBusy = busy[tab];
  const locked = isBusy || !signedIn;
  const configured = !!s?.configured;
  return (
    <Card data-testid="agent-card" ref={props.ref} title={t("dashboard.cliTools")} description={t("dashboard.cliToolsHint")} className="agent-card">
      <Tabs
        look="pill"
        label={t("dashboard.cliTools")}
        value={tab}
        onValueChange={props.onTab}
        items={[
          { value: "claude", label: "Claude Code", testId: "agent-tab-claude" },
          { value: "codex", label: "Codex", testId: "agent-tab-codex" },
        ]}
      >
        <TabPanel value={tab}>
          {!s ? (
            <div className="muted" data-testid="agent-detecting">
              {t(tab === "claude" ? "dashboard.detectingClaude" : "dashboard.detectingCodex")}
            </div>
          ) : (
            <div className="agent-state" data-testid="agent-state" data-runtime={tab}>
              {s.installed ? (
                <>
                  <div className="agent-facts">
                    <span className="muted">{t("dashboard.version")}</span>
                    <span className="strong mono" data-testid="agent-version">
                      {s.currentVersion || "-"}
                    </span>
                    {s.updateAvailable && (
                      <Badge tone="accent" data-testid="agent-update">
                        {t("dashboard.updateAvailable")} {s.latestVersion}
                      </Badge>
                    )}
                  </div>
                  <div className="agent-config-line" data-testid="agent-config-line">
                    <Badge tone={configured ? "success" : s.apiUrl ? "warning" : "neutral"}>{t(configLineKey(tab, s))}</Badge>
                  </div>
                </>
              ) : (
                <div className="agent-facts">
                  <Badge tone="warning" data-testid="agent-not-installed">
                    {t("dashboard.notInstalled")}
                  </Badge>
                </div>
              )}
              <ButtonGroup>
                <Button variant="primary" data-testid="agent-configure" disabled={locked} onClick={() => props.onConfigure(tab)}>
                  {s.installed && (s.configured || s.hasBackup) ? t("dashboard.configureRestore") : t("dashboard.configure")}
                </Button>
                {!s.installed && (
                  <Button data-testid="agent-install" disabled={locked} busy={isBusy} onClick={() => props.onInstall(tab)}>
                    {t("dashboard.install")}
                  </Button>
                )}
                {s.installed && s.updateAvailable && (
                  <Button data-testid="agent-upgrade" disabled={locked} busy={isBusy} onClick={() => props.onInstall(tab)}>
                    {t("dashboard.upgrade")}
                  </Button>
                )}
                {s.installed && (
                  <Button
                    variant="quiet"
                    data-testid="agent-reset"
                    disabled={isBusy || (tab === "codex" && !s.apiUrl)}
                    onClick={() => props.onReset(tab)}
                  >
                    {t("dashboard.resetConfig")}
                  </Button>
                )}
              </ButtonGroup>
              {s.installed && (
                <div className="muted small" data-testid="agent-hint">
                  {t(tab === "claude" ? "dashboard.restartHint" : "dashboard.codexHint")}
                </div>
              )}
            </div>
          )}
          {progress && <InstallProgressBox progress={progress} onCopyError={props.onCopyError} />}
          {props.failures[tab] && (
            <ErrorNotice
              error={props.failures[tab]!.error}
              context={props.failures[tab]!.context}
              testId="agent-error"
              onDismiss={() => props.onDismissFailure(tab)}
            />
          )}
          {props.noCredit && (
            <div className="inline-notice" data-testid="agent-no-credit">
              <span>{t("dashboard.noCredit")}</span>
              <Button size="sm" data-testid="agent-subscribe" onClick={props.onSubscribe}>
                {t("dashboard.goSubscription")}
              </Button>
            </div>
          )}
        </TabPanel>
      </Tabs>
    </Card>
  );
}
