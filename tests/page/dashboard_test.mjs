// Browser tests of the dashboard: next step, sign-in, pop-up messages, the
// agent card, usage statistics and the refresh timer, against the page
// harness backed by the real App and the fake hosted service.
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { assert, assertEqual, eventually, run, scaled, withPage } from "./harness.mjs";
import { CANARY } from "./canary.mjs";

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
// The error line under a dialog's field ("" while there is none).
const fieldError = async (page, testId) => {
  const line = page.locator(`[data-testid="${testId}"]`);
  return (await line.count()) === 0 ? "" : line.innerText();
};
async function inDialog(page, testId, want) {
  await eventually(async () => (await fieldError(page, testId)) === want, `"${want}" next to the field`);
}
const text = (page, sel) => page.locator(sel).first().innerText();

// An agent program on the harness's PATH answering --version.
function agentProgram(harness, name, version) {
  const file = path.join(harness.work, "bin", name);
  writeFileSync(file, `#!/bin/sh\nif [ "$1" = --version ]; then echo '${version}'; exit 0; fi\nexit 0\n`);
  chmodSync(file, 0o755);
}

// A Codex package as the service hands it out: the npm layout with a codex
// answering --version and an rg, padded with random bytes so the archive
// stays a few hundred KB however well it packs. Returns its path and size.
function codexPackage(version) {
  mkdirSync(WORK, { recursive: true });
  const dir = mkdtempSync(path.join(WORK, "codex-package-"));
  const triple = process.arch === "arm64" ? "aarch64-unknown-linux-musl" : "x86_64-unknown-linux-musl";
  const vendor = path.join(dir, "package", "vendor", triple);
  const program = (file, line) => {
    mkdirSync(path.dirname(file), { recursive: true });
    writeFileSync(file, `#!/bin/sh\nif [ "$1" = --version ]; then echo '${line}'; fi\nexit 0\n`);
    chmodSync(file, 0o755);
  };
  program(path.join(vendor, "codex", "codex"), `codex-cli ${version}`);
  program(path.join(vendor, "path", "rg"), "ripgrep 14.1.0");
  writeFileSync(path.join(dir, "package", "padding.bin"), randomBytes(300 * 1024));
  const file = path.join(dir, `codex-${version}.tgz`);
  execFileSync("tar", ["-czf", file, "-C", dir, "package"]);
  rmSync(path.join(dir, "package"), { recursive: true, force: true });
  return { file, size: statSync(file).size };
}

