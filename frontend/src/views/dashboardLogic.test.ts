import { describe, expect, it } from "vitest";
import {
  SIGNED_OUT_SNAPSHOT,
  billingLine,
  chartBars,
  checkEmail,
  codexPreview,
  configLineKey,
  connectivityWarning,
  formatCount,
  formatDuration,
  formatSize,
  formatSpeed,
  formatTransfer,
  isServerUnreachable,
  lastSevenDays,
  loginError,
  loginSucceeded,
  nextStep,
  probeReasonText,
  resultPopup,
  serverReasonText,
  sessionIdOf,
  setupTab,
  snapshotFromOverview,
  sourceKind,
  withLatest,
} from "./dashboardLogic";
import type { Overview } from "./subscriptionLogic";

const user = { email: "a@b.co" };

describe("subscription snapshot", () => {
  const cases: Array<[string, Overview | null, Partial<ReturnType<typeof snapshotFromOverview>>]> = [
    ["no overview", null, { signedIn: false, loaded: true, hasBillableAccess: false }],
    ["overview without profile.user", { profile: { plan: { id: "p", type: "monthly" } }, billing: { balance: 9 } }, { signedIn: false }],
    ["monthly plan", { profile: { user, plan: { id: "m", type: "monthly", name: "Pro" } } }, { hasPaidPlan: true, hasBillableAccess: true }],
    ["priced plan", { profile: { user, plan: { id: "x", type: "custom", price_monthly: 5 } } }, { hasPaidPlan: true }],
    ["free plan, nothing else", { profile: { user, plan: { id: "f", type: "free", price_monthly: 0 } } }, { hasPaidPlan: false, hasBillableAccess: false }],
    ["balance only", { profile: { user }, billing: { balance: 0.5 } }, { balance: 0.5, hasBillableAccess: true }],
    ["benefit balance", { profile: { user }, billing: { benefitBalance: 2 } }, { benefitBalance: 2, hasBillableAccess: true }],
    [
      "benefits total when no benefit balance",
      { profile: { user }, billing: { benefits: { totalRemaining: 3 } } },
      { benefitBalance: 3, hasBillableAccess: true },
    ],
    [
      "benefit balance wins over the total",
      { profile: { user }, billing: { benefitBalance: 0, benefits: { totalRemaining: 3 } } },
      { benefitBalance: 0, hasBillableAccess: false },
    ],
    ["no billing", { profile: { user } }, { balance: 0, benefitBalance: 0, hasBillableAccess: false, signedIn: true }],
  ];
  it.each(cases)("%s", (_name, overview, want) => {
    expect(snapshotFromOverview(overview)).toMatchObject({ loaded: true, loading: false, ...want });
  });
});

describe("next step and billing line", () => {
  const paid = snapshotFromOverview({ profile: { user, plan: { id: "m", type: "monthly", name: "Pro" } }, billing: { balance: 1 } });
  const none = snapshotFromOverview({ profile: { user } });
  const loading = { ...none, loaded: false };
  it.each([
    ["signed out", false, SIGNED_OUT_SNAPSHOT, false, false, "signIn"],
    ["signed out even when configured", false, SIGNED_OUT_SNAPSHOT, true, true, "signIn"],
    ["not loaded yet", true, loading, false, false, null],
    ["no billable access", true, none, true, true, "subscribe"],
    ["billing ready, nothing configured", true, paid, false, false, "setup"],
    ["billing ready, one configured", true, paid, true, false, "setup"],
    ["all done", true, paid, true, true, null],
  ] as const)("%s", (_n, signedIn, snap, claude, codex, want) => {
    expect(nextStep(signedIn, snap, claude, codex)).toBe(want);
  });

  it("selects Codex when Claude Code is configured", () => {
    expect([setupTab(true), setupTab(false)]).toEqual(["codex", "claude"]);
  });

  it.each([
    ["paid plan", paid, { kind: "plan", name: "Pro" }],
    ["balance", snapshotFromOverview({ profile: { user }, billing: { balance: 2 } }), { kind: "payg" }],
    ["benefits", snapshotFromOverview({ profile: { user }, billing: { benefits: { totalRemaining: 1 } } }), { kind: "benefits" }],
    ["nothing", none, { kind: "none" }],
  ] as const)("billing line: %s", (_n, snap, want) => {
    expect(billingLine(snap)).toEqual(want);
  });
});

