// The dashboard's rules as plain functions: the subscription snapshot, the
// next step and billing line, e-mail validation, the reason texts of the
// server and agent connectivity checks, the sign-in result, the size, speed,
// token and duration formats, and the 7-day request history.
import { isPaidPlan, type Overview, type Plan } from "./subscriptionLogic";
import { isNewerVersion } from "../ui-logic/version";

const num = (v: unknown): number => {
  const n = typeof v === "number" ? v : Number(v);
  return Number.isFinite(n) ? n : 0;
};

// ---- service status and subscription snapshot ----

export interface ServiceStatus {
  mode?: string;
  loggedIn?: boolean;
  authSource?: string;
  saasEmail?: string;
  saasServerUrl?: string;
}

export interface SubscriptionSnapshot {
  loaded: boolean;
  loading: boolean;
  signedIn: boolean;
  plan: Plan | null;
  balance: number;
  benefitBalance: number;
  hasPaidPlan: boolean;
  hasBillableAccess: boolean;
}

export const EMPTY_SNAPSHOT: SubscriptionSnapshot = {
  loaded: false,
  loading: false,
  signedIn: false,
  plan: null,
  balance: 0,
  benefitBalance: 0,
  hasPaidPlan: false,
  hasBillableAccess: false,
};

export const SIGNED_OUT_SNAPSHOT: SubscriptionSnapshot = { ...EMPTY_SNAPSHOT, loaded: true };

// The snapshot an overview gives; one without `profile.user` is signed out.
export function snapshotFromOverview(overview: Overview | null | undefined): SubscriptionSnapshot {
  if (!overview?.profile?.user) return SIGNED_OUT_SNAPSHOT;
  const plan = overview.profile.plan ?? null;
  const billing = overview.billing ?? {};
  const balance = num(billing.balance);
  const benefitBalance =
    billing.benefitBalance !== undefined && billing.benefitBalance !== null
      ? num(billing.benefitBalance)
      : num(billing.benefits?.totalRemaining);
  const hasPaidPlan = isPaidPlan(plan);
  return {
    loaded: true,
    loading: false,
    signedIn: true,
    plan,
    balance,
    benefitBalance,
    hasPaidPlan,
    hasBillableAccess: hasPaidPlan || balance > 0 || benefitBalance > 0,
  };
}

// Whether the session-info answer says signed in.
export function sessionSignedIn(info: { loggedIn?: boolean; isLoggedIn?: boolean } | null | undefined): boolean {
  return !!info && (info.loggedIn === true || info.isLoggedIn === true);
}

// ---- next step and billing line ----

export type NextStep = "signIn" | "subscribe" | "setup" | null;

export function nextStep(
  signedIn: boolean,
  snapshot: SubscriptionSnapshot,
  claudeConfigured: boolean,
  codexConfigured: boolean,
): NextStep {
  if (!signedIn) return "signIn";
  if (!snapshot.loaded) return null;
  if (!snapshot.hasBillableAccess) return "subscribe";
  if (!claudeConfigured || !codexConfigured) return "setup";
  return null;
}

// The tab "Open One-Click Setup" selects.
export const setupTab = (claudeConfigured: boolean): "claude" | "codex" => (claudeConfigured ? "codex" : "claude");

export type BillingLine = { kind: "plan"; name: string } | { kind: "payg" } | { kind: "benefits" } | { kind: "none" };

export function billingLine(snapshot: SubscriptionSnapshot): BillingLine {
  if (snapshot.hasPaidPlan) return { kind: "plan", name: snapshot.plan?.name ?? "" };
  if (snapshot.balance > 0) return { kind: "payg" };
  if (snapshot.benefitBalance > 0) return { kind: "benefits" };
  return { kind: "none" };
}

export const dollars = (amount: number): string => `$${num(amount).toFixed(2)}`;

// ---- sign-in ----

// text "@" text "." text, without white space or a second "@".
export function isValidEmail(address: string): boolean {
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(address);
}

export type EmailCheck = "empty" | "invalid" | "ok";

export function checkEmail(address: string): EmailCheck {
  const a = address.trim();
  if (a === "") return "empty";
  return isValidEmail(a) ? "ok" : "invalid";
}

// A text key (and parameters) of the i18n dictionaries.
export interface Text {
  key: string;
  params?: Record<string, string | number>;
}

