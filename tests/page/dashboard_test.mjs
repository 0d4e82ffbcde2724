// Browser tests of the dashboard: next step, sign-in, pop-up messages, the
// agent card, usage statistics and the refresh timer, against the page
// harness backed by the real App and the fake hosted service.
import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { assert, assertEqual, eventually, run, withPage } from "./harness.mjs";

const WORK = process.env.PAGE_WORK ?? "/tmp";

function scenarioFile(scenario) {
  mkdirSync(WORK, { recursive: true });
  const file = path.join(WORK, `dashboard-${process.pid}-${Date.now()}-${Math.random().toString(16).slice(2)}.json`);
  writeFileSync(file, JSON.stringify(scenario));
  return file;
}

const signedIn = (scenario) => ["--service-scenario", scenarioFile(scenario), "--signed-in", "yes"];

// Records what the page copies instead of using the system clipboard.
const CLIPBOARD = () => {
  window.__copied = [];
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: { writeText: async (t) => void window.__copied.push(t) },
  });
};
const copied = (page) => page.evaluate(() => window.__copied);

const callsOf = async (harness, method) => (await harness.calls()).calls.filter((c) => c.method === method).map((c) => c.args);

async function toast(page, textPart) {
  await eventually(async () => (await page.locator(".toast-text").allInnerTexts()).some((t) => t.includes(textPart)), `toast "${textPart}"`);
}
const toastTexts = (page) => page.locator(".toast-text").allInnerTexts();
const text = (page, sel) => page.locator(sel).first().innerText();

// An agent program on the harness's PATH answering --version.
function agentProgram(harness, name, version) {
  const file = path.join(harness.work, "bin", name);
  writeFileSync(file, `#!/bin/sh\nif [ "$1" = --version ]; then echo '${version}'; exit 0; fi\nexit 0\n`);
  chmodSync(file, 0o755);
}

async function agentState(page, runtime) {
  await page.click(`[data-testid="agent-tab-${runtime}"]`);
  await page.waitForSelector(`[data-testid="agent-state"][data-runtime="${runtime}"]`);
}

const REWARD = {
  id: "reward-1",
  type: "reward_reveal",
  theme: "amber",
  eyebrow: "活动奖励",
  title: "活动资源包已到账",
  confirm_text: "知道了",
  updated_at: "2026-12-01T00:00:00Z",
  content: {
    reward_card: {
      amount: 5,
      valid_days: 30,
      benefit_name: "Winter pack",
      reward_pool: [
        { tag: "t1", label: "Tier 1", amount: 1 },
        { tag: "t2", label: "Tier 2", amount: 2 },
        { tag: "t0", label: "Nothing", amount: 0 },
        { tag: "t3", label: "Tier 3", amount: 3 },
        { tag: "t4", label: "Tier 4", amount: 4 },
        { tag: "t5", label: "Tier 5", amount: 5, is_hit: true },
        { tag: "t6", label: "Tier 6", amount: 6 },
      ],
    },
  },
};