describe("e-mail validation", () => {
  it.each([
    ["", "empty"],
    ["   ", "empty"],
    ["user@example.com", "ok"],
    ["  user@example.com  ", "ok"],
    ["a.b@c.d.e", "ok"],
    ["user@example", "invalid"],
    ["user example@x.com", "invalid"],
    ["a@b@c.com", "invalid"],
    ["@example.com", "invalid"],
    ["user@.com", "invalid"],
    ["user@example.", "invalid"],
  ])("%j is %s", (address, want) => {
    expect(checkEmail(address)).toBe(want);
  });
});

describe("reason texts", () => {
  it.each([
    ["missing_server_url", undefined, { key: "dashboard.reason.missing_server_url" }],
    ["timeout", undefined, { key: "dashboard.reason.timeout" }],
    ["connection_failed", undefined, { key: "dashboard.reason.connection_failed" }],
    ["unexpected_status", 502, { key: "dashboard.reason.unexpected_status", params: { status: "502" } }],
    ["unexpected_status", 0, { key: "dashboard.reason.unexpected_status", params: { status: "?" } }],
    ["", undefined, null],
    ["something_new", undefined, null],
  ] as const)("server %s (%s)", (reason, status, want) => {
    expect(serverReasonText(reason, status)).toEqual(want);
  });

  it("builds the connectivity warning with or without a detail", () => {
    expect(connectivityWarning({ connected: true })).toBeNull();
    expect(connectivityWarning({ connected: false, serverURL: "http://s", reason: "timeout" })).toEqual({
      key: "dashboard.connectWarning",
      serverURL: "http://s",
      detail: { key: "dashboard.reason.timeout" },
    });
    expect(connectivityWarning({ connected: false, serverURL: "http://s" })).toMatchObject({
      key: "dashboard.connectWarningNoDetail",
      detail: null,
    });
  });

  it.each([
    [{ success: true }, null],
    [{ reason: "config_error" }, { key: "configModal.probe.config_error" }],
    [{ reason: "unauthorized" }, { key: "configModal.probe.unauthorized" }],
    [{ reason: "unexpected_status", httpStatus: 503 }, { key: "configModal.probe.unexpected_status", params: { status: "503" } }],
    [{ reason: "weird" }, { key: "configModal.probe.network_error" }],
    [{}, { key: "configModal.probe.network_error" }],
  ])("probe %j", (probe, want) => {
    expect(probeReasonText(probe)).toEqual(want);
  });

  it.each([
    ["无法连接到服务端 http://x", true],
    ["unable to connect to the server http://x: timeout", true],
    ["Unable to connect to the server", true],
    ["invalid code", false],
  ])("unreachable: %s", (message, want) => {
    expect(isServerUnreachable(message)).toBe(want);
  });
});

describe("sign-in result", () => {
  it.each([
    [{ success: true }, true],
    [{ Success: true }, true],
    [{ authenticated: true }, true],
    [{ success: "true" }, false],
    [{ success: false, authenticated: false }, false],
    [null, false],
  ])("success of %j", (r, want) => {
    expect(loginSucceeded(r)).toBe(want);
  });

  it.each([
    [{ error: "bad code" }, "bad code"],
    [{ Error: "E" }, "E"],
    [{ message: "m" }, "m"],
    [{ error: "", message: "m" }, "m"],
    [{}, ""],
  ])("error of %j", (r, want) => {
    expect(loginError(r)).toBe(want);
  });

  it("finds the carried pop-up under each of its names", () => {
    for (const r of [
      { attributes: { popup_message: { id: "1" } } },
      { Attributes: { popup_message: { id: "1" } } },
      { popup_message: { id: "1" } },
      { popupMessage: { id: "1" } },
    ]) {
      expect(resultPopup(r)).toEqual({ id: "1" });
    }
    expect(resultPopup({ success: true })).toBeUndefined();
  });

  it("reads the session id", () => {
    expect([sessionIdOf({ sessionId: "s1" }), sessionIdOf({ session_id: "s2" }), sessionIdOf(null)]).toEqual(["s1", "s2", ""]);
  });
});

