// Browser tests of the CLI tools view against the page harness backed by the
// real App; every request that leaves 127.0.0.1 is aborted.
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { assert, assertEqual, eventually, run, scaled, withPage } from "./harness.mjs";
import { CANARY } from "./canary.mjs";
import { keepShot } from "./design_steps.mjs";

const text = (page, sel) => page.locator(sel).first().innerText();
const toasts = (page) => page.locator(".toast .toast-text").allInnerTexts();

async function offline(page) {
  await page.context().route("**/*", (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === "127.0.0.1" || url.protocol === "data:") return route.continue();
    return route.abort();
  });
}

const selectedFields = (page) => page.locator('[data-testid="sl-selected"] li').evaluateAll((els) => els.map((e) => e.dataset.field));
const readJSON = (harness, rel) => JSON.parse(harness.readHomeFile(rel));
const clipboard = async (harness) => (await harness.calls()).shell.clipboard ?? [];
const callsOf = async (harness, method) => (await harness.calls()).calls.filter((c) => c.method === method).map((c) => c.args);

const tests = [
  [
    "status line: fields, arrows, previews, runtime switch and save",
    (browser) =>
      withPage(browser, "statusline", async (page) => {
        await offline(page);
        await page.click('[data-testid="nav-claudeCode"]');
        await page.waitForSelector('[data-testid="statusline"][data-loaded="true"]');
        const selected = () => page.locator('[data-testid="sl-selected"] li').evaluateAll((els) => els.map((e) => e.dataset.field));
        for (const id of await selected()) await page.click(`[data-testid="sl-field-${id}"]`);
        assertEqual(await selected(), [], "cleared");
        await page.click('[data-testid="sl-field-model"]');
        await page.click('[data-testid="sl-field-git"]');
        assertEqual(await text(page, '[data-testid="sl-preview"]'), "Sonnet 4.5 | main", "separated preview");
        await page.click('[data-testid="sl-up-git"]');
        assertEqual(await selected(), ["git", "model"], "moved up");
        await page.check('[data-testid="sl-compact"]');
        assertEqual(await text(page, '[data-testid="sl-preview"]'), "main Sonnet 4.5", "compact preview");
        await page.click('[data-testid="sl-runtime-codex"]');
        for (const id of await selected()) await page.click(`[data-testid="sl-field-${id}"]`);
        await page.click('[data-testid="sl-field-model-name"]');
        await page.click('[data-testid="sl-field-git-branch"]');
        assertEqual(await text(page, '[data-testid="sl-preview"]'), "gpt-5 · main", "codex preview");
        await page.click('[data-testid="sl-runtime-claude"]');
        assertEqual(await selected(), ["git", "model"], "unsaved claude choice kept");
        await page.click('[data-testid="sl-save"]');
        await eventually(async () => (await toasts(page)).includes("StatusLine config saved"), "save toast");
        await page.click('[data-testid="sl-runtime-codex"]');
        await page.click('[data-testid="sl-save"]');
        await eventually(async () => (await toasts(page)).includes("Codex status line config saved"), "codex save toast");
      }),
  ],
  [
    "status line: a stored latency is dropped on load and save; the files in HOME; install",
    (browser) =>
      withPage(browser, "statusline-files", async (page, harness) => {
        await offline(page);
        mkdirSync(path.join(harness.home, ".veltrix"), { recursive: true });
        writeFileSync(
          path.join(harness.home, ".veltrix/statusline.json"),
          JSON.stringify({ port: "8080", show: ["model", "latency", "git", "provider", "success_rate"], compact: false }),
        );
        await page.click('[data-testid="nav-claudeCode"]');
        await page.waitForSelector('[data-testid="statusline"][data-loaded="true"]');
        await eventually(async () => JSON.stringify(await selectedFields(page)) === JSON.stringify(["model", "git"]), "loaded without the dropped fields");
        assertEqual(await page.locator('[data-testid="sl-field-latency"]').count(), 0, "latency not offered");
        await page.click('[data-testid="sl-down-model"]');
        await page.click('[data-testid="sl-save"]');
        await eventually(async () => (await toasts(page)).includes("StatusLine config saved"), "save toast");
        const saved = readJSON(harness, ".veltrix/statusline.json");
        assertEqual([saved.show, saved.compact], [["git", "model"], false], "statusline.json without latency");

        await page.click('[data-testid="sl-runtime-codex"]');
        for (const id of await selectedFields(page)) await page.click(`[data-testid="sl-field-${id}"]`);
        await page.click('[data-testid="sl-field-model-name"]');
        await page.click('[data-testid="sl-field-git-branch"]');
        await page.click('[data-testid="sl-save"]');
        await eventually(async () => (await toasts(page)).includes("Codex status line config saved"), "codex toast");
        const toml = harness.readHomeFile(".codex/config.toml");
        assert(/\[tui\][^[]*status_line\s*=\s*\[\s*"model-name"\s*,\s*"git-branch"\s*\]/.test(toml), `config.toml's [tui].status_line: ${toml}`);

        await page.click('[data-testid="sl-runtime-claude"]');
        assertEqual(await selectedFields(page), ["git", "model"], "Claude's choice kept");
        await page.click('[data-testid="sl-install"]');
        await eventually(async () => (await toasts(page)).includes("StatusLine installed to Claude Code"), "install toast");
        const settings = readJSON(harness, ".claude/settings.json");
        assert(String(settings.statusLine?.command ?? "").includes(".veltrix/statusline-bin"), `settings.json statusLine: ${JSON.stringify(settings.statusLine)}`);
        await eventually(async () => (await page.locator('[data-testid="sl-installed"]').count()) === 1, "installed badge");
        assertEqual(await text(page, '[data-testid="sl-install"]'), "Reinstall", "install offered again as a reinstall");
        assertEqual(readJSON(harness, ".veltrix/statusline.json").show, ["git", "model"], "install saved the choice");
      }),
  ],
  [
    "diagnosis: Copy Report copies the JSON with two-space indentation; Auto Repair repairs and diagnoses again",
    (browser) =>
      withPage(browser, "diagnosis-repair", async (page, harness) => {
        await offline(page);
        await page.click('[data-testid="nav-claudeCode"]');
        await page.click('[data-testid="cli-tab-diagnosis"]');
        assertEqual(await callsOf(harness, "DiagnoseClaudeCode"), [], "nothing runs before the start");
        await page.click('[data-testid="diag-start-claude"]');
        await page.waitForSelector('[data-testid="diag-result-claude"]', { timeout: scaled(60000) });
        const suggestions = await page.locator('[data-testid="diag-suggestions-claude"] li').allInnerTexts();
        assert(suggestions.length > 0, "suggestions shown");
        await page.click('[data-testid="diag-copy-claude"]');
        await eventually(async () => (await clipboard(harness)).length === 1, "copied");
        const [copied] = await clipboard(harness);
        const report = JSON.parse(copied);
        assertEqual(copied, JSON.stringify(report, null, 2), "two-space JSON");
        // The report is the program's own; the page shows it in its language.
        assertEqual(report.suggestions.length, suggestions.length, "the shown report");
        assert(suggestions.every((line) => !/[\u4e00-\u9fff]/.test(line)), `suggestions in English: ${JSON.stringify(suggestions)}`);
        assert(Array.isArray(report.paths) && Array.isArray(report.issues), "paths and issues in the report");
        await eventually(async () => (await toasts(page)).includes("Copied"), "copied toast");

        // Auto Repair rewrites the user's settings file: it asks first,
        // naming the file, and Cancel changes nothing.
        const settingsText = () => {
          try {
            return harness.readHomeFile(".claude/settings.json");
          } catch {
            return null;
          }
        };
        const before = settingsText();
        await page.click('[data-testid="diag-repair-claude"]');
        await page.waitForSelector('[data-testid="confirm-dialog"]');
        assertEqual(await text(page, '[data-testid="confirm-dialog-subject"]'), "~/.claude/settings.json", "the file named");
        await page.click('[data-testid="confirm-cancel"]');
        await eventually(async () => (await page.locator('[data-testid="confirm-dialog"]').count()) === 0, "cancelled");
        await page.waitForTimeout(300);
        assertEqual(await callsOf(harness, "RepairClaudeCodeEnv"), [], "Cancel repairs nothing");
        assertEqual(settingsText(), before, "the file unchanged");
        await page.click('[data-testid="diag-repair-claude"]');
        await page.click('[data-testid="confirm-ok"]');
        await eventually(async () => (await callsOf(harness, "RepairClaudeCodeEnv")).length === 1, "repair called");
        await eventually(async () => (await callsOf(harness, "DiagnoseClaudeCode")).length === 2, "diagnosed again", 60000);
        const env = readJSON(harness, ".claude/settings.json").env ?? {};
        assertEqual([env.ANTHROPIC_BASE_URL, env.ANTHROPIC_AUTH_TOKEN], [harness.service, CANARY.kHarnessApiKey], "repaired settings");
        await page.waitForSelector('[data-testid="diag-start-claude"]:not([disabled])');
        await eventually(async () => (await page.locator('[data-testid="diag-paths-claude"]').innerText()).includes("ANTHROPIC_BASE_URL"), "the new report");
        // "Repair completed" only when the new report lists no issue.
        const after = await harness.call("DiagnoseClaudeCode");
        const outcome = page.locator('[data-testid="diag-repair-outcome-claude"]');
        await outcome.waitFor();
        assertEqual(await outcome.getAttribute("data-done"), String((after.issues ?? []).length === 0), "the outcome follows the new report");
        if ((after.issues ?? []).length > 0) {
          assert((await outcome.innerText()).startsWith("The repair did not fix everything"), "not claimed done");
          assertEqual(await page.locator('[data-testid="diag-issues-claude"] li').count(), after.issues.length, "the issues stay listed");
        } else {
          assertEqual(await outcome.innerText(), "Repair completed", "done");
        }
      }, { harnessArgs: ["--signed-in", "yes", "--api-key", CANARY.kHarnessApiKey] }),
  ],
  [
    "diagnosis: a repair that leaves an issue does not say Repair completed; the issues stay listed in English",
    (browser) =>
      withPage(browser, "diagnosis-repair-left", async (page, harness) => {
        await offline(page);
        // A shell profile that sets the key: the repair writes settings.json
        // but leaves the user's profile alone.
        writeFileSync(path.join(harness.home, ".bashrc"), "export ANTHROPIC_BASE_URL=https://old.example.test\n");
        await page.click('[data-testid="nav-claudeCode"]');
        await page.click('[data-testid="cli-tab-diagnosis"]');
        await page.click('[data-testid="diag-start-claude"]');
        await page.waitForSelector('[data-testid="diag-result-claude"]', { timeout: scaled(60000) });
        await page.click('[data-testid="diag-repair-claude"]');
        await page.click('[data-testid="confirm-ok"]');
        const outcome = page.locator('[data-testid="diag-repair-outcome-claude"]');
        await outcome.waitFor({ timeout: scaled(60000) });
        assertEqual(await outcome.getAttribute("data-done"), "false", "not done");
        const issues = await page.locator('[data-testid="diag-issues-claude"] li').allInnerTexts();
        assert(issues.includes("Shell configuration files set ANTHROPIC_* variables, which may override settings.json"), `the shell issue stays: ${JSON.stringify(issues)}`);
        assertEqual((await outcome.innerText()).trim(), `The repair did not fix everything: ${issues.length} issue(s) remain. Follow the suggestions below, or run the one-click setup from the dashboard.`, "what is left");
        assert(!(await toasts(page)).includes("Repair completed"), "no Repair completed toast");
        await outcome.scrollIntoViewIfNeeded();
        await keepShot(page, "cli-repair-incomplete-800-light-en");
      }, { harnessArgs: ["--signed-in", "yes", "--api-key", CANARY.kHarnessApiKey] }),
  ],
  [
    "diagnosis: nothing runs until started, then a report",
    (browser) =>
      withPage(browser, "diagnosis", async (page) => {
        await offline(page);
        await page.click('[data-testid="nav-claudeCode"]');
        await page.click('[data-testid="cli-tab-diagnosis"]');
        assertEqual(await text(page, '[data-testid="diag-start-claude"]'), "Start Diagnosis", "idle");
        assertEqual(await page.locator('[data-testid="diag-result-claude"]').count(), 0, "no report before start");
        await page.click('[data-testid="diag-start-claude"]');
        await page.waitForSelector('[data-testid="diag-result-claude"]', { timeout: scaled(60000) });
        const state = await text(page, '[data-testid="diag-state-claude"]');
        assert(state.includes("Installed") || state.includes("Not Detected"), `state line: ${state}`);
        assertEqual(await text(page, '[data-testid="diag-start-claude"]'), "Re-diagnose", "after a run");
        assertEqual(await page.locator('[data-testid="diag-result-codex"]').count(), 0, "codex untouched");
      }),
  ],
];

await run(tests);
