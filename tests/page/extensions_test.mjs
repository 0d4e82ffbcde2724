// Browser tests of the extensions view against the page harness backed by the
// real App: the first calls, the target rules, the agent editor and the MCP
// editor for both agents (files under the harness's temporary HOME), and with
// the catalogues played by the fake catalogue: workflow packs, market
// installs, the MCP market's pages, plugins through a fake `claude`, untrusted
// descriptions and both languages.
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { assert, assertEqual, eventually, run, withPage } from "./harness.mjs";
import { languageOnly, shownTexts } from "./dictionaries.mjs";
import { zipArchive } from "./zip_archive.mjs";

const callsOf = async (harness, method) => (await harness.calls()).calls.filter((c) => c.method === method).map((c) => c.args);
const text = (page, sel) => page.locator(sel).innerText();

async function openExtensions(page) {
  await page.click('[data-testid="nav-extensions"]');
  await page.waitForSelector('[data-view="extensions"]');
}

async function message(page, want) {
  let last = "";
  await eventually(async () => {
    if ((await page.locator('[data-testid="ext-message"]').count()) === 0) return false;
    last = await text(page, '[data-testid="ext-message"]');
    return last.includes(want);
  }, `message "${want}"`).catch((e) => {
    e.message += ` (shown: "${last}")`;
    throw e;
  });
}

// ---- the scripted catalogues ----------------------------------------------

const WORK = process.env.PAGE_WORK ?? os.tmpdir();
mkdirSync(WORK, { recursive: true });
const scratch = mkdtempSync(path.join(WORK, "ext-fixtures-"));

// Descriptions that must never run: a script tag, an event handler and a
// javascript: link.
const HOSTILE =
  'Helps **review**. <script>window.__ran = "script"</script><img src="x" onerror="window.__ran = \'img\'"> ' +
  "[open](javascript:window.__ran='link')";

const skillZip = zipArchive([
  ["exts-main/", ""],
  ["exts-main/skills/", ""],
  ["exts-main/skills/pdf/", ""],
  ["exts-main/skills/pdf/SKILL.md", "---\nname: pdf\ndescription: PDF tools\n---\nRead PDFs.\n"],
]);

const repo = { repo_owner: "o", repo_name: "exts", repo_branch: "main" };
const mcpEntry = (n) => ({ name: `srv-${n}`, description: `Server ${n}`, package: `@fake/srv-${n}`, repository: `https://example.test/srv-${n}`, source: "official" });

const CATALOG = {
  extensions: {
    skill: [
      { type: "skill", name: "pdf", description: "PDF tools", key: "k-pdf", directory: "pdf", skill_path: "skills/pdf", ...repo },
      // Shown for Codex, but its adapter is Claude's: refused there.
      { type: "skill", name: "slides", description: "Slides", key: "k-slides", directory: "slides", runtime_targets: ["claude", "codex"], install_adapter: "claude-skill", ...repo },
      { type: "skill", name: "claude-notes", description: "Notes", key: "k-notes", directory: "notes", runtime_targets: ["claude"], ...repo },
    ],
    agent: [{ type: "agent", name: "planner", description: HOSTILE, key: "k-planner", file_path: "agents/planner.md", model: "opus", ...repo }],
    command: [{ type: "command", name: "ship", description: "Ships a release", key: "k-ship", file_path: "commands/ship.md", ...repo }],
  },
  manifests: {
    "k-pdf": { type: "skill", download_url: "/artifacts/pdf.zip", directory: "pdf", skill_path: "skills/pdf", ...repo },
    "k-planner": { type: "agent", download_url: "/artifacts/planner.md" },
    "k-ship": { type: "command", download_url: "/artifacts/ship.md" },
    "k-bad": { type: "command", download_url: "/artifacts/ship.md", checksum: "f".repeat(64), checksum_type: "sha256" },
  },
  artifacts: {
    "/artifacts/pdf.zip": { base64: skillZip.toString("base64") },
    "/artifacts/planner.md": "---\nname: planner\ndescription: Plans work\nmodel: opus\n---\nYou plan the work.\n",
    "/artifacts/ship.md": "Release now.",
  },
  plugin_marketplaces: [{ name: "tools", source: "github", repo: "fake/tools", description: "Tools" }],
  plugin_catalog: [
    { name: "lint", description: "Lints", version: "1.0.0", author: "a", marketplace: "tools" },
    { name: "broken", description: "Never installs", version: "0.1.0", author: "a", marketplace: "tools" },
  ],
  mcp_registries: [],
  // The second page repeats five names of the first.
  mcp_catalog: [...Array.from({ length: 30 }, (_, i) => mcpEntry(i)), ...Array.from({ length: 10 }, (_, i) => mcpEntry(25 + i))],
  workflow_packs: [
    {
      id: "p-starter", name: "Starter", description: HOSTILE, audience: "Developer/QA", goal: "Ship faster", color: "emerald", enabled: true, featured: true, sort_order: 1,
      items: [
        { type: "agent", name: "planner", key: "k-planner", file_path: "agents/planner.md", ...repo },
        { type: "command", name: "ship", key: "k-ship", file_path: "commands/ship.md", ...repo },
      ],
    },
    {
      id: "p-mixed", name: "Mixed", description: "One good, one bad", audience: "Writer、Developer", enabled: true, sort_order: 2,
      items: [
        { type: "agent", name: "planner", key: "k-planner", file_path: "agents/planner.md", ...repo },
        { type: "command", name: "bad", key: "k-bad", file_path: "commands/bad.md", ...repo },
      ],
    },
    {
      id: "p-soon", name: "Soon", description: "Nothing yet", audience: "Designer", enabled: true, sort_order: 3,
      items: [{ type: "skill", name: "future", key: "k-future", directory: "future", runtime_targets: ["claude"], install_adapter: "future-adapter", ...repo }],
    },
    {
      id: "p-codex", name: "Ops kit", description: "For Codex", audience: "Ops", enabled: true, sort_order: 4,
      items: [{ type: "skill", name: "cx", key: "k-cx", directory: "cx", runtime_targets: ["codex"], ...repo }],
    },
  ],
};
const catalogFile = path.join(scratch, "catalog.json");
writeFileSync(catalogFile, JSON.stringify(CATALOG));