describe("formats", () => {
  it.each([
    [0, "0 B"],
    [512, "512 B"],
    [1023, "1023 B"],
    [1024, "1.00 KB"],
    [1536, "1.50 KB"],
    [10 * 1024, "10.0 KB"],
    [99.94 * 1024, "99.9 KB"],
    [100 * 1024, "100 KB"],
    [4194304, "4.00 MB"],
    [10485760, "10.0 MB"],
    [5 * 1024 ** 3, "5.00 GB"],
    [2 * 1024 ** 4, "2.00 TB"],
    [3000 * 1024 ** 4, "3000 TB"],
    [-5, "0 B"],
  ])("size %d is %s", (n, want) => {
    expect(formatSize(n)).toBe(want);
  });

  it("joins transfer sizes and speeds", () => {
    expect(formatTransfer(4194304, 10485760)).toBe("4.00 MB / 10.0 MB");
    expect(formatSpeed(1048576)).toBe("1.00 MB/s");
  });

  it.each([
    [0, "0"],
    [999, "999"],
    [1000, "1.0K"],
    [12345, "12.3K"],
    [999_999, "1000.0K"],
    [1_000_000, "1.0M"],
    [2_550_000, "2.5M"],
  ])("count %d is %s", (n, want) => {
    expect(formatCount(n)).toBe(want);
  });

  it.each([
    [0, "-"],
    [1234, "1.2s"],
    [50, "0.1s"],
    [60000, "60.0s"],
  ])("duration %d ms is %s", (n, want) => {
    expect(formatDuration(n)).toBe(want);
  });
});

describe("7-day history", () => {
  const day = (date: string | undefined, total: number, ok = total, failed = 0) => ({
    date,
    stats: { totalRequests: total, successRequests: ok, failedRequests: failed },
  });

  it("keeps the last seven dated days in ascending order", () => {
    const history = [
      day("2026-12-09", 1),
      day(undefined, 5),
      day("2026-12-15", 7),
      day("2026-12-01", 9),
      day("", 3),
      day("2026-12-10", 2),
      day("2026-12-11", 3),
      day("2026-12-12", 4),
      day("2026-12-13", 5),
      day("2026-12-14", 6),
    ];
    expect(lastSevenDays(history).map((d) => d.date)).toEqual([
      "2026-12-09",
      "2026-12-10",
      "2026-12-11",
      "2026-12-12",
      "2026-12-13",
      "2026-12-14",
      "2026-12-15",
    ]);
    expect(lastSevenDays(null)).toEqual([]);
  });

  it("draws bars relative to the busiest day, at least 4 %", () => {
    const bars = chartBars([day("a", 0), day("b", 10, 5, 5), day("c", 1), day("d", 20, 20, 0)]);
    expect(bars.map((b) => b.height)).toEqual([4, 50, 5, 100]);
    expect(bars[1].successShare).toBe(50);
    expect(chartBars([day("a", 0)])[0].height).toBe(4);
  });
});

describe("agent states", () => {
  it("marks an update when the latest version differs", () => {
    expect(withLatest({ installed: true, currentVersion: "1.0.0" }, "1.0.1")).toMatchObject({ updateAvailable: true, latestVersion: "1.0.1" });
    expect(withLatest({ installed: true, currentVersion: "1.0.1" }, "1.0.1")).toMatchObject({ updateAvailable: false });
    expect(withLatest({ installed: true, currentVersion: "1.0.1" }, "")).toEqual({ installed: true, currentVersion: "1.0.1" });
  });

  it.each([
    ["claude", { configured: true, apiUrl: "x" }, "dashboard.configuredByUs"],
    ["claude", { apiUrl: "http://other" }, "dashboard.existingApiUrl"],
    ["claude", {}, "dashboard.proxyNotConfigured"],
    ["codex", {}, "dashboard.codexNotConfigured"],
  ] as const)("%s config line for %j", (runtime, state, want) => {
    expect(configLineKey(runtime, state)).toBe(want);
  });

  it("previews the Codex configuration", () => {
    expect(codexPreview({})).toEqual(['model = "gpt-5-codex"', 'model_provider = "veltrix"', 'base_url = ""']);
    expect(codexPreview({ model: "m1", apiUrl: "http://a", targetApiUrl: "http://t" })).toEqual([
      'model = "m1"',
      'model_provider = "veltrix"',
      'base_url = "http://t"',
    ]);
    expect(codexPreview({ apiUrl: "http://a" })[2]).toBe('base_url = "http://a"');
  });

  it("names the verification's source", () => {
    expect(["settings", "config", "env", "none", undefined].map(sourceKind)).toEqual(["settings", "settings", "env", "none", "none"]);
  });
});