export interface ServerConnection {
  serverURL?: string;
  connected?: boolean;
  reason?: string;
  detail?: string;
  httpStatus?: number;
  checkedEndpoint?: string;
  saasURL?: string;
}

const SERVER_REASONS = new Set([
  "missing_server_url",
  "timeout",
  "dns_error",
  "connection_refused",
  "tls_error",
  "unexpected_status",
  "network_error",
  "invalid_request",
  "connection_failed",
]);

// The text of a server connection failure's reason; null when the reason has
// none.
export function serverReasonText(reason: string | undefined, httpStatus?: number): Text | null {
  if (!reason || !SERVER_REASONS.has(reason)) return null;
  if (reason === "unexpected_status") return { key: "dashboard.reason.unexpected_status", params: { status: httpStatus ? String(httpStatus) : "?" } };
  return { key: `dashboard.reason.${reason}` };
}

// The warning toast's text when the server did not answer; null when
// connected.
export function connectivityWarning(info: ServerConnection | null | undefined): { key: string; serverURL: string; detail: Text | null } | null {
  if (!info || info.connected) return null;
  const detail = serverReasonText(info.reason, info.httpStatus);
  return {
    key: detail ? "dashboard.connectWarning" : "dashboard.connectWarningNoDetail",
    serverURL: info.serverURL ?? "",
    detail,
  };
}

// Whether a sign-in error says the server could not be reached (the
// program's Chinese text or the account service's own English one).
export function isServerUnreachable(message: string): boolean {
  return message.includes("无法连接到服务端") || message.toLowerCase().includes("unable to connect to the server");
}

type Loose = Record<string, unknown>;
const obj = (v: unknown): Loose | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Loose) : null);

export function loginSucceeded(result: unknown): boolean {
  const r = obj(result);
  return !!r && (r.success === true || r.Success === true || r.authenticated === true);
}

// The failure text of a sign-in result; "" when it carries none.
export function loginError(result: unknown): string {
  const r = obj(result);
  if (!r) return "";
  for (const k of ["error", "Error", "message"]) {
    const v = r[k];
    if (typeof v === "string" && v !== "") return v;
  }
  return "";
}

// The pop-up message a sign-in result carries, if any.
export function resultPopup(result: unknown): unknown {
  const r = obj(result);
  if (!r) return undefined;
  return (
    obj(r.attributes)?.popup_message ?? obj(r.Attributes)?.popup_message ?? r.popup_message ?? r.popupMessage ?? undefined
  );
}

// The session id of InitiateEmailCodeAuth's answer.
export function sessionIdOf(reply: unknown): string {
  const r = obj(reply);
  const v = r?.sessionId ?? r?.session_id ?? r?.SessionID;
  return typeof v === "string" ? v : "";
}

// ---- agent connectivity check ----

export interface ProbeResult {
  success?: boolean;
  reachable?: boolean;
  authenticated?: boolean;
  runtime?: string;
  checkedUrl?: string;
  httpStatus?: number;
  latencyMs?: number;
  reason?: string;
  detail?: string;
  nonBilling?: boolean;
}

const PROBE_REASONS = new Set([
  "config_error",
  "timeout",
  "dns_error",
  "connection_refused",
  "tls_error",
  "unauthorized",
  "unexpected_status",
  "invalid_request",
]);

export function probeReasonText(probe: ProbeResult | null | undefined): Text | null {
  if (!probe || probe.success) return null;
  const reason = probe.reason ?? "";
  if (reason === "unexpected_status") {
    return { key: "configModal.probe.unexpected_status", params: { status: probe.httpStatus ? String(probe.httpStatus) : "?" } };
  }
  if (PROBE_REASONS.has(reason)) return { key: `configModal.probe.${reason}` };
  return { key: "configModal.probe.network_error" };
}

// ---- formats ----

const UNITS = ["B", "KB", "MB", "GB", "TB"];

// A size in powers of 1024: no decimals for plain bytes and from 100 up, one
// from 10 up, else two.
export function formatSize(bytes: unknown): string {
  let v = Math.max(0, num(bytes));
  let i = 0;
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  const digits = i === 0 || v >= 100 ? 0 : v >= 10 ? 1 : 2;
  return `${v.toFixed(digits)} ${UNITS[i]}`;
}

export const formatSpeed = (bytesPerSecond: unknown): string => `${formatSize(bytesPerSecond)}/s`;

export const formatTransfer = (downloaded: unknown, total: unknown): string => `${formatSize(downloaded)} / ${formatSize(total)}`;