// The fake `claude` of the plugin tests: records its arguments, lists one
// installed plugin and fails to install "broken@…".
const claudeLog = path.join(scratch, "claude-argv.log");
const pluginList = path.join(scratch, "plugins.json");
writeFileSync(pluginList, JSON.stringify([{ id: "lint@tools", version: "1.0.0", scope: "user", enabled: true }]));
const fakeClaude = path.join(scratch, "claude.sh");
writeFileSync(
  fakeClaude,
  `#!/bin/sh
printf '%s\\n' "$*" >> '${claudeLog}'
if [ "$2" = marketplace ] && [ "$3" = list ]; then echo '[]'; exit 0; fi
case "$3" in broken@*) echo "no such plugin"; exit 1;; esac
exit 0
`,
);
chmodSync(fakeClaude, 0o755);
const claudeArgv = () => (existsSync(claudeLog) ? readFileSync(claudeLog, "utf8").split("\n").filter(Boolean) : []);

const FRONTEND = process.env.PAGE_FRONTEND ?? path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../frontend");

// Visits every tab and its two lists (and the first pack) and returns the
// texts shown in the view.
async function sweep(page) {
  const seen = [];
  const grab = async () => seen.push(...(await shownTexts(page, '[data-view="extensions"]')));
  await page.setViewportSize({ width: 1280, height: 800 });
  for (const tab of ["recommended", "agents", "commands", "skills", "mcp", "plugins"]) {
    await page.click(`[data-testid="ext-tab-${tab}"]`);
    if (tab === "recommended") {
      await page.waitForSelector('[data-testid="pack-detail"]');
      await grab();
      continue;
    }
    await grab();
    await page.click('[data-testid="ext-sub-market"]');
    await page.locator('[data-testid="ext-market-row"]').first().waitFor();
    await grab();
    await page.click('[data-testid="ext-sub-installed"]');
  }
  await page.click('[data-testid="ext-tab-mcp"]');
  await page.click('[data-testid="mcp-new"]');
  await page.click('[data-testid="ext-target-codex"]');
  await grab();
  return seen;
}

const withCatalog = { harnessArgs: ["--catalog-scenario", catalogFile] };
const ranHostile = (page) => page.evaluate(() => window.__ran ?? null);

async function assertInert(page, scope) {
  assertEqual(await ranHostile(page), null, "no catalogue script ran");
  assertEqual(await page.locator(`${scope} script`).count(), 0, "no script element rendered");
  assertEqual(await page.locator(`${scope} [onerror]`).count(), 0, "no event handler attribute rendered");
  const hrefs = await page.locator(`${scope} a`).evaluateAll((as) => as.map((a) => a.getAttribute("href") ?? ""));
  assert(hrefs.every((h) => !/^\s*javascript:/i.test(h)), `no javascript: link (${JSON.stringify(hrefs)})`);
  for (const a of await page.locator(`${scope} a`).all()) await a.click().catch(() => {});
  assertEqual(await ranHostile(page), null, "clicking the links runs nothing");
}

async function openMarket(page, tab) {
  await page.click(`[data-testid="ext-tab-${tab}"]`);
  await page.click('[data-testid="ext-sub-market"]');
}

const marketRow = (page, name) => page.locator(`[data-testid="ext-market-row"][data-name="${name}"]`);

// Whether the agent's own MCP file holds the server `name`: Claude's
// .mcp.json, Codex's config.toml.
function mcpStored(harness, rt, name) {
  if (rt === "claude") {
    const file = path.join(harness.home, ".claude/.mcp.json");
    return existsSync(file) && Object.hasOwn(JSON.parse(readFileSync(file, "utf8")).mcpServers ?? {}, name);
  }
  const file = path.join(harness.home, ".codex/config.toml");
  return existsSync(file) && new RegExp(`^\\s*\\[mcp_servers\\.("?)${name}\\1\\]`, "m").test(readFileSync(file, "utf8"));
}