// Records every state the page's progress box of `runtime` goes through
// (message, percentage, sizes, speed, phase), from now on.
function watchProgress(page, runtime) {
  return page.evaluate((rt) => {
    window.__progress = [];
    const read = () => {
      const box = document.querySelector(`[data-testid="install-progress-${rt}"]`);
      if (!box) return null;
      const part = (id) => box.querySelector(`[data-testid="${id}"]`)?.textContent ?? null;
      return {
        phase: box.dataset.phase,
        message: part("install-message"),
        percent: part("install-percent"),
        bytes: part("install-bytes"),
        speed: part("install-speed"),
      };
    };
    new MutationObserver(() => {
      const now = read();
      const last = window.__progress.at(-1);
      if (now && JSON.stringify(now) !== JSON.stringify(last)) window.__progress.push(now);
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  }, runtime);
}
const progressSeen = (page) => page.evaluate(() => window.__progress);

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
        // The failure stands in the dialog, next to the field.
        await eventually(
          async () => (await fieldError(page, "signin-email-error")).startsWith(`Failed to send code: Unable to connect to server ${harness.service}`),
          "the friendly unreachable text",
        );
        assertEqual(await page.getAttribute('[data-testid="signin-dialog"]', "data-step"), "email", "still the e-mail step");
      }),
  ],
  [
    "sign-in: checks, code step, wrong and right code, carried pop-up, subscription view, logout; nothing of it in the console",
    (browser) => {
      const account = {
        email: "signin-user@example.test",
        session_id: "sess-secret-77",
        code: "654321",
        access_token: CANARY.kPageAccess,
        refresh_token: CANARY.kPageRefresh,
        api_key: CANARY.kPageApiKey,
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
          await inDialog(page, "signin-email-error", "Please enter your email");
          await page.fill('[data-testid="signin-email"]', "user@example");
          await page.click('[data-testid="signin-send"]');
          await inDialog(page, "signin-email-error", "Please enter a valid email");
          assertEqual(await callsOf(harness, "InitiateEmailCodeAuth"), [], "no call for a bad address");
          await page.fill('[data-testid="signin-email"]', `  ${account.email} `);
          await page.click('[data-testid="signin-send"]');
          await page.waitForSelector('[data-testid="signin-dialog"][data-step="code"]');
          assertEqual(await callsOf(harness, "InitiateEmailCodeAuth"), [[account.email]], "trimmed address");
          assert((await text(page, '[data-testid="signin-dialog"]')).includes(`Code sent to ${account.email}`), "code sent to");
          await page.click('[data-testid="signin-login"]');
          await inDialog(page, "signin-code-error", "Please enter the code");
          await page.fill('[data-testid="signin-code"]', "000000");
          await page.click('[data-testid="signin-login"]');
          await eventually(
            async () => {
              const t = await fieldError(page, "signin-code-error");
              return t.startsWith("Login failed: ") && t.length > "Login failed: ".length;
            },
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
          // Logging out asks first, naming the account.
          await page.waitForSelector('[data-testid="confirm-dialog"]');
          assert((await text(page, '[data-testid="confirm-dialog"]')).includes(account.email), "the account named");
          await page.click('[data-testid="confirm-ok"]');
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
          await page.waitForSelector('[data-testid="popup-dialog"][data-popup-id="notice-2"]', { timeout: scaled(15000) });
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
          assertEqual(await page.getAttribute('[data-testid="agent-tab-claude"]', "aria-selected"), "true", "Claude tab chosen");
        },
        { harnessArgs: signedIn({ profile: { user: { email: "b@example.test" } }, billing: { balance: 12.5, benefitBalance: 2 } }) },
      ),
  ],
  [
    "agent card: an installed Codex without an API URL: version, config line, Reset Config disabled, hint",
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
    "agent card: no update offer when the service offers the installed Claude Code again as v + its version",
    (browser) =>
      withPage(
        browser,
        "dash-same-version",
        async (page, harness) => {
          // (--terminal puts the harness's bin folder, which holds the
          // program, on PATH.)
          agentProgram(harness, "claude", "2.1.347 (Claude Code)");
          await page.reload();
          await agentState(page, "claude");
          // The card shows the state once the latest version is known.
          assert((await text(page, '[data-testid="agent-version"]')).includes("2.1.347"), "version");
          assert((await callsOf(harness, "GetClaudeCodeLatestVersion")).length > 0, "latest version asked for");
          assertEqual(await page.locator('[data-testid="agent-update"]').count(), 0, "no update offer for v2.1.347");
        },
        { harnessArgs: ["--terminal", "yes", ...signedIn({ billing: { balance: 1 }, runtime: { claude_tag: "v2.1.347" } })] },
      ),
  ],
  [
    "agent card: a newer Claude Code release is offered",
    (browser) =>
      withPage(
        browser,
        "dash-newer-version",
        async (page, harness) => {
          agentProgram(harness, "claude", "2.1.347 (Claude Code)");
          await page.reload();
          await agentState(page, "claude");
          await page.waitForSelector('[data-testid="agent-update"]');
          assert((await text(page, '[data-testid="agent-update"]')).includes("v2.1.348"), "offered version");
        },
        { harnessArgs: ["--terminal", "yes", ...signedIn({ billing: { balance: 1 }, runtime: { claude_tag: "v2.1.348" } })] },
      ),
  ],
  [
    "agent card: Codex install from the service's slow download: phases with sizes and speed, success, the reloaded version",
    (browser) => {
      const pkg = codexPackage("0.46.0");
      const dropPackage = () => rmSync(path.dirname(pkg.file), { recursive: true, force: true });
      const runtime = {
        codex_tag: "rust-v0.46.0",
        codex_package: pkg.file,
        codex_download_length: true,
        codex_download_chunk_bytes: 24 * 1024,
        codex_download_chunk_delay_ms: 160,
      };
      return withPage(
        browser,
        "dash-install",
        async (page, harness) => {
          await agentState(page, "codex");
          assertEqual(await text(page, '[data-testid="agent-not-installed"]'), "Not Installed", "before the install");
          await watchProgress(page, "codex");
          await page.click('[data-testid="agent-install"]');
          assert(await page.locator('[data-testid="agent-install"]').isDisabled(), "Install disabled while installing");
          const box = page.locator('[data-testid="install-progress-codex"]');
          await eventually(
            async () => (await text(page, '[data-testid="install-message"]')) === "Installation successful!",
            "Installation successful!",
            60000,
          );
          assertEqual(await text(page, '[data-testid="install-percent"]'), "100%", "done at 100 %");
          assertEqual(await box.getAttribute("data-phase"), "success", "success phase");

          const seen = await progressSeen(page);
          const trail = JSON.stringify(seen);
          assertEqual(seen[0], { phase: "running", message: "Installing, please wait...", percent: "1%", bytes: null, speed: null }, "first state");
          const percents = seen.map((s) => Number.parseInt(s.percent, 10));
          assert(percents.every((p, i) => i === 0 || p >= percents[i - 1]), `the percentage never goes back: ${trail}`);
          // The archive is 300-odd KB: from 100 up without decimals.
          const total = `${(pkg.size / 1024).toFixed(0)} KB`;
          assert(pkg.size > 100 * 1024 && pkg.size < 1000 * 1024, `package size ${pkg.size}`);
          const during = seen.filter((s) => s.phase === "running" && s.bytes !== null && !s.bytes.startsWith(`${total} `));
          assert(during.length > 0, `a state with sizes before the end: ${trail}`);
          for (const s of during) {
            assertEqual(s.message, "Downloading Codex 0.46.0", "the event's message, in the page's language");
            assert(new RegExp(`^\\d+(\\.\\d{1,2})? (B|KB) / ${total}$`).test(s.bytes), `downloaded / total: ${s.bytes}`);
            const p = Number.parseInt(s.percent, 10);
            assert(p >= 10 && p < 82, `download percentage: ${s.percent}`);
          }
          assert(
            during.some((s) => s.speed !== null && /^\d+(\.\d{1,2})? (B|KB|MB)\/s$/.test(s.speed)),
            `a speed during the download: ${trail}`,
          );
          // The last piece's state and the install step's can reach the page
          // in one render, so the end of the download need not be seen; what
          // is shown only grows.
          const kib = (b) => Number.parseFloat(b) * (b.split(" ")[1] === "KB" ? 1 : 1 / 1024);
          const shown = seen.filter((s) => s.bytes !== null).map((s) => kib(s.bytes));
          assert(shown.every((v, i) => i === 0 || v >= shown[i - 1]), `the downloaded size never goes back: ${trail}`);

          // The card shows the installed program, then the box goes.
          await page.waitForSelector('[data-testid="agent-version"]');
          assert((await text(page, '[data-testid="agent-version"]')).includes("0.46.0"), "reloaded version");
          assertEqual(await page.locator('[data-testid="agent-install"]').count(), 0, "no Install once installed");
          assertEqual(await text(page, '[data-testid="agent-config-line"]'), "Veltrix proxy not configured", "config line");
          assert(existsSync(path.join(harness.home, ".local", "bin", "codex")), "codex in ~/.local/bin");
          await eventually(async () => (await box.count()) === 0, "the progress clears", 15000);
        },
        { harnessArgs: signedIn({ billing: { balance: 1 }, runtime }) },
      ).finally(dropPackage);
    },
  ],
  [
    "agent card: a failing Codex install keeps its error and Copy Error copies it",
    (browser) =>
      withPage(
        browser,
        "dash-install-fail",
        async (page) => {
          await agentState(page, "codex");
          await page.click('[data-testid="agent-install"]');
          const box = page.locator('[data-testid="install-progress-codex"]');
          await eventually(async () => (await box.getAttribute("data-phase")) === "error", "install failed", 60000);
          // One sentence of what happened and what to do; the error as it
          // came behind Details.
          const sentence = await text(page, '[data-testid="install-error-sentence"]');
          assert(sentence.startsWith("The download was refused (HTTP 500)."), `sentence: ${sentence}`);
          assert(await page.locator('[data-testid="install-error"]').isVisible(), "error line shown");
          await page.click('[data-testid="install-error-details"] summary');
          const error = await page.locator('[data-testid="install-error-raw"]').textContent();
          assert(error.includes("download returned status 500"), `error: ${error}`);
          assertEqual(await page.locator('[data-testid="agent-not-installed"]').count(), 1, "still not installed");
          assert(!(await page.locator('[data-testid="agent-install"]').isDisabled()), "Install available again");
          await page.click('[data-testid="install-copy-error"]');
          await toast(page, "Copied to clipboard");
          // Copy Error copies the error as the program gave it (shown above in the page's language).
          const copiedTexts = await copied(page);
          assert(copiedTexts.length === 1 && copiedTexts[0].includes("download returned status 500"), `copied error: ${JSON.stringify(copiedTexts)}`);
          // Past the success box's 3 s the error is still there.
          await new Promise((r) => setTimeout(r, 3500));
          assertEqual(await box.getAttribute("data-phase"), "error", "the error stays");
        },
        {
          harnessArgs: signedIn({ billing: { balance: 1 }, runtime: { codex_tag: "rust-v0.46.0", codex_download_status: 500 } }),
          init: CLIPBOARD,
        },
      ),
  ],
  [
    "usage card: tabs, counts, chart, empty history, reset; leaving the view stops the timer",
    (browser) =>
      withPage(
        browser,
        "dash-usage",
        async (page, harness) => {
          await eventually(async () => (await text(page, '[data-testid="usage-requests"]')) === "1,500", "today's requests, grouped");
          assertEqual(await text(page, '[data-testid="usage-input"]'), "12.3K", "K count");
          assertEqual(await text(page, '[data-testid="usage-output"]'), "2.5M", "M count");
          assertEqual(await text(page, '[data-testid="usage-avg"]'), "-", "no average");
          const tabs = await page.locator('[data-testid^="usage-tab-"]').allInnerTexts();
          assertEqual(tabs, ["Today", "This Week", "This Month", "Total"], "four tabs");
          for (const [tab, want] of [["week", "7,000"], ["month", "30,000"], ["total", "999"]]) {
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
          const loads = (await callsOf(harness, "GetUsageStats")).length;
          await page.click('[data-testid="usage-reset"]');
          await page.waitForSelector('[data-testid="confirm-dialog"]');
          assert((await text(page, '[data-testid="confirm-dialog"]')).includes("Are you sure you want to reset all statistics?"), "question");
          await page.click('[data-testid="confirm-ok"]');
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
