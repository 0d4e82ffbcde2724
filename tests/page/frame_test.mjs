// Browser tests of the page's frame, languages, events, Settings and About,
// against the page harness backed by the real App.
import { assert, assertEqual, eventually, run, withPage } from "./harness.mjs";

const VIEWS = ["dashboard", "chat", "subscription", "extensions", "claudeCode", "settings", "about"];

const text = (page, sel) => page.locator(sel).first().innerText();
const toasts = (page) => page.locator(".toast .toast-text").allInnerTexts();
// Closes every toast by its close button, one at a time.
async function closeToasts(page) {
  for (let n = await page.locator(".toast .toast-close").count(); n > 0; n--) {
    await page.locator(".toast .toast-close").first().click();
  }
}

async function openView(page, id) {
  await page.click(`[data-testid="nav-${id}"]`);
  await page.waitForSelector(`[data-view="${id}"]`, { state: "visible" });
}

const tests = [
  [
    "loads on the dashboard and switches through all seven views",
    (browser) =>
      withPage(browser, "views", async (page) => {
        const order = await page.locator("nav [data-testid^=nav-]").evaluateAll((els) => els.map((e) => e.dataset.testid));
        assertEqual(order, VIEWS.map((v) => `nav-${v}`), "navigation order");
        assert(await page.locator('[data-view="dashboard"]').isVisible(), "the start view is the dashboard");
        assert((await text(page, '[aria-current="page"]')).includes("Dashboard"), "the dashboard button is highlighted");
        for (const id of [...VIEWS].reverse()) {
          await openView(page, id);
          const shown = await page.locator("[data-view]:visible").evaluateAll((els) => els.map((e) => e.dataset.view));
          assertEqual(shown, [id], `only ${id} shows`);
          assertEqual(await page.locator('[aria-current="page"]').getAttribute("data-testid"), `nav-${id}`, "highlight");
        }
        // The dashboard is built: no placeholder, its sign-in card shows.
        await openView(page, "dashboard");
        assertEqual(await page.locator('[data-view="dashboard"] [data-testid=placeholder]').count(), 0, "no dashboard placeholder");
        assert(await page.locator('[data-testid="login-card"]').isVisible(), "sign-in card");
        assertEqual(await page.locator('[data-testid="nav-chat"] .nav-badge').getAttribute("title"),
          "This feature is still in beta. Stability and output quality are not guaranteed yet.", "beta hint");
        // The start-up update check found no newer release (the fake gives 0.0.0): no badge.
        assertEqual(await page.locator('[data-testid="about-badge"]').count(), 0, "no About badge");
      }),
  ],
  [
    "language: browser zh-CN starts Chinese, English persists across a reload and reaches SetLocale",
    (browser) =>
      withPage(
        browser,
        "lang",
        async (page, harness) => {
          assertEqual(await text(page, '[data-testid="nav-dashboard"] .nav-label'), "状态", "Chinese at first start");
          assertEqual(await page.evaluate(() => localStorage.getItem("tovik-locale")), "zh", "stored zh");
          await eventually(async () => (await harness.calls()).locale === "zh", "App learned zh at start");

          await page.click('[data-testid="language-button"]');
          assertEqual(await page.locator('[data-testid="language-button"]').getAttribute("title"), "语言", "tooltip");
          assertEqual(await page.locator('[data-testid="language-zh"]').getAttribute("aria-checked"), "true", "current highlighted");
          await page.click('[data-testid="language-en"]');
          assertEqual(await page.locator('[data-testid="language-menu"]').count(), 0, "a choice closes the menu");
          const labels = await page.locator("nav .nav-label").allInnerTexts();
          assertEqual(labels, ["Dashboard", "Chat", "Subscription", "Extensions", "CLI", "Settings", "About"], "English labels");
          assertEqual(await page.evaluate(() => localStorage.getItem("tovik-locale")), "en", "stored en");
          // The page tells the App without waiting for it.
          await eventually(async () => (await harness.calls()).locale === "en", "App learned en");
          const calls = await harness.calls();
          const setLocale = calls.calls.filter((c) => c.method === "SetLocale").map((c) => c.args);
          assertEqual(setLocale, [["zh"], ["en"]], "SetLocale at start and on the change");

          // A click outside closes the menu.
          await page.click('[data-testid="language-button"]');
          await page.mouse.click(600, 300);
          assertEqual(await page.locator('[data-testid="language-menu"]').count(), 0, "outside click closes");

          await harness.clearCalls();
          await page.reload();
          await page.waitForSelector('[data-testid="nav-dashboard"]');
          assertEqual(await text(page, '[data-testid="nav-dashboard"] .nav-label'), "Dashboard", "English after reload");
          await eventually(async () => {
            const c = await harness.calls();
            return JSON.stringify(c.calls.filter((x) => x.method === "SetLocale").map((x) => x.args)) === '[["en"]]';
          }, "SetLocale en after reload");
        },
        { locale: "zh-CN" },
      ),
  ],
  [
    "language: an unknown stored code shows Chinese; a browser language other than zh starts English",
    async (browser) => {
      await withPage(
        browser,
        "lang-fr",
        async (page, harness) => {
          assertEqual(await text(page, '[data-testid="nav-settings"] .nav-label'), "配置", "Chinese fallback");
          await eventually(async () => (await harness.calls()).locale === "fr", "SetLocale with the stored code");
        },
        { locale: "en-US", init: () => localStorage.setItem("tovik-locale", "fr") },
      );
      await withPage(
        browser,
        "lang-en",
        async (page) => {
          assertEqual(await text(page, '[data-testid="nav-settings"] .nav-label'), "Settings", "English");
          assertEqual(await page.evaluate(() => localStorage.getItem("tovik-locale")), "en", "stored en");
        },
        { locale: "de-DE" },
      );
    },
  ],
  [
    "Settings reads and writes managed_model_sync_enabled in config.yaml",
    (browser) =>
      withPage(browser, "settings", async (page, harness) => {
        await openView(page, "settings");
        assertEqual(await text(page, '[data-view="settings"] h1'), "Configuration", "title");
        assert((await text(page, '[data-view="settings"]')).includes("Sync Managed Model Lists"), "switch label");
        const sw = page.locator('[data-testid="model-sync"]');
        assert(!(await sw.isChecked()), "off by default");
        await sw.check();
        await page.click('[data-testid="save-config"]');
        await eventually(async () => (await toasts(page)).includes("Configuration saved"), "saved toast");
        assert(/managed_model_sync_enabled: true/.test(harness.readHomeFile(".veltrix/config.yaml")), "true in config.yaml");

        // Shown again: the switch follows the file.
        await openView(page, "about");
        await openView(page, "settings");
        await eventually(() => page.locator('[data-testid="model-sync"]').isChecked(), "switch on after reopening");
        await page.locator('[data-testid="model-sync"]').uncheck();
        await page.click('[data-testid="save-config"]');
        // false is the key's empty value, which the file leaves out.
        await eventually(() => !/managed_model_sync_enabled: true/.test(harness.readHomeFile(".veltrix/config.yaml")), "no longer true in config.yaml");
        assertEqual(await harness.call("GetGlobalConfig"), { managedModelSyncEnabled: false }, "read back");
        const sets = (await harness.calls()).calls.filter((c) => c.method === "SetGlobalConfig").map((c) => c.args);
        assertEqual(sets, [[{ managedModelSyncEnabled: true }], [{ managedModelSyncEnabled: false }]], "SetGlobalConfig arguments");
      }),
  ],
  [
    "About shows the version, platform and an available release; installing outside an install root is refused",
    (browser) =>
      withPage(
        browser,
        "about",
        async (page, harness) => {
          const info = await harness.call("GetAppVersion");
          await openView(page, "about");
          await eventually(async () => (await text(page, '[data-testid="about-version"]')) === info.version, "version shown");
          assertEqual(await text(page, '[data-testid="about-platform"]'), info.platform, "platform shown");
          await eventually(async () => (await page.locator('[data-testid="update-available"]').count()) === 1, "update shown");
          assert((await text(page, '[data-testid="update-available"]')).includes("99.0.0"), "the available version");
          const button = page.locator('[data-testid="update-available"] button');
          assertEqual((await button.innerText()).trim(), "Download", "the linux button");
          await button.click();
          const refusal = "automatic updates are only available in an installed copy; please update manually in development mode";
          await eventually(async () => (await toasts(page)).some((t) => t.includes(refusal)), "the refusal as an error toast");
          const calls = (await harness.calls()).calls.filter((c) => c.method === "ExecuteUpdate").map((c) => c.args);
          assertEqual(calls, [["https://downloads.example.test/veltrix-99.0.0-linux-amd64.zip", "99.0.0"]], "ExecuteUpdate arguments");
          // Toasts can be closed by hand.
          await closeToasts(page);
          await eventually(async () => (await page.locator(".toast").count()) === 0, "toasts closed");
        },
        {
          harnessArgs: [
            "--update",
            JSON.stringify({ version: "99.0.0", downloadUrl: "https://downloads.example.test/veltrix-99.0.0-linux-amd64.zip" }),
          ],
        },
      ),
  ],
  [
    "About: a failed update check shows its error and never claims the version is the latest",
    (browser) =>
      withPage(
        browser,
        "about-failed",
        async (page, harness) => {
          // The service's answer is not JSON: the check fails.
          const error = "failed to parse version info";
          await openView(page, "about");
          await eventually(async () => (await toasts(page)).some((t) => t.includes(error)), "the error as a toast");
          assertEqual(await page.locator('[data-testid="up-to-date"]').count(), 0, "no up-to-date claim");
          assertEqual(await page.locator('[data-testid="update-available"]').count(), 0, "no release shown");
          await closeToasts(page);
          await page.click('[data-testid="check-updates"]');
          await eventually(async () => (await toasts(page)).some((t) => t.includes(error)), "the error again on a second check");
          assertEqual(await page.locator('[data-testid="up-to-date"]').count(), 0, "still no up-to-date claim");
          const checks = (await harness.calls()).calls.filter((c) => c.method === "GetAppUpdateInfo").length;
          assert(checks >= 2, `GetAppUpdateInfo asked on opening and on the button (${checks})`);
        },
        { harnessArgs: ["--update", "not a version answer"] },
      ),
  ],
  [
    "About: a release no newer than the build is up to date",
    (browser) =>
      withPage(
        browser,
        "about-current",
        async (page) => {
          await openView(page, "about");
          await eventually(async () => (await page.locator('[data-testid="up-to-date"]').count()) === 1, "up to date shown");
          const shown = await text(page, '[data-testid="up-to-date"]');
          assert(shown.includes("You're up to date") && shown.includes("Version 0.0.1 is the latest version"), `the up-to-date lines (${shown})`);
          assertEqual(await toasts(page), [], "no toast");
        },
        {
          harnessArgs: ["--update", JSON.stringify({ version: "0.0.1", downloadUrl: "https://downloads.example.test/old.zip" })],
        },
      ),
  ],
  [
    "events: install progress, market lists, update progress and log, agent session updates",
    (browser) =>
      withPage(browser, "events", async (page, harness) => {
        // runtime-install-progress moves the dashboard's display of that runtime.
        await page.click('[data-testid="agent-tab-codex"]');
        await harness.emit("runtime-install-progress", {
          runtime: "codex", percentage: 42, downloadedBytes: 4194304, totalBytes: 10485760, bytesPerSecond: 1048576, message: "Downloading codex",
        });
        const codex = page.locator('[data-testid="install-progress-codex"]');
        await codex.waitFor();
        assert((await codex.innerText()).includes("42%"), "42%");
        assert((await codex.innerText()).includes("Downloading codex"), "message");
        assert((await codex.innerText()).includes("4.00 MB / 10.0 MB · 1.00 MB/s"), "bytes and speed");
        await page.click('[data-testid="agent-tab-claude"]');
        assertEqual(await page.locator('[data-testid="install-progress-claude"]').count(), 0, "claude untouched");
        await page.click('[data-testid="agent-tab-codex"]');
        await harness.emit("runtime-install-progress", { runtime: "codex", percentage: 100, message: "Done" });
        await eventually(async () => (await codex.innerText()).includes("100%"), "100%");

        // market:*:updated replace the market lists of the extensions view.
        await openView(page, "extensions");
        for (const kind of ["agents", "commands"]) {
          await page.click(`[data-testid="ext-tab-${kind}"]`);
          await page.click('[data-testid="ext-sub-market"]');
          await harness.emit(`market:${kind}:updated`, [{ name: `${kind}-a` }, { name: `${kind}-b` }]);
          await eventually(async () => (await text(page, '[data-testid="ext-count-market"]')) === "2", `${kind} 2 items`);
          await harness.emit(`market:${kind}:updated`, [{ name: `${kind}-c` }]);
          await eventually(async () => (await text(page, '[data-testid="ext-list-market"]')).includes(`${kind}-c`), `${kind} replaced`);
          assertEqual(await text(page, '[data-testid="ext-count-market"]'), "1", `${kind} 1 item`);
        }

        // update-progress and update-log reach the About view.
        await openView(page, "about");
        await page.waitForTimeout(200);
        await harness.emit("update-progress", { phase: "backup", percentage: 30, message: "Saving the old version", speed: 2.46 });
        const progress = page.locator('[data-testid="update-progress"]');
        await eventually(async () => (await progress.innerText()).includes("Backing up"), "phase name");
        assert((await progress.innerText()).includes("30% · 2.5 MB/s"), "percentage and speed");
        assert((await progress.innerText()).includes("Saving the old version"), "message");
        await harness.emit("update-progress", { phase: "odd-phase", percentage: 50, detail: "only detail", speed: 0 });
        await eventually(async () => (await progress.innerText()).includes("odd-phase"), "unknown phase as it comes");
        assert(!(await progress.innerText()).includes("MB/s"), "no speed at 0");
        assert((await progress.innerText()).includes("only detail"), "detail when no message");
        await harness.emit("update-log", { line: "hello log" });
        await eventually(() => page.consoleLines.some((l) => l.startsWith("log: [Update]")), "update-log on the console");

        // agent:session-updated updates the agent tab's list and conversation.
        await openView(page, "chat");
        const session = {
          id: "s-1", runtime: "claude", model: "m", title: "From the event", workingDir: "/tmp",
          messages: [{ id: "m1", role: "assistant", content: "streamed words", createdAt: "2026-01-01T00:00:00Z" }],
          running: true, thinking: false, pendingTurn: false, createdAt: "2026-01-01T00:00:00Z", updatedAt: "2026-01-01T00:00:01Z",
        };
        await harness.emit("agent:session-updated", session);
        await eventually(async () => (await text(page, '[data-testid="agent-sessions"]')).includes("From the event"), "list entry");
        await eventually(async () => (await text(page, '[data-testid="agent-messages"]')).includes("streamed words"), "conversation");
        await harness.emit("agent:session-updated", { ...session, id: "x-1", runtime: "codex", title: "Other runtime",
          messages: [{ id: "m2", role: "assistant", content: "codex words" }] });
        await harness.emit("agent:session-updated", { ...session, messages: [...session.messages, { id: "m3", role: "assistant", content: "more words" }] });
        await eventually(async () => (await text(page, '[data-testid="agent-messages"]')).includes("more words"), "shown session replaced");
        assert(!(await text(page, '[data-testid="agent-sessions"]')).includes("Other runtime"), "other runtime not listed");
        assert(!(await text(page, '[data-testid="agent-messages"]')).includes("codex words"), "other runtime not shown");
      }),
  ],
  [
    "the chat view is kept alive: unsent input survives a view change",
    (browser) =>
      withPage(browser, "keepalive", async (page) => {
        // Created while idle, before it is opened.
        await page.waitForSelector('[data-view="chat"]', { state: "attached" });
        await openView(page, "chat");
        await page.fill('[data-testid="agent-input"]', "not sent yet");
        await openView(page, "extensions");
        assert(!(await page.locator('[data-view="chat"]').isVisible()), "chat hidden");
        await openView(page, "chat");
        assertEqual(await page.inputValue('[data-testid="agent-input"]'), "not sent yet", "typed text kept");
      }),
  ],
  [
    "the page runtime: maximise toggle reaches the shell and its label follows the state",
    (browser) =>
      withPage(browser, "runtime", async (page, harness) => {
        await openView(page, "chat");
        const toggle = page.locator('[data-testid="maximise-toggle"]');
        assert((await toggle.innerText()).includes("Expand"), "Expand at first");
        await toggle.click();
        await eventually(async () => (await toggle.innerText()).includes("Restore"), "Restore after the toggle");
        const rec = await harness.calls();
        assertEqual(rec.shell.toggleMaximise, 1, "one toggle");
        assert(rec.calls.filter((c) => c.method === "runtime.WindowIsMaximised").length >= 2, "state queried again");
      }),
  ],
  [
    "the bridge refuses calls without the token and from another host",
    (browser) =>
      withPage(browser, "token", async (page, harness) => {
        const status = await page.evaluate(async () => {
          const r = await fetch("/__bridge/call", { method: "POST", body: JSON.stringify({ method: "GetAppVersion", args: [] }) });
          return r.status;
        });
        assertEqual(status, 403, "no token");
        const res = await fetch(harness.url.replace("127.0.0.1", "localhost") + "__bridge/call", {
          method: "POST", headers: { "X-Veltrix-Token": harness.token }, body: JSON.stringify({ method: "GetAppVersion", args: [] }),
        }).catch(() => ({ status: 403 }));
        assertEqual(res.status, 403, "wrong host");
        assertEqual(await page.locator('meta[name="veltrix-test-bridge"]').count(), 0, "token tag removed from the DOM");
      }),
  ],
];

await run(tests);
