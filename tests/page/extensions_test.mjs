// Browser tests of the extensions view against the page harness backed by the
// real App: the first calls, the target rules, the agent editor and the MCP
// editor for both agents (files under the harness's temporary HOME).
import { mkdirSync } from "node:fs";
import path from "node:path";
import { assert, assertEqual, eventually, run, withPage } from "./harness.mjs";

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

const pressed = (page, rt) => page.getAttribute(`[data-testid="ext-target-${rt}"]`, "aria-pressed");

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
        await eventually(async () => (await page.locator('[data-testid="ext-installed-row"].selected').count()) === 1, "selected");
        assertEqual(await page.getAttribute('[data-testid="ext-installed-row"].selected', "data-name"), "reviewer", "saved one selected");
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

          await page.click('[data-testid="mcp-delete"]');
          await page.click('[data-testid="ext-confirm-ok"]');
          await message(page, "MCP deleted");
          assertEqual(await callsOf(harness, "RemoveMCPServerForRuntime"), [["files2", rt]], `${rt} remove`);
          listed = (await harness.call("ListMCPServersForRuntime", rt)) ?? [];
          assert(!listed.some((s) => String(s.name).startsWith("files")), `${rt} gone`);
        }
      }),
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