// Token counts: 1,000 and more as K, 1,000,000 and more as M, one decimal.
export function formatCount(n: unknown): string {
  const v = num(n);
  if (Math.abs(v) >= 1_000_000) return `${(v / 1_000_000).toFixed(1)}M`;
  if (Math.abs(v) >= 1_000) return `${(v / 1_000).toFixed(1)}K`;
  return String(v);
}

// Milliseconds as seconds with one decimal, "-" for 0.
export function formatDuration(ms: unknown): string {
  const v = num(ms);
  if (v === 0) return "-";
  return `${(v / 1000).toFixed(1)}s`;
}

// ---- usage statistics ----

export interface PeriodStats {
  totalRequests?: number;
  successRequests?: number;
  failedRequests?: number;
  totalInput?: number;
  totalOutput?: number;
  avgDuration?: number;
}

export interface DayStats {
  date?: string;
  stats?: PeriodStats | null;
}

export interface UsageStats {
  today?: PeriodStats | null;
  week?: PeriodStats | null;
  month?: PeriodStats | null;
  total?: PeriodStats | null;
  history?: DayStats[] | null;
}

export const USAGE_PERIODS = ["today", "week", "month", "total"] as const;
export type UsagePeriod = (typeof USAGE_PERIODS)[number];

// The last 7 days that have a date, in ascending date order.
export function lastSevenDays(history: DayStats[] | null | undefined): DayStats[] {
  const dated = (history ?? []).filter((d) => typeof d?.date === "string" && d.date !== "");
  dated.sort((a, b) => (a.date! < b.date! ? -1 : a.date! > b.date! ? 1 : 0));
  return dated.slice(-7);
}

export interface Bar {
  date: string;
  total: number;
  success: number;
  failed: number;
  // Percent of the chart's height (at least 4).
  height: number;
  // Percent of the bar that succeeded.
  successShare: number;
}

export function chartBars(days: DayStats[]): Bar[] {
  const max = Math.max(0, ...days.map((d) => num(d.stats?.totalRequests)));
  return days.map((d) => {
    const total = num(d.stats?.totalRequests);
    const success = num(d.stats?.successRequests);
    const failed = num(d.stats?.failedRequests);
    const height = Math.max(4, max > 0 ? (total / max) * 100 : 0);
    const parts = success + failed;
    return { date: d.date ?? "", total, success, failed, height, successShare: parts > 0 ? (success / parts) * 100 : 100 };
  });
}

// ---- agent states ----

export interface AgentState {
  configured?: boolean;
  apiUrl?: string;
  configPath?: string;
  ccSwitchAvail?: boolean;
  ccSwitchAdded?: boolean;
  installed?: boolean;
  currentVersion?: string;
  latestVersion?: string;
  updateAvailable?: boolean;
  hasExistingConfig?: boolean;
  hasBackup?: boolean;
  backupCreatedAt?: string;
  backupOriginalExists?: boolean;
  model?: string;
  modelProvider?: string;
  targetApiUrl?: string;
}

// The latest version merged into a state: an update only when it is newer
// than the installed one (the page's one version order).
export function withLatest(state: AgentState, latest: unknown): AgentState {
  const v = typeof latest === "string" ? latest.trim() : "";
  if (!v) return state;
  return { ...state, latestVersion: v, updateAvailable: isNewerVersion(v, state.currentVersion) };
}

// The configuration line of the agent card (a text key).
export function configLineKey(runtime: "claude" | "codex", state: AgentState): string {
  if (state.configured) return "dashboard.configuredByUs";
  if (state.apiUrl) return "dashboard.existingApiUrl";
  return runtime === "codex" ? "dashboard.codexNotConfigured" : "dashboard.proxyNotConfigured";
}

// The three lines of the Codex configuration preview.
export function codexPreview(state: AgentState): string[] {
  return [
    `model = "${state.model || "gpt-5-codex"}"`,
    `model_provider = "veltrix"`,
    `base_url = "${state.targetApiUrl || state.apiUrl || ""}"`,
  ];
}

export const UNSET_COMMAND = "unset ANTHROPIC_BASE_URL ANTHROPIC_AUTH_TOKEN ANTHROPIC_API_KEY";

// The verification's source: the settings file, the environment, or none.
export function sourceKind(source: string | undefined): "settings" | "env" | "none" {
  if (source === "settings" || source === "config") return "settings";
  if (source === "env") return "env";
  return "none";
}