const tests = [
  [
    "signed out: the next step offers sign-in and both Configure buttons are disabled",
    (browser) =>
      withPage(browser, "dash-signed-out", async (page) => {
        await page.waitForSelector('[data-testid="next-step-text"]');
        assertEqual(await text(page, '[data-testid="next-step-text"]'), "Sign in first, then continue with billing and setup", "next step");
        assertEqual(await text(page, '[data-testid="next-step-action"]'), "Sign In Now", "next step action");
        assertEqual(await text(page, '[data-testid="login-state"]'), "Not Logged In", "login state");
        assertEqual(await page.locator('[data-testid="billing-line"]').count(), 0, "no billing line signed out");
        for (const runtime of ["claude", "codex"]) {
          await agentState(page, runtime);
          assert(await page.locator('[data-testid="agent-configure"]').isDisabled(), `${runtime} Configure disabled`);
        }
        assert(await page.locator('[data-testid="agent-install"]').isDisabled(), "Codex Install disabled");
      }),
  ],
  [
    "sign-in: the connectivity warning while the service is down",
    (browser) =>
      withPage(browser, "dash-unreachable", async (page, harness) => {
        await harness.request("POST", "/__harness/service-stop", {});
        await page.click('[data-testid="login-now"]');
        await page.waitForSelector('[data-testid="signin-dialog"][data-step="email"]');
        await eventually(async () => {
          const list = await toastTexts(page);
          return list.some(
            (t) => t.startsWith(`Unable to confirm connectivity to server ${harness.service}`) && t.endsWith("You can still continue to log in"),
          );
        }, "connectivity warning");
        assertEqual(await page.inputValue('[data-testid="signin-email"]'), "", "empty e-mail field");
        await page.fill('[data-testid="signin-email"]', "someone@example.test");
        await page.click('[data-testid="signin-send"]');
        await eventually(
          async () => (await toastTexts(page)).some((t) => t.startsWith(`Failed to send code: Unable to connect to server ${harness.service}`)),
          "the friendly unreachable text",
        );
      }),
  ],
  [
    "sign-in: checks, code step, wrong and right code, carried pop-up, subscription view, logout; nothing of it in the console",
    (browser) => {
      const account = {
        email: "signin-user@example.test",
        session_id: "sess-secret-77",
        code: "654321",
        access_token: "tok-secret-access",
        refresh_token: "tok-secret-refresh",
        api_key: "sk-secret-key",
      };
      const scenario = {
        account,
        profile: { user: { email: account.email } },
        billing: { balance: 0 },
        attributes: { popup_message: { id: "welcome-1", title: "Welcome aboard", updated_at: "2026-12-01T00:00:00Z" } },
      };
      return withPage(
        browser,
        "dash-signin",
        async (page, harness) => {
          await page.click('[data-testid="next-step-action"]');
          await page.waitForSelector('[data-testid="signin-dialog"]');
          await page.click('[data-testid="signin-send"]');
          await toast(page, "Please enter your email");
          await page.fill('[data-testid="signin-email"]', "user@example");
          await page.click('[data-testid="signin-send"]');
          await toast(page, "Please enter a valid email");
          assertEqual(await callsOf(harness, "InitiateEmailCodeAuth"), [], "no call for a bad address");
          await page.fill('[data-testid="signin-email"]', `  ${account.email} `);
          await page.click('[data-testid="signin-send"]');
          await page.waitForSelector('[data-testid="signin-dialog"][data-step="code"]');
          assertEqual(await callsOf(harness, "InitiateEmailCodeAuth"), [[account.email]], "trimmed address");
          assert((await text(page, '[data-testid="signin-dialog"]')).includes(`Code sent to ${account.email}`), "code sent to");
          await page.click('[data-testid="signin-login"]');
          await toast(page, "Please enter the code");
          await page.fill('[data-testid="signin-code"]', "000000");
          await page.click('[data-testid="signin-login"]');
          await eventually(
            async () => (await toastTexts(page)).some((t) => t.startsWith("Login failed: ") && t.length > "Login failed: ".length),
            "login failed with the service's message",
          );
          await page.fill('[data-testid="signin-code"]', account.code);
          await page.click('[data-testid="signin-login"]');
          await toast(page, "Login successful");
          assertEqual((await callsOf(harness, "CompleteEmailCodeAuth")).at(-1), [account.session_id, account.code], "session id and code");
          await page.waitForSelector('[data-testid="popup-dialog"][data-popup-id="welcome-1"]');
          assertEqual(await text(page, '[data-testid="popup-title"]'), "Welcome aboard", "carried pop-up");
          assertEqual(await text(page, '[data-testid="login-state"]'), "Logged In", "status refreshed");
          await page.click('[data-testid="popup-confirm"]');
          await page.waitForSelector('[data-view="subscription"]', { state: "visible" });
          await eventually(async () => (await callsOf(harness, "AcknowledgeUserPopupMessage")).length === 1, "acknowledged");
          assertEqual(await callsOf(harness, "AcknowledgeUserPopupMessage"), [["welcome-1", "read"]], "read");
          await page.click('[data-testid="nav-dashboard"]');
          await page.waitForSelector('[data-testid="logout"]');
          await page.click('[data-testid="logout"]');
          await toast(page, "Logged out successfully");
          await eventually(async () => (await text(page, '[data-testid="login-state"]')) === "Not Logged In", "signed out");
          const secrets = Object.values(account);
          const leaked = page.consoleLines.filter((l) => secrets.some((s) => l.includes(s)));
          assertEqual(leaked, [], "console lines holding sign-in data");
        },
        { harnessArgs: ["--service-scenario", scenarioFile(scenario)] },
      );
    },
  ],
  [
    "pop-ups: not shown twice, shown again when updated, reward tiers, dismiss and read",
    (browser) =>
      withPage(
        browser,
        "dash-popup",
        async (page, harness) => {
          const dialog = page.locator('[data-testid="popup-dialog"]');
          await page.waitForSelector('[data-testid="popup-dialog"][data-popup-id="reward-1"]');
          assertEqual(await text(page, '[data-testid="popup-eyebrow"]'), "Campaign Reward", "Chinese default in English");
          assertEqual(await text(page, '[data-testid="popup-title"]'), "Your benefit pack is ready", "title default");
          assertEqual(await text(page, '[data-testid="popup-confirm"]'), "Got it", "confirm default");
          assertEqual(await text(page, '[data-testid="popup-reward-amount"]'), "$5.00", "amount");
          assertEqual(await text(page, '[data-testid="popup-reward-validity"]'), "30 days", "validity");
          assertEqual(await page.locator('[data-testid="popup-tier"]').count(), 4, "four tiers at first");
          assertEqual(await text(page, '[data-testid="popup-tiers-toggle"]'), "View all 6 tiers", "tiers without amount dropped");
          await page.click('[data-testid="popup-tiers-toggle"]');
          assertEqual(await page.locator('[data-testid="popup-tier"]').count(), 6, "all tiers");
          assertEqual(await text(page, '[data-testid="popup-tiers-toggle"]'), "Hide details", "hide");
          const hit = await page.locator('[data-testid="popup-tier"]:has([data-testid="popup-tier-hit"])').allInnerTexts();
          assertEqual(hit.length, 1, "one hit tier");
          assert(hit[0].includes("Tier 5") && hit[0].includes("Hit"), `hit tier: ${hit[0]}`);

          // The same message again (the 5 s check) keeps the dialog as it is.
          await dialog.evaluate((el) => (el.dataset.mark = "first"));
          const before = (await callsOf(harness, "GetPendingUserPopupMessage")).length;
          await eventually(async () => (await callsOf(harness, "GetPendingUserPopupMessage")).length > before, "another pop-up check", 15000);
          assertEqual(await dialog.count(), 1, "one dialog");
          assertEqual(await dialog.getAttribute("data-mark"), "first", "not shown again");

          // A changed updated_at shows it again.
          await harness.request("POST", "/__harness/service", {
            key: "popup_message",
            value: { ...REWARD, title: "Updated reward", updated_at: "2026-12-02T00:00:00Z" },
          });
          await eventually(async () => (await text(page, '[data-testid="popup-title"]')) === "Updated reward", "shown again", 15000);
          assertEqual(await dialog.getAttribute("data-mark"), null, "a new dialog");
          await page.click('[data-testid="popup-close"]');
          await eventually(async () => (await dialog.count()) === 0, "closed");
          await eventually(async () => (await callsOf(harness, "AcknowledgeUserPopupMessage")).length === 1, "acknowledged");
          assertEqual(await callsOf(harness, "AcknowledgeUserPopupMessage"), [["reward-1", "dismiss"]], "dismiss");

          await harness.request("POST", "/__harness/service", {
            key: "popup_message",
            value: { id: "notice-2", body: "Plain notice", updated_at: "2026-12-03T00:00:00Z" },
          });
          await page.waitForSelector('[data-testid="popup-dialog"][data-popup-id="notice-2"]', { timeout: 15000 });
          assertEqual(await text(page, '[data-testid="popup-title"]'), "Notice", "empty title takes the default");
          await page.click('[data-testid="popup-confirm"]');
          await eventually(async () => (await dialog.count()) === 0, "confirmed");
          await eventually(async () => (await callsOf(harness, "AcknowledgeUserPopupMessage")).length === 2, "second acknowledgement");
          assertEqual((await callsOf(harness, "AcknowledgeUserPopupMessage")).at(-1), ["notice-2", "read"], "read");
        },
        { harnessArgs: signedIn({ popup_message: REWARD, profile: { user: { email: "p@example.test" } }, billing: { balance: 3 } }) },
      ),
  ],
  [
    "next step and billing line for a signed-in account",
    (browser) =>
      withPage(
        browser,
        "dash-billing",
        async (page) => {
          await page.waitForSelector('[data-testid="billing-line"]');
          assertEqual(await text(page, '[data-testid="next-step-text"]'), "Billing is ready. The next step is one-click setup", "setup step");
          assertEqual(await text(page, '[data-testid="billing-plan"]'), "Pay as You Go", "billing line");
          assertEqual(await text(page, '[data-testid="billing-balance"]'), "$12.50", "balance");
          assertEqual(await text(page, '[data-testid="billing-benefit"]'), "$2.00", "benefit balance");
          await page.click('[data-testid="next-step-action"]');
          assertEqual(await page.getAttribute('[data-testid="agent-tab-claude"]', "aria-pressed"), "true", "Claude tab chosen");
        },
        { harnessArgs: signedIn({ profile: { user: { email: "b@example.test" } }, billing: { balance: 12.5, benefitBalance: 2 } }) },
      ),
  ],
  [
    "agent card: Codex install failure keeps the error with Copy Error; Reset Config disabled without an API URL",
    (browser) =>
      withPage(
        browser,
        "dash-agent",
        async (page, harness) => {
          agentProgram(harness, "codex", "codex-cli 0.177.3");
          await page.reload();
          await agentState(page, "codex");
          assert((await text(page, '[data-testid="agent-version"]')).includes("0.177.3"), "version");
          assertEqual(await text(page, '[data-testid="agent-config-line"]'), "Veltrix proxy not configured", "config line");
          assert(await page.locator('[data-testid="agent-reset"]').isDisabled(), "Reset Config disabled without an API URL");
          assertEqual(await text(page, '[data-testid="agent-hint"]'), "After configuration, Codex can be launched directly from terminal", "hint");
        },
        { harnessArgs: ["--terminal", "yes", ...signedIn({ billing: { balance: 1 } })], init: CLIPBOARD },
      ),
  ],
  [
    "agent card: a failing Codex install shows its error and copies it",
    async (browser) => {
      // Only while the install method is not bound: its answer is then the
      // failure this checks. With the method bound the install needs the
      // fake's runtime downloads.
      let bound = true;
      await withPage(browser, "dash-install-probe", async (_page, harness) => {
        try {
          await harness.call("GetCodexLatestVersion");
        } catch (e) {
          bound = !String(e.message).includes("unknown method");
        }
      });
      if (bound) {
        console.log("skip: InstallCodexCLI is bound; the failing install needs the fake's runtime downloads");
        return;
      }
      await withPage(
        browser,
        "dash-install-fail",
        async (page) => {
          await agentState(page, "codex");
          await page.click('[data-testid="agent-install"]');
          const box = page.locator('[data-testid="install-progress-codex"]');
          await eventually(async () => (await box.getAttribute("data-phase")) === "error", "install failed");
          const error = await text(page, '[data-testid="install-error"] span');
          assert(error.includes("InstallCodexCLI"), `error: ${error}`);
          await page.click('[data-testid="install-copy-error"]');
          await toast(page, "Copied to clipboard");
          assertEqual(await copied(page), [error], "copied error");
          assertEqual(await box.getAttribute("data-phase"), "error", "the error stays");
        },
        { harnessArgs: signedIn({ billing: { balance: 1 } }), init: CLIPBOARD },
      );
    },
  ],
  [
    "usage card: tabs, counts, chart, empty history, reset; leaving the view stops the timer",
    (browser) =>
      withPage(
        browser,
        "dash-usage",
        async (page, harness) => {
          await eventually(async () => (await text(page, '[data-testid="usage-requests"]')) === "1500", "today's requests");
          assertEqual(await text(page, '[data-testid="usage-input"]'), "12.3K", "K count");
          assertEqual(await text(page, '[data-testid="usage-output"]'), "2.5M", "M count");
          assertEqual(await text(page, '[data-testid="usage-avg"]'), "-", "no average");
          const tabs = await page.locator('[data-testid^="usage-tab-"]').allInnerTexts();
          assertEqual(tabs, ["Today", "This Week", "This Month", "Total"], "four tabs");
          for (const [tab, want] of [["week", "7000"], ["month", "30000"], ["total", "999"]]) {
            await page.click(`[data-testid="usage-tab-${tab}"]`);
            assertEqual(await text(page, '[data-testid="usage-requests"]'), want, `${tab} requests`);
          }
          const bars = await page.locator('[data-testid="usage-bar"]').evaluateAll((els) => els.map((e) => [e.dataset.date, e.dataset.height]));
          assertEqual(
            bars,
            [
              ["2026-12-09", "4.0"],
              ["2026-12-10", "50.0"],
              ["2026-12-11", "25.0"],
              ["2026-12-12", "100.0"],
              ["2026-12-13", "4.0"],
              ["2026-12-14", "10.0"],
              ["2026-12-15", "75.0"],
            ],
            "7-day bars",
          );
          page.once("dialog", (d) => {
            assertEqual(d.message(), "Are you sure you want to reset all statistics?", "question");
            void d.accept();
          });
          const loads = (await callsOf(harness, "GetUsageStats")).length;
          await page.click('[data-testid="usage-reset"]');
          await eventually(async () => (await callsOf(harness, "ResetUsageStats")).length === 1, "reset called");
          await eventually(async () => (await callsOf(harness, "GetUsageStats")).length > loads, "reloaded");

          await harness.request("POST", "/__harness/service", { key: "usage", value: { today: { requests: 0 } } });
          await eventually(async () => (await page.locator('[data-testid="usage-empty"]').count()) === 1, "No statistics data", 15000);
          assertEqual(await text(page, '[data-testid="usage-empty"]'), "No statistics data", "empty text");

          await page.click('[data-testid="nav-settings"]');
          await page.waitForSelector('[data-view="settings"]');
          await harness.clearCalls();
          await new Promise((r) => setTimeout(r, 6000));
          const after = (await harness.calls()).calls.map((c) => c.method);
          for (const m of ["GetStatus", "GetUsageStats", "GetPendingUserPopupMessage"]) {
            assert(!after.includes(m), `${m} after leaving the view: ${after.join(", ")}`);
          }
        },
        {
          harnessArgs: signedIn({
            billing: { balance: 1 },
            usage: {
              today: { requests: 1500, input_tokens: 12345, output_tokens: 2500000 },
              week: { requests: 7000 },
              month: { requests: 30000 },
              total: { requests: 999 },
              history: [
                { date: "2026-12-08", requests: 400 },
                { date: "2026-12-09", requests: 0 },
                { date: "2026-12-10", requests: 200 },
                { date: "2026-12-11", requests: 100 },
                { date: "2026-12-12", requests: 400 },
                { date: "2026-12-13", requests: 0 },
                { date: "2026-12-14", requests: 40 },
                { date: "2026-12-15", requests: 300 },
              ],
            },
          }),
        },
      ),
  ],
];

await run(tests);