// Whether the install target `rt` is the chosen one ("true" or "false").
const pressed = (page, rt) => page.getAttribute(`[data-testid="ext-target-${rt}"]`, "aria-checked");

await run([
  [
    "opening the view makes its first calls; Claude-only tabs force the target",
    (browser) =>
      withPage(browser, "ext-open", async (page, harness) => {
        await openExtensions(page);
        await eventually(async () => (await callsOf(harness, "DiscoverCommands")).length === 1, "DiscoverCommands");
        assertEqual(await callsOf(harness, "ListWorkflowPacksForRuntime"), [["claude"]], "packs for claude");
        assertEqual(await callsOf(harness, "DiscoverSkillsForRuntime"), [["claude"]], "skills market");
        assertEqual((await callsOf(harness, "DiscoverAgents")).length, 1, "agents market");
        const tabs = await page.locator("[data-testid^=ext-tab-]").evaluateAll((els) => els.map((e) => e.innerText));
        assertEqual(tabs, ["Recommended", "Agents", "Commands", "Skills", "MCP", "Plugins"], "tab order");

        await page.click('[data-testid="ext-tab-skills"]');
        await page.click('[data-testid="ext-target-codex"]');
        assertEqual(await pressed(page, "codex"), "true", "codex chosen");
        assert((await text(page, '[data-testid="ext-target-hint"]')).includes("Codex compatibility"), "codex hint");
        await eventually(async () => (await callsOf(harness, "ListSkillsForRuntime")).some((a) => a[0] === "codex"), "codex skills");
        await page.click('[data-testid="ext-tab-agents"]');
        assertEqual(await pressed(page, "claude"), "true", "agents switch the target to claude");
        assert(await page.locator('[data-testid="ext-target-codex"]').isDisabled(), "codex not offered on agents");
      }),
  ],
  [
    "agents: a name is required, save selects the new one, delete asks first",
    (browser) =>
      withPage(browser, "ext-agents", async (page, harness) => {
        await openExtensions(page);
        await page.click('[data-testid="ext-tab-agents"]');
        await page.click('[data-testid="ext-new"]');
        assertEqual(await page.inputValue('[data-testid="ext-model"]'), "sonnet", "new agents default to sonnet");
        await harness.clearCalls();
        await page.click('[data-testid="ext-save"]');
        await message(page, "Name is required");
        assertEqual(await callsOf(harness, "SaveAgent"), [], "no call without a name");

        await page.fill('[data-testid="ext-name"]', "reviewer");
        await page.fill('[data-testid="ext-description"]', "Reviews code");
        await page.selectOption('[data-testid="ext-model"]', "opus");
        await page.fill('[data-testid="ext-content"]', "You review code.");
        await page.click('[data-testid="ext-save"]');
        await message(page, "Agent saved");
        assertEqual(await callsOf(harness, "SaveAgent"),
          [[{ name: "reviewer", description: "Reviews code", model: "opus", content: "You review code." }]], "SaveAgent args");
        await eventually(async () => (await page.locator('[data-testid="ext-installed-row"][data-selected="true"]').count()) === 1, "selected");
        assertEqual(await page.getAttribute('[data-testid="ext-installed-row"][data-selected="true"]', "data-name"), "reviewer", "saved one selected");
        assert(harness.readHomeFile(".claude/agents/reviewer.md").includes("You review code."), "agent file under HOME");

        await page.click('[data-testid="ext-delete"]');
        assert((await text(page, '[data-testid="ext-confirm"]')).includes('Are you sure you want to delete Agent "reviewer"?'), "confirmation");
        assertEqual(await callsOf(harness, "DeleteAgent"), [], "nothing deleted before confirming");
        await page.click('[data-testid="ext-confirm-ok"]');
        await message(page, "Agent deleted");
        assertEqual(await callsOf(harness, "DeleteAgent"), [["reviewer"]], "DeleteAgent");
        await eventually(async () => (await page.locator('[data-testid="ext-installed-row"]').count()) === 0, "list empty");
      }),
  ],
  [
    "commands: a name is required, save selects the new one, delete asks first",
    (browser) =>
      withPage(browser, "ext-commands", async (page, harness) => {
        await openExtensions(page);
        await page.click('[data-testid="ext-tab-commands"]');
        await page.click('[data-testid="ext-new"]');
        assertEqual(await page.locator('[data-testid="ext-model"]').count(), 0, "commands have no model");
        await harness.clearCalls();
        await page.click('[data-testid="ext-save"]');
        await message(page, "Name is required");
        assertEqual(await callsOf(harness, "SaveCommand"), [], "no call without a name");
        await page.fill('[data-testid="ext-name"]', "deploy");
        await page.fill('[data-testid="ext-content"]', "Deploy it.");
        await page.click('[data-testid="ext-save"]');
        await message(page, "Command saved");
        assertEqual(await callsOf(harness, "SaveCommand"), [[{ name: "deploy", content: "Deploy it." }]], "SaveCommand args");
        await eventually(async () => (await page.getAttribute('[data-testid="ext-installed-row"][data-selected="true"]', "data-name").catch(() => null)) === "deploy", "saved one selected");
        assert(harness.readHomeFile(".claude/commands/deploy.md").includes("Deploy it."), "command file under HOME");
        await page.click('[data-testid="ext-delete"]');
        assert((await text(page, '[data-testid="ext-confirm"]')).includes('Are you sure you want to delete Command "deploy"?'), "confirmation");
        assertEqual(await callsOf(harness, "DeleteCommand"), [], "nothing deleted before confirming");
        await page.click('[data-testid="ext-confirm-ok"]');
        await message(page, "Command deleted");
        assertEqual(await callsOf(harness, "DeleteCommand"), [["deploy"]], "DeleteCommand");
        assert(!existsSync(path.join(harness.home, ".claude/commands/deploy.md")), "file removed");
      }),
  ],
  [
    "a market event replaces its whole list and ends its loading",
    (browser) =>
      withPage(browser, "ext-market-event", async (page, harness) => {
        await openExtensions(page);
        await openMarket(page, "agents");
        await marketRow(page, "planner").waitFor();
        const updates = async () => (await harness.calls()).shell.events.filter((n) => n === "market:agents:updated").length;
        const before = await updates();
        await harness.clearCalls();
        await page.click('[data-testid="ext-refresh"]');
        await eventually(async () => (await callsOf(harness, "RefreshMarketData")).length === 1, "RefreshMarketData");
        assertEqual((await callsOf(harness, "RefreshMarketData"))[0], ["agents"], "which market");
        // The App's own answer to the refresh first, then the test's list.
        await eventually(async () => (await updates()) > before, "the refresh's event");
        await marketRow(page, "planner").waitFor();
        await harness.emit("market:agents:updated", [
          { name: "fresh-a", description: "New one", key: "k-a" },
          { name: "fresh-b", description: "New two", key: "k-b" },
        ]);
        await eventually(async () => (await page.locator('[data-testid="ext-market-row"]').count()) === 2, "replaced");
        assertEqual(await page.locator('[data-testid="ext-market-row"]').evaluateAll((els) => els.map((e) => e.dataset.name)), ["fresh-a", "fresh-b"], "the event's list");
        assertEqual(await page.locator('[data-testid="ext-loading"]').count(), 0, "loading ended");
        assertEqual(await text(page, '[data-testid="ext-count-market"]'), "2", "market count");
      }, withCatalog),
  ],
  [
    "MCP servers: add with environment lines, rename through update and delete, for both targets",
    (browser) =>
      withPage(browser, "ext-mcp", async (page, harness) => {
        // The agents' own folders exist, as after their install.
        for (const dir of [".claude", ".codex"]) mkdirSync(path.join(harness.home, dir), { recursive: true });
        await openExtensions(page);
        await page.click('[data-testid="ext-tab-mcp"]');
        for (const rt of ["claude", "codex"]) {
          await page.click(`[data-testid="ext-target-${rt}"]`);
          await harness.clearCalls();
          await page.click('[data-testid="mcp-new"]');
          assertEqual(await page.inputValue('[data-testid="mcp-command"]'), "npx", "npx for new servers");
          await page.fill('[data-testid="mcp-name"]', "files");
          await page.fill('[data-testid="mcp-args"]', "  -y   @scope/server  ");
          await page.fill('[data-testid="mcp-env"]', "TOKEN = a=b \n\n=nameless\nMODE=fast");
          await page.click('[data-testid="mcp-save"]');
          await message(page, "MCP saved");
          assertEqual(await callsOf(harness, "AddMCPServerForRuntime"),
            [[{ name: "files", command: "npx", args: ["-y", "@scope/server"], env: { TOKEN: "a=b", MODE: "fast" } }, rt]], `${rt} add`);
          let listed = await harness.call("ListMCPServersForRuntime", rt);
          assert(listed.some((s) => s.name === "files"), `${rt} stored`);
          assertEqual(mcpStored(harness, rt, "files"), true, `${rt} config file holds the server`);
          if (rt === "claude") {
            const entry = JSON.parse(harness.readHomeFile(".claude/.mcp.json")).mcpServers.files;
            assertEqual([entry.command, entry.args, entry.env], ["npx", ["-y", "@scope/server"], { TOKEN: "a=b", MODE: "fast" }], ".mcp.json entry");
          }

          await page.fill('[data-testid="mcp-name"]', "files2");
          await page.click('[data-testid="mcp-save"]');
          await eventually(async () => (await callsOf(harness, "UpdateMCPServerForRuntime")).length === 1, `${rt} update`);
          assertEqual((await callsOf(harness, "UpdateMCPServerForRuntime"))[0][0], "files", "old name");
          assertEqual((await callsOf(harness, "UpdateMCPServerForRuntime"))[0][1].name, "files2", "new name");
          let names = [];
          await eventually(async () => {
            names = ((await harness.call("ListMCPServersForRuntime", rt)) ?? []).map((s) => s.name).filter((n) => n.startsWith("files"));
            return names.length === 1 && names[0] === "files2";
          }, `${rt} renamed`).catch((e) => {
            e.message += ` (listed: ${JSON.stringify(names)})`;
            throw e;
          });

          assertEqual([mcpStored(harness, rt, "files"), mcpStored(harness, rt, "files2")], [false, true], `${rt} file renamed`);
          await page.click('[data-testid="mcp-delete"]');
          await page.click('[data-testid="ext-confirm-ok"]');
          await message(page, "MCP deleted");
          assertEqual(await callsOf(harness, "RemoveMCPServerForRuntime"), [["files2", rt]], `${rt} remove`);
          listed = (await harness.call("ListMCPServersForRuntime", rt)) ?? [];
          assert(!listed.some((s) => String(s.name).startsWith("files")), `${rt} gone`);
          assertEqual(mcpStored(harness, rt, "files2"), false, `${rt} file no longer holds it`);
        }
      }),
  ],
  [
    "workflow packs: other-target packs hidden, nothing installable refused, summaries and reloads",
    (browser) =>
      withPage(browser, "ext-packs", async (page, harness) => {
        await openExtensions(page);
        await page.waitForSelector('[data-testid="pack-row"]');
        // Below 1180 pixels a pack opens in a focused panel instead of beside the list.
        assertEqual(await page.locator('[data-testid="pack-detail"]').count(), 0, "narrow: no detail beside the list");
        await page.click('[data-testid="pack-row"][data-id="p-mixed"]');
        await page.waitForSelector('[data-testid="pack-detail"]');
        assertEqual(await page.locator('[data-testid="pack-list"]').count(), 0, "narrow: the focused panel alone");
        await page.click('[data-testid="pack-close"]');
        await page.waitForSelector('[data-testid="pack-list"]');
        await page.setViewportSize({ width: 1280, height: 800 });
        await page.waitForSelector('[data-testid="pack-list"] >> xpath=.. >> [data-testid="pack-detail"]');
        await page.click('[data-testid="pack-row"][data-id="p-starter"]');
        const ids = () => page.locator('[data-testid="pack-row"]').evaluateAll((els) => els.map((e) => e.dataset.id));
        assertEqual(await ids(), ["p-starter", "p-mixed", "p-soon"], "the Codex-only pack is not listed for Claude");
        assertEqual(await text(page, '[data-testid="pack-counts"]'), "3 packs · 4 roles · 1 featured · 5 items", "counts");
        const roles = await page.locator('[data-testid="pack-role"] option').allInnerTexts();
        assertEqual(roles, ["All roles", "Designer", "Developer", "QA", "Writer"], "roles split at / and 、");
        await page.selectOption('[data-testid="pack-role"]', "Writer");
        assertEqual(await ids(), ["p-mixed"], "role filter");
        await page.selectOption('[data-testid="pack-role"]', "");
        await assertInert(page, '[data-view="extensions"]');
        assertEqual(await text(page, '[data-testid="pack-detail"] .ext-md strong'), "review", "Markdown kept");

        await page.click('[data-testid="pack-row"][data-id="p-soon"]');
        await harness.clearCalls();
        await page.click('[data-testid="pack-install"]');
        await message(page, "This pack has nothing to install.");
        assertEqual(await callsOf(harness, "InstallWorkflowPackForRuntime"), [], "refused without a call");

        await page.click('[data-testid="pack-row"][data-id="p-starter"]');
        assertEqual(await text(page, '[data-testid="pack-progress"]'), "Installed 0/2", "progress before");
        const groups = await page.locator('[data-testid="pack-detail"] [data-testid^="pack-group-"]').evaluateAll((els) => els.map((e) => e.dataset.testid));
        assertEqual(groups, ["pack-group-agent", "pack-group-command"], "items grouped in type order");
        await harness.clearCalls();
        await page.click('[data-testid="pack-install"]');
        await message(page, "Starter installed with 2 items");
        const [call] = await callsOf(harness, "InstallWorkflowPackForRuntime");
        assertEqual([call[0].id, call[1]], ["p-starter", "claude"], "pack and target");
        await eventually(async () => (await callsOf(harness, "ListAgents")).length === 1 && (await callsOf(harness, "ListCommands")).length === 1, "agents and commands reloaded");
        assertEqual((await callsOf(harness, "ListWorkflowPacksForRuntime")).length, 1, "packs reloaded");
        await eventually(async () => (await text(page, '[data-testid="pack-progress"]')) === "Installed 2/2", "progress after");
        assert(harness.readHomeFile(".claude/agents/planner.md").includes("You plan the work."), "agent file");
        assertEqual(harness.readHomeFile(".claude/commands/ship.md").trim(), "Release now.", "command file");
        assertEqual(await ranHostile(page), null, "still nothing ran");

        await page.click('[data-testid="pack-row"][data-id="p-mixed"]');
        await page.click('[data-testid="pack-install"]');
        await message(page, "Mixed installed 0 items, skipped 1, 1 failed");
        assert(await page.locator('[data-testid="ext-message"][data-error="true"]').count(), "failed items read as an error");
        assert(!existsSync(path.join(harness.home, ".claude/commands/bad.md")), "the failed item left nothing");

        await page.click('[data-testid="ext-target-codex"]');
        await eventually(async () => JSON.stringify(await ids()) === JSON.stringify(["p-codex"]), "Codex sees only its pack");
      }, withCatalog),
  ],
  [
    "market installs reach the App per tab and target, with files under HOME; unfit items are refused",
    (browser) =>
      withPage(browser, "ext-market", async (page, harness) => {
        mkdirSync(path.join(harness.home, ".codex"), { recursive: true });
        await openExtensions(page);
        await openMarket(page, "skills");
        await marketRow(page, "pdf").waitFor();
        assertEqual(await page.locator('[data-testid="ext-market-row"]').evaluateAll((els) => els.map((e) => e.dataset.name)), ["pdf", "slides", "claude-notes"], "Claude market");
        await page.click('[data-testid="ext-target-codex"]');
        await eventually(async () => (await marketRow(page, "claude-notes").count()) === 0, "Claude-only skill hidden for Codex");
        assertEqual(await marketRow(page, "slides").locator('[data-testid="ext-install"]').innerText(), "Coming soon", "no Codex adapter");
        assertEqual(await marketRow(page, "pdf").locator(".ext-badge").innerText(), "Shared", "badge");

        await harness.clearCalls();
        await marketRow(page, "slides").locator('[data-testid="ext-install"]').click();
        await message(page, "The current runtime does not support installing this Skill.");
        assertEqual(await callsOf(harness, "InstallSkillFromRepoForRuntime"), [], "refused without a call");

        await marketRow(page, "pdf").locator('[data-testid="ext-install"]').click();
        await message(page, "pdf installed");
        const calls = await callsOf(harness, "InstallSkillFromRepoForRuntime");
        assertEqual(calls.map((a) => [a[0].name, a[1]]), [["pdf", "codex"]], "skill and target");
        assert(harness.readHomeFile(".agents/skills/pdf/SKILL.md").includes("Read PDFs."), "Codex skill under HOME");
        assert(!existsSync(path.join(harness.home, ".claude/skills/pdf")), "not in Claude's folder");

        await openMarket(page, "agents");
        assertEqual(await pressed(page, "claude"), "true", "agents force Claude");
        await marketRow(page, "planner").waitFor();
        await marketRow(page, "planner").click();
        await assertInert(page, '[data-testid="ext-list-market"]');
        await harness.clearCalls();
        await marketRow(page, "planner").locator('[data-testid="ext-install"]').click();
        await message(page, "planner installed");
        assertEqual((await callsOf(harness, "InstallAgentFromRepo")).map((a) => a[0].key), ["k-planner"], "agent install");
        assert(harness.readHomeFile(".claude/agents/planner.md").includes("You plan the work."), "agent under HOME");
        assertEqual(await page.getAttribute('[data-testid="ext-installed-row"][data-selected="true"]', "data-name"), "planner", "installed one selected");

        await openMarket(page, "commands");
        await marketRow(page, "ship").locator('[data-testid="ext-install"]').click();
        await message(page, "ship installed");
        assertEqual((await callsOf(harness, "InstallCommandFromRepo")).map((a) => a[0].key), ["k-ship"], "command install");
        assertEqual(harness.readHomeFile(".claude/commands/ship.md").trim(), "Release now.", "command under HOME");
      }, withCatalog),
  ],
  [
    "MCP market: pages of 30, a further page adds only new names",
    (browser) =>
      withPage(browser, "ext-mcp-market", async (page, harness) => {
        await openExtensions(page);
        await openMarket(page, "mcp");
        const names = () => page.locator('[data-testid="ext-market-row"]').evaluateAll((els) => els.map((e) => e.dataset.name));
        await eventually(async () => (await names()).length === 30, "first page");
        assertEqual((await callsOf(harness, "SearchMCPMarketForRuntime")).map((a) => a.slice(1)), [[30, 0, "claude"]], "first page asked");
        await page.click('[data-testid="mcp-more"]');
        await eventually(async () => (await names()).length === 35, "second page appended");
        const shown = await names();
        assertEqual(new Set(shown).size, 35, "no repeated name");
        assertEqual(shown.slice(28, 32), ["srv-28", "srv-29", "srv-30", "srv-31"], "new names after the first page");
        assertEqual((await callsOf(harness, "SearchMCPMarketForRuntime"))[1].slice(1), [30, 30, "claude"], "the next page starts after what was fetched");
        await marketRow(page, "srv-3").locator('[data-testid="ext-link"]').click();
        await eventually(async () => (await harness.calls()).shell.openURL?.includes("https://example.test/srv-3"), "link opened through the shell");
      }, withCatalog),
  ],
  [
    "plugins: enable, disable, update, uninstall and market install reach claude; a failure stays, with its details, until closed",
    (browser) =>
      withPage(browser, "ext-plugins", async (page, harness) => {
        writeFileSync(claudeLog, "");
        await openExtensions(page);
        await page.click('[data-testid="ext-tab-plugins"]');
        const row = page.locator('[data-testid="ext-installed-row"][data-name="lint"]');
        await row.waitFor();
        await row.locator('[data-testid="plugin-toggle"]').click();
        await message(page, "Plugin disabled");
        await row.locator('[data-testid="plugin-update"]').click();
        await message(page, "Plugin updated");
        await row.locator('[data-testid="plugin-uninstall"]').click();
        assert((await text(page, '[data-testid="ext-confirm"]')).includes('uninstall plugin "lint"'), "asks first");
        assertEqual(await text(page, '[data-testid="ext-confirm-subject"]'), "lint@tools", "names the plugin");
        await page.click('[data-testid="confirm-cancel"]');
        await eventually(async () => (await page.locator('[data-testid="ext-confirm"]').count()) === 0, "cancelled");
        await page.waitForTimeout(300);
        assert(!claudeArgv().some((l) => l.startsWith("plugin uninstall")), "Cancel uninstalls nothing");
        await row.locator('[data-testid="plugin-uninstall"]').click();
        assert(!claudeArgv().some((l) => l.startsWith("plugin uninstall")), "nothing before confirming");
        // What claude lists from now on (read again after each action).
        writeFileSync(pluginList, JSON.stringify([{ id: "lint@tools", version: "1.0.0", scope: "user", enabled: false }]));
        await page.click('[data-testid="ext-confirm-ok"]');
        await message(page, "Plugin uninstalled");
        await eventually(async () => (await row.locator('[data-testid="plugin-toggle"]').innerText()) === "Enable", "list reloaded");
        await row.locator('[data-testid="plugin-toggle"]').click();
        await message(page, "Plugin enabled");
        const actions = claudeArgv().filter((l) => /^plugin (enable|disable|update|uninstall|install) /.test(l));
        assertEqual(actions, ["plugin disable lint@tools", "plugin update lint@tools", "plugin uninstall lint@tools", "plugin enable lint@tools"], "claude's arguments");

        await page.click('[data-testid="ext-sub-market"]');
        await marketRow(page, "broken").waitFor();
        await page.clock.install();
        await marketRow(page, "broken").locator('[data-testid="ext-install"]').click();
        await message(page, "Failed to install: ");
        assert((await text(page, '[data-testid="ext-message-sentence"]')).includes("no such plugin"), "claude's output in the line");
        assert(claudeArgv().includes("plugin install broken@tools"), "name@marketplace installed");
        assertEqual(await page.getAttribute('[data-testid="ext-message"]', "data-error"), "true", "read as an error");
        await page.click('[data-testid="ext-message-details"] summary');
        assert((await text(page, '[data-testid="ext-message-raw"]')).includes("no such plugin"), "the raw error behind Details");
        // A success goes after 3 seconds; a failure stays until closed.
        await page.clock.runFor(3600);
        assertEqual(await page.locator('[data-testid="ext-message"]').count(), 1, "still shown after 3 seconds");
        await page.click('[data-testid="ext-message-dismiss"]');
        await eventually(async () => (await page.locator('[data-testid="ext-message"]').count()) === 0, "gone once closed");
      }, { harnessArgs: [...withCatalog.harnessArgs, "--fake-claude", fakeClaude, "--plugin-list", pluginList] }),
  ],
  [
    "the market against the installed list: Installed for what is installed, its count once loaded, names and badges apart, an editor closes with its list",
    (browser) =>
      withPage(browser, "ext-market-state", async (page, harness) => {
        for (const dir of [".claude", ".codex"]) mkdirSync(path.join(harness.home, dir), { recursive: true });
        await openExtensions(page);
        await page.click('[data-testid="ext-tab-plugins"]');
        await page.locator('[data-testid="ext-installed-row"][data-name="lint"]').waitFor();
        assertEqual(await page.locator('[data-testid="ext-count-market"]').count(), 0, "no market count before the market is loaded");
        assertEqual(await text(page, '[data-testid="ext-sub-market"]'), "Market", "the tab says only Market");
        await page.click('[data-testid="ext-sub-market"]');
        await marketRow(page, "lint").waitFor();
        await eventually(async () => (await page.locator('[data-testid="ext-count-market"]').count()) === 1, "the count once loaded");
        assertEqual(await text(page, '[data-testid="ext-count-market"]'), "2", "two in the market");
        const lint = marketRow(page, "lint");
        assertEqual(await lint.getAttribute("data-action"), "installed", "lint is installed");
        assertEqual(await lint.locator('[data-testid="ext-install"]').innerText(), "Installed", "its button says Installed");
        assert(await lint.locator('[data-testid="ext-install"]').isDisabled(), "and cannot be pressed");
        assertEqual(await marketRow(page, "broken").getAttribute("data-action"), "install", "broken is not installed");
        assertEqual(await marketRow(page, "broken").locator('[data-testid="ext-install"]').innerText(), "Install", "its button says Install");
        // The row's name, badge and description are separate words, in its
        // text and in its button's accessible name.
        for (const name of ["lint", "broken"]) {
          const row = marketRow(page, name);
          const badge = (await row.locator(".ext-badge").first().textContent()).trim();
          const whole = (await row.locator(".ui-row-main").textContent()).replace(/\s+/g, " ");
          assert(whole.includes(`${name}@tools ${badge} `), `${name}: name and badge apart in "${whole}"`);
          const label = await row.locator(".ui-row-main").evaluate((el) => el.innerText.replace(/\s+/g, " "));
          assert(!label.includes(`tools${badge}`), `${name}: accessible text apart: "${label}"`);
        }

        // An MCP editor belongs to its target's list: switching closes it.
        await page.click('[data-testid="ext-tab-mcp"]');
        await page.click('[data-testid="mcp-new"]');
        await page.locator('[data-testid="ext-editor"]').waitFor();
        await page.click('[data-testid="ext-target-codex"]');
        await eventually(async () => (await page.locator('[data-testid="ext-editor"]').count()) === 0, "the editor closed with the target switch");
        // An agent editor closes when its agent leaves the list.
        await page.click('[data-testid="ext-tab-agents"]');
        await page.click('[data-testid="ext-new"]');
        await page.fill('[data-testid="ext-name"]', "gone-soon");
        await page.fill('[data-testid="ext-content"]', "Temporary.");
        await page.click('[data-testid="ext-save"]');
        await message(page, "Agent saved");
        await page.locator('[data-testid="ext-installed-row"][data-name="gone-soon"][data-selected="true"]').waitFor();
        assertEqual(await page.locator('[data-testid="ext-editor"]').count(), 1, "its editor open");
        await page.click('[data-testid="ext-delete"]');
        await page.click('[data-testid="ext-confirm-ok"]');
        await message(page, "Agent deleted");
        await eventually(async () => (await page.locator('[data-testid="ext-installed-row"][data-name="gone-soon"]').count()) === 0, "the list reloaded");
        assertEqual(await page.locator('[data-testid="ext-editor"]').count(), 0, "no editor of an agent that is gone");
      }, { harnessArgs: [...withCatalog.harnessArgs, "--fake-claude", fakeClaude, "--plugin-list", pluginList] }),
  ],
  [
    "the language switch changes every text of the view",
    (browser) =>
      withPage(browser, "ext-languages", async (page) => {
        const only = languageOnly(["extensions", "common"], FRONTEND);
        await openExtensions(page);
        const english = await sweep(page);
        const zhLeft = english.filter((t) => only.zh.has(t));
        assertEqual(zhLeft, [], "no Chinese-only text in English");
        assert(english.includes("Install Workflow Pack") && english.includes("Install Target"), "English texts shown");

        await page.click('[data-testid="language-button"]');
        await page.click('[data-testid="language-zh"]');
        await page.waitForFunction(() => document.querySelector('[data-view="extensions"] h1')?.textContent.includes("扩展管理"));
        const chinese = await sweep(page);
        const enLeft = chinese.filter((t) => only.en.has(t));
        assertEqual(enLeft, [], "no English-only text in Chinese");
        const changed = english.filter((t) => only.en.has(t));
        assert(changed.length >= 20, `the sweep saw the translated texts (${changed.length})`);
        // The rule's Chinese sentences stay as they are in both languages.
        await page.click('[data-testid="ext-tab-skills"]');
        await page.click('[data-testid="ext-target-codex"]');
        await page.click('[data-testid="ext-sub-market"]');
        await marketRow(page, "slides").locator('[data-testid="ext-install"]').click();
        await message(page, "当前运行时暂不支持该 Skill 安装。");
      }, withCatalog),
  ],
  [
    "the language switch changes the view's texts",
    (browser) =>
      withPage(browser, "ext-zh", async (page) => {
        await openExtensions(page);
        assert((await text(page, '[data-view="extensions"] h1')).includes("扩展管理"), "Chinese title");
        assertEqual(await text(page, '[data-testid="ext-tab-recommended"]'), "推荐", "Chinese tab");
        assert((await text(page, '[data-testid="ext-target-hint"]')).includes("Claude 本地安装流程"), "Chinese hint");
      }, { locale: "zh-CN" }),
  ],
]);
