// Browser tests of the two agent setup dialogs (detect, configure, verify,
// guide; restore) against the page harness backed by the real App, the fake
// hosted service, a stand-in terminal emulator and a stand-in CC Switch.
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { assert, assertEqual, eventually, run, untilText, withPage } from "./harness.mjs";
import { CANARY } from "./canary.mjs";
import { keepShot } from "./design_steps.mjs";

const WORK = process.env.PAGE_WORK ?? "/tmp";
const FAKE_CCSWITCH = process.env.FAKE_CCSWITCH;

function scenarioFile(scenario) {
  mkdirSync(WORK, { recursive: true });
  const file = path.join(WORK, `setup-${process.pid}-${Date.now()}-${Math.random().toString(16).slice(2)}.json`);
  writeFileSync(file, JSON.stringify(scenario));
  return file;
}

const SCENARIO = {
  // The connectivity probe asks the profile route with the API key as the
  // bearer token: here the same text as the access token.
  account: { email: "setup@example.test", api_key: CANARY.kPageSetupKey, access_token: CANARY.kPageSetupKey },
  profile: { user: { email: "setup@example.test" } },
  billing: { balance: 5 },
};

const harnessArgs = (extra = []) => [
  "--service-scenario",
  scenarioFile(SCENARIO),
  "--signed-in",
  "yes",
  "--api-key",
  CANARY.kPageSetupKey,
  "--terminal",
  "yes",
  ...(FAKE_CCSWITCH ? ["--cc-switch", FAKE_CCSWITCH] : []),
  ...extra,
];

const CLIPBOARD = () => {
  window.__copied = [];
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: { writeText: async (t) => void window.__copied.push(t) },
  });
};

const text = (page, sel) => page.locator(sel).first().innerText();
const callsOf = async (harness, method) => (await harness.calls()).calls.filter((c) => c.method === method).map((c) => c.args);

function agentProgram(harness, name, version) {
  const file = path.join(harness.work, "bin", name);
  writeFileSync(file, `#!/bin/sh\nif [ "$1" = --version ]; then echo '${version}'; exit 0; fi\nexit 0\n`);
  chmodSync(file, 0o755);
}

// The arguments of the terminal stand-in's n-th start.
async function terminalArgs(harness, n) {
  const file = path.join(harness.work, "terminal", `args-${n}`);
  await eventually(() => existsSync(file), `terminal start ${n}`);
  return readFileSync(file, "utf8").split("\n").filter((l) => l !== "");
}

async function openSetup(page, runtime) {
  await page.click(`[data-testid="agent-tab-${runtime}"]`);
  await page.waitForSelector(`[data-testid="agent-state"][data-runtime="${runtime}"]`);
  await eventually(async () => !(await page.locator('[data-testid="agent-configure"]').isDisabled()), "Configure enabled");
  await page.click('[data-testid="agent-configure"]');
  await page.waitForSelector(`[data-testid="setup-dialog-${runtime}"]:not([data-step=""])`);
}

const step = (page, runtime) => page.getAttribute(`[data-testid="setup-dialog-${runtime}"]`, "data-step");

