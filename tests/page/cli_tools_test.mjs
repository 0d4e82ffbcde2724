// Browser tests of the CLI tools view against the page harness backed by the
// real App; every request that leaves 127.0.0.1 is aborted.
import { assert, assertEqual, eventually, run, withPage } from "./harness.mjs";

const text = (page, sel) => page.locator(sel).first().innerText();
const toasts = (page) => page.locator(".toast .toast-text").allInnerTexts();

async function offline(page) {
  await page.context().route("**/*", (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === "127.0.0.1" || url.protocol === "data:") return route.continue();
    return route.abort();
  });
}

const tests = [
  [
    "status line: fields, arrows, previews, runtime switch and save",
    (browser) =>
      withPage(browser, "statusline", async (page) => {
        await offline(page);
        await page.click('[data-testid="nav-claudeCode"]');
        await page.waitForSelector('[data-testid="statusline"]');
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
    "diagnosis: nothing runs until started, then a report",
    (browser) =>
      withPage(browser, "diagnosis", async (page) => {
        await offline(page);
        await page.click('[data-testid="nav-claudeCode"]');
        await page.click('[data-testid="cli-tab-diagnosis"]');
        assertEqual(await text(page, '[data-testid="diag-start-claude"]'), "Start Diagnosis", "idle");
        assertEqual(await page.locator('[data-testid="diag-result-claude"]').count(), 0, "no report before start");
        await page.click('[data-testid="diag-start-claude"]');
        await page.waitForSelector('[data-testid="diag-result-claude"]', { timeout: 60000 });
        const state = await text(page, '[data-testid="diag-state-claude"]');
        assert(state.includes("Installed") || state.includes("Not Detected"), `state line: ${state}`);
        assertEqual(await text(page, '[data-testid="diag-start-claude"]'), "Re-diagnose", "after a run");
        assertEqual(await page.locator('[data-testid="diag-result-codex"]').count(), 0, "codex untouched");
      }),
  ],
];

await run(tests);