const tests = [
  [
    "Claude Code: an environment override shows the conflict and copies the unset command",
    (browser) =>
      withPage(
        browser,
        "setup-env",
        async (page, harness) => {
          agentProgram(harness, "claude", "2.0.14 (Claude Code)");
          await page.reload();
          await openSetup(page, "claude");
          assertEqual(await step(page, "claude"), "detect", "detect step");
          await page.waitForSelector('[data-testid="setup-env-conflict"]');
          await untilText(page, '[data-testid="setup-env-conflict"]', (t) => t.includes("Environment Variable Conflict Detected"), "conflict");
          await page.click('[data-testid="setup-copy-unset"]');
          await eventually(async () => (await page.evaluate(() => window.__copied)).length === 1, "copied");
          assertEqual(await page.evaluate(() => window.__copied), ["unset ANTHROPIC_BASE_URL ANTHROPIC_AUTH_TOKEN ANTHROPIC_API_KEY"], "unset command");
        },
        { harnessArgs: harnessArgs(["--env", "ANTHROPIC_BASE_URL=http://override.example.test"]), init: CLIPBOARD },
      ),
  ],
  [
    "Claude Code: detect, configure with cc-switch, verify, restart CC Switch, terminal, then restore",
    (browser) =>
      withPage(
        browser,
        "setup-claude",
        async (page, harness) => {
          assert(FAKE_CCSWITCH, "FAKE_CCSWITCH is set");
          agentProgram(harness, "claude", "2.0.14 (Claude Code)");
          const settingsPath = path.join(harness.home, ".claude", "settings.json");
          mkdirSync(path.dirname(settingsPath), { recursive: true });
          const original = { theme: "dark", env: { OTHER: "1" } };
          writeFileSync(settingsPath, JSON.stringify(original, null, 2));
          await page.reload();
          await openSetup(page, "claude");
          assertEqual(await step(page, "claude"), "detect", "detect first");
          // The detection's answers arrive one by one.
          await untilText(page, '[data-testid="setup-installed"]', (t) => t.includes("Claude Code Installed") && t.includes("2.0.14"),
            "installed, with the version");
          await untilText(page, '[data-testid="setup-env-ok"]', (t) => t === "No Environment Variable Conflict", "no conflict");
          await untilText(page, '[data-testid="setup-shell-ok"]', (t) => t === "No shell config conflicts", "no shell conflicts");

          await page.click('[data-testid="setup-next"]');
          await page.waitForSelector('[data-testid="setup-configure"]');
          await untilText(page, '[data-testid="setup-preview"]', (t) => t.includes('"ANTHROPIC_BASE_URL"') && t.includes('"ANTHROPIC_AUTH_TOKEN"'),
            "preview");
          await page.check('[data-testid="setup-sync"]');
          await page.click('[data-testid="setup-apply"]');
          await page.waitForSelector('[data-testid="setup-verify-result"]');
          assertEqual(await callsOf(harness, "SetClaudeCodeConfigWithOptions"), [[{ syncToCCSwitch: true }]], "apply with sync");
          await untilText(page, '[data-testid="setup-verify-result"]', (t) => t === "Configuration Successful", "verified");
          await page.waitForSelector('[data-testid="setup-probe"]');
          await untilText(page, '[data-testid="setup-probe"]', (t) => t.includes("Connectivity Check Passed"), "probe passed", 20000);
          assertEqual(await callsOf(harness, "CheckManagedRuntimeConnectivity"), [["claude"]], "probe runtime");

          const settings = JSON.parse(readFileSync(settingsPath, "utf8"));
          assert(settings.env?.ANTHROPIC_BASE_URL && settings.env?.ANTHROPIC_AUTH_TOKEN, `managed keys: ${JSON.stringify(settings)}`);
          assertEqual(settings.theme, "dark", "other settings kept");
          const rows = await harness.request("GET", "/__harness/cc-switch");
          const claudeRows = rows.filter((r) => r.app_type === "claude");
          assertEqual(claudeRows.length, 1, `one provider row: ${JSON.stringify(rows)}`);
          assert(claudeRows[0].is_current, "current provider");
          assert(claudeRows[0].settings_config.includes(settings.env.ANTHROPIC_BASE_URL), "row holds the endpoint");

          await untilText(page, '[data-testid="setup-ccswitch"]', (t) => t.includes("cc-switch is now on Veltrix"), "cc-switch line");
          await page.click('[data-testid="setup-restart-ccswitch"]');
          await eventually(async () => (await page.locator('[data-testid="setup-restart-line"]').count()) === 1, "restart line", 20000);
          await untilText(page, '[data-testid="setup-restart-line"]', (t) => t === "CC Switch.app restarted.", "restarted", 20000);

          await page.click('[data-testid="setup-next"]');
          await page.waitForSelector('[data-testid="setup-guide"]');
          await eventually(async () => (await page.locator('[data-testid="setup-command"]').count()) === 3, "three guide commands");
          // Verification and the connectivity check passed: All Set.
          assertEqual(await page.getAttribute('[data-testid="setup-guide"]', "data-verdict"), "ok", "every check passed");
          assert((await text(page, '[data-testid="setup-all-set"]')).includes("All Set!"), "All Set");
          await keepShot(page, "setup-all-set-800-light-en");
          assertEqual(
            await page.locator('[data-testid="setup-command"]').allInnerTexts(),
            ["claude", 'claude "write a hello world program"', "cd your-project && claude"],
            "guide commands, in the page's language",
          );
          await page.click('[data-testid="setup-terminal"]');
          const args = await terminalArgs(harness, 0);
          assertEqual([args[0], ...args.slice(2)], ["-e", "-l", "-c", "claude"], `terminal arguments ${JSON.stringify(args)}`);
          await page.click('[data-testid="setup-done"]');
          await eventually(async () => (await page.locator('[data-testid="setup-dialog-claude"]').count()) === 0, "closed");

          await eventually(async () => (await text(page, '[data-testid="agent-configure"]')) === "Configure / Restore", "Configure / Restore");
          await untilText(page, '[data-testid="agent-config-line"]', (t) => t === "Configured by Veltrix", "configured line");
          await page.click('[data-testid="agent-configure"]');
          await page.waitForSelector('[data-testid="setup-choice"]');
          await untilText(page, '[data-testid="setup-choice"]', (t) => t.includes("Backed up at"), "backup time");
          // Restore rewrites settings.json from the backup: it asks first,
          // naming the file, and Cancel changes nothing.
          const managed = readFileSync(settingsPath, "utf8");
          await page.click('[data-testid="setup-restore"]');
          await page.waitForSelector('[data-testid="setup-restore-confirm"]');
          assert((await text(page, '[data-testid="setup-restore-confirm-subject"]')).startsWith("~/.claude/settings.json"), "the file named");
          await keepShot(page, "setup-restore-confirm-800-light-en");
          await page.click('[data-testid="confirm-cancel"]');
          await eventually(async () => (await page.locator('[data-testid="setup-restore-confirm"]').count()) === 0, "cancelled");
          await page.waitForTimeout(300);
          assertEqual(await callsOf(harness, "RestoreClaudeCodeConfig"), [], "Cancel restores nothing");
          assertEqual(readFileSync(settingsPath, "utf8"), managed, "settings.json unchanged");
          await page.click('[data-testid="setup-restore"]');
          await page.waitForSelector('[data-testid="setup-restore-confirm"]');
          await page.click('[data-testid="confirm-ok"]');
          await eventually(async () => (await page.locator('[data-testid="setup-dialog-claude"]').count()) === 0, "closed after restore");
          await eventually(() => JSON.stringify(JSON.parse(readFileSync(settingsPath, "utf8"))) === JSON.stringify(original),
            "original settings.json restored");
        },
        { harnessArgs: harnessArgs(), init: CLIPBOARD },
      ),
  ],
  [
    "Claude Code: a failed connectivity check keeps the guide from saying All Set, with what failed and Verify Again",
    (browser) =>
      withPage(
        browser,
        "setup-not-done",
        async (page, harness) => {
          agentProgram(harness, "claude", "2.0.14 (Claude Code)");
          await page.reload();
          await openSetup(page, "claude");
          await page.click('[data-testid="setup-next"]');
          await page.waitForSelector('[data-testid="setup-configure"]');
          // The service goes away: the settings are written and verified
          // locally, the connectivity check cannot pass.
          await harness.request("POST", "/__harness/service-stop", {});
          await page.click('[data-testid="setup-apply"]');
          await page.waitForSelector('[data-testid="setup-verify-result"]');
          await eventually(async () => (await page.locator('[data-testid="setup-probe"]').count()) === 1, "the probe's line", 20000);
          assert(!(await text(page, '[data-testid="setup-probe"]')).includes("Passed"), "the probe did not pass");
          await page.click('[data-testid="setup-next"]');
          await page.waitForSelector('[data-testid="setup-guide"]');
          assertEqual(await page.locator('[data-testid="setup-all-set"]').count(), 0, "no All Set");
          assertEqual(await page.getAttribute('[data-testid="setup-guide"]', "data-verdict"), "connectivity", "the connectivity check failed");
          assert((await text(page, '[data-testid="setup-not-done"]')).includes("Setup is not finished"), "not finished");
          const why = await text(page, '[data-testid="setup-not-done-why"]');
          assert(why.startsWith("The connectivity check failed (") && why.includes("then verify again"), `what to do: ${why}`);
          await keepShot(page, "setup-not-done-800-light-en");
          const before = (await callsOf(harness, "CheckManagedRuntimeConnectivity")).length;
          await page.click('[data-testid="setup-verify-again"]');
          await eventually(async () => (await callsOf(harness, "CheckManagedRuntimeConnectivity")).length > before, "checked again", 20000);
          await page.waitForSelector('[data-testid="setup-verify-result"]');
        },
        { harnessArgs: harnessArgs() },
      ),
  ],
  [
    "Codex CLI: detect, three-line preview, verify with warnings and connectivity, guide and terminal",
    (browser) =>
      withPage(
        browser,
        "setup-codex",
        async (page, harness) => {
          agentProgram(harness, "codex", "codex-cli 0.177.3");
          await page.reload();
          await openSetup(page, "codex");
          assertEqual(await step(page, "codex"), "detect", "detect first");
          await untilText(page, '[data-testid="setup-installed"]', (t) => t.includes("Codex CLI Installed"), "installed");
          await page.click('[data-testid="setup-next"]');
          await page.waitForSelector('[data-testid="setup-configure"]');
          await untilText(page, '[data-testid="setup-current"]', (t) => t === "No Veltrix-managed configuration is active yet.", "current");
          const lines = (await untilText(page, '[data-testid="setup-preview"]', (t) => t.split("\n").length === 3, "three lines")).split("\n");
          const state = await harness.call("GetCodexConfig");
          assertEqual(lines.slice(0, 2), [`model = "${state.model || "gpt-5-codex"}"`, 'model_provider = "veltrix"'], "model lines");
          assert(/^base_url = "http:\/\/127\.0\.0\.1:\d+/.test(lines[2]), `base_url line: ${lines[2]}`);
          await page.click('[data-testid="setup-apply"]');
          await page.waitForSelector('[data-testid="setup-verify-result"]');
          const result = await untilText(
            page,
            '[data-testid="setup-verify-result"]',
            (t) => t === "Configuration Successful" || t === "Written, but may be overridden by environment variables",
            "verify result",
          );
          const verify = (await callsOf(harness, "VerifyCodexConfig")).length;
          assertEqual(verify, 1, "verified once");
          if (result === "Configuration Successful") {
            await page.waitForSelector('[data-testid="setup-probe"]');
            await untilText(page, '[data-testid="setup-probe"]', (t) => t.includes("Connectivity Check"), "probe shown", 20000);
            assertEqual(await callsOf(harness, "CheckManagedRuntimeConnectivity"), [["codex"]], "probe runtime");
          }
          const reply = await harness.call("VerifyCodexConfig");
          if ((reply?.warnings ?? []).length > 0) {
            // Listed in the page's language.
            await eventually(async () => (await page.locator('[data-testid="setup-warnings"] li').count()) === reply.warnings.length,
              "warnings listed");
            const shown = await page.locator('[data-testid="setup-warnings"] li').allInnerTexts();
            assertEqual(shown.length, reply.warnings.length, "warnings listed");
            assert(shown.every((w) => !/[\u4e00-\u9fff]/.test(w)), `warnings in English: ${JSON.stringify(shown)}`);
          }
          const probed = result === "Configuration Successful" && (await text(page, '[data-testid="setup-probe"]')).includes("Passed");
          await page.click('[data-testid="setup-next"]');
          await page.waitForSelector('[data-testid="setup-guide"]');
          await eventually(async () => (await page.locator('[data-testid="setup-command"]').count()) === 2, "two guide commands");
          // "All Set!" only when every check passed; else what failed and what to do.
          assertEqual(await page.locator('[data-testid="setup-all-set"]').count(), probed ? 1 : 0, "All Set only after every check");
          assertEqual(await page.locator('[data-testid="setup-not-done"]').count(), probed ? 0 : 1, "the failed check stays");
          assertEqual(await page.locator('[data-testid="setup-command"]').allInnerTexts(), ["codex", 'codex "help me understand this repo"'], "guide");
          await page.click('[data-testid="setup-terminal"]');
          const args = await terminalArgs(harness, 0);
          assertEqual(args.at(-1), "codex", `terminal arguments ${JSON.stringify(args)}`);
          await page.click('[data-testid="setup-done"]');
          await eventually(async () => (await text(page, '[data-testid="agent-config-line"]')) === "Configured by Veltrix", "configured");
          await eventually(async () => !(await page.locator('[data-testid="agent-reset"]').isDisabled()), "Reset Config enabled with an API URL");
        },
        { harnessArgs: harnessArgs() },
      ),
  ],
];

await run(tests);
