// Browser tests of a new agent session's working folder: chosen in the
// "New Session" dialog (typed with completion, or through the platform's
// folder dialog), used by the agent, named in the session's header, and
// refused at creation when it is no folder. fake_claude (FAKE_CLAUDE) stands
// in for `claude` and records the folder it ran in.
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { harnessArgs, openAgentTab, send, text } from "./agent_steps.mjs";
import { assert, assertEqual, eventually, run, withPage } from "./harness.mjs";

const callsOf = async (harness, method) => (await harness.calls()).calls.filter((c) => c.method === method).map((c) => c.args);
const activeTestId = (page) => page.evaluate(() => document.activeElement?.getAttribute("data-testid") ?? "");
const options = (page) =>
  page.locator('[data-testid="agent-folder-suggestions"] [role="option"]').evaluateAll((els) => els.map((e) => e.getAttribute("data-path")));

// The folders fake_claude ran a session in, one per run (a "--version"
// run of the program check is none).
function fakeFolders(harness) {
  const dir = path.join(harness.work, "fake_claude");
  let runs = [];
  try {
    runs = readdirSync(dir).filter((d) => d.startsWith("run-"));
  } catch {
    return [];
  }
  const read = (d, name) => {
    try {
      return readFileSync(path.join(dir, d, name), "utf8");
    } catch {
      return "";
    }
  };
  return runs.filter((d) => read(d, "argv").split("\n").includes("--session-id")).map((d) => read(d, "cwd").trim());
}

async function openNewSession(page) {
  await page.click('[data-testid="agent-new-session"]');
  await page.waitForSelector('[data-testid="agent-new-dialog"]', { state: "visible" });
}

const tests = [
  [
    "a session in a chosen folder with blanks and CJK characters: completion, the agent runs there, the header names it, it is offered first next time",
    (browser) =>
      withPage(
        browser,
        "folder-chosen",
        async (page, harness) => {
          const folder = path.join(harness.home, "My 项目 folder");
          mkdirSync(path.join(folder, "sub dir"), { recursive: true });
          await openAgentTab(page);
          const overview = await harness.call("GetAgentOverview");
          const model = overview.runtimes.find((r) => r.id === "claude").models[0].id;

          await openNewSession(page);
          await eventually(async () => (await activeTestId(page)) === "agent-folder-input", "the folder field has the focus");
          assertEqual(await page.inputValue('[data-testid="agent-folder-input"]'), overview.defaultWorkingDir, "starts at the default folder");

          await page.fill('[data-testid="agent-folder-input"]', `${harness.home}/My 项`);
          await eventually(async () => (await options(page)).includes(folder), "the folder is offered");
          const listed = (await callsOf(harness, "ListAgentDirectoryEntries")).at(-1)[0];
          assertEqual([listed.path, listed.query, listed.recursive], [harness.home, "My 项", false], "the listing asked");
          await page.press('[data-testid="agent-folder-input"]', "ArrowDown");
          await page.press('[data-testid="agent-folder-input"]', "Enter");
          assertEqual(await page.inputValue('[data-testid="agent-folder-input"]'), `${folder}/`, "the suggestion taken");
          assertEqual(await callsOf(harness, "CreateAgentSession"), [], "taking a suggestion creates nothing");
          await eventually(async () => (await options(page)).includes(path.join(folder, "sub dir")), "its folders offered next");
          await page.keyboard.press("Escape");
          assert(await page.locator('[data-testid="agent-new-dialog"]').isVisible(), "Escape closes the list first, not the dialog");
          await page.press('[data-testid="agent-folder-input"]', "Enter");

          await eventually(async () => (await callsOf(harness, "CreateAgentSession")).length === 1, "session created");
          assertEqual(await callsOf(harness, "CreateAgentSession"), [[{ runtime: "claude", model, workingDir: folder }]], "created in the folder");
          await eventually(async () => (await page.locator('[data-testid="agent-new-dialog"]').count()) === 0, "the dialog closes");
          assertEqual(await text(page, '[data-testid="agent-folder-path"]'), folder, "the header names the folder");
          assert((await text(page, '[data-testid="agent-sessions"]')).includes("My 项目 folder"), "the list row names the folder");

          await send(page, "hello there");
          await eventually(async () => (await page.locator('[data-testid="agent-messages"] .msg-assistant').count()) > 0, "answer", 20000);
          assertEqual(fakeFolders(harness), [folder], "the agent ran in the chosen folder");

          // The next New Session offers this runtime's recent folder first.
          await openNewSession(page);
          await eventually(async () => (await options(page))[0] === folder, "the recent folder first");
          assert((await text(page, '[data-testid="agent-folder-suggestions"] [role="option"]')).includes("Recent"), "marked as recent");
          await page.click('[data-testid="agent-folder-cancel"]');
          await eventually(async () => (await page.locator('[data-testid="agent-new-dialog"]').count()) === 0, "cancelled");
          await eventually(async () => (await activeTestId(page)) === "agent-new-session", "the focus is back on New Session");
          assertEqual((await callsOf(harness, "CreateAgentSession")).length, 1, "Cancel creates nothing");
        },
        { harnessArgs: harnessArgs() },
      ),
  ],
  [
    "Choose opens the platform's folder dialog at the typed folder; a cancelled dialog keeps the field",
    (browser) =>
      withPage(
        browser,
        "folder-dialog",
        async (page, harness) => {
          const folder = path.join(harness.home, "picked 文件夹");
          mkdirSync(folder, { recursive: true });
          await openAgentTab(page);
          const overview = await harness.call("GetAgentOverview");
          await openNewSession(page);

          await harness.request("POST", "/__harness/folder-dialog", { answer: folder });
          await page.click('[data-testid="agent-folder-choose"]');
          await eventually(async () => (await page.inputValue('[data-testid="agent-folder-input"]')) === folder, "the chosen folder in the field");
          const shell = (await harness.calls()).shell;
          assertEqual(shell.folderDialogs, [{ title: "Choose Working Folder", defaultDirectory: overview.defaultWorkingDir }], "the dialog asked");

          await harness.request("POST", "/__harness/folder-dialog", { answer: "" });
          await page.click('[data-testid="agent-folder-choose"]');
          await eventually(async () => (await harness.calls()).shell.folderDialogs.length === 2, "the second dialog");
          assertEqual((await harness.calls()).shell.folderDialogs[1].defaultDirectory, folder, "opens at the typed folder");
          await page.waitForTimeout(200);
          assertEqual(await page.inputValue('[data-testid="agent-folder-input"]'), folder, "a cancelled dialog keeps the field");

          await page.click('[data-testid="agent-folder-create"]');
          await eventually(async () => (await callsOf(harness, "CreateAgentSession")).length === 1, "session created");
          assertEqual((await callsOf(harness, "CreateAgentSession"))[0][0].workingDir, folder, "created in the chosen folder");
          assertEqual(await text(page, '[data-testid="agent-folder-path"]'), folder, "the header names it");
        },
        { harnessArgs: harnessArgs() },
      ),
  ],
  [
    "a missing folder or a file is refused when the session is created, with the reason beside the field; nothing is stored",
    (browser) =>
      withPage(
        browser,
        "folder-refused",
        async (page, harness) => {
          await openAgentTab(page);
          await openNewSession(page);
          const missing = `${harness.home}/no such 目录/`;
          const cleaned = `${harness.home}/no such 目录`;
          await page.fill('[data-testid="agent-folder-input"]', missing);
          await page.click('[data-testid="agent-folder-create"]');
          await eventually(async () => (await page.locator('[data-testid="agent-folder-error"]').count()) === 1, "the refusal");
          assertEqual(
            await text(page, '[data-testid="agent-folder-error"]'),
            `invalid working dir ${cleaned}: stat ${cleaned}: no such file or directory`,
            "the missing folder's reason",
          );
          assert(await page.locator('[data-testid="agent-new-dialog"]').isVisible(), "the dialog stays open");
          assertEqual(await page.inputValue('[data-testid="agent-folder-input"]'), missing, "the field keeps the folder");

          const file = path.join(harness.home, "notes.txt");
          writeFileSync(file, "not a folder\n");
          await page.fill('[data-testid="agent-folder-input"]', file);
          assertEqual(await page.locator('[data-testid="agent-folder-error"]').count(), 0, "typing clears the reason");
          await page.click('[data-testid="agent-folder-create"]');
          await eventually(async () => (await page.locator('[data-testid="agent-folder-error"]').count()) === 1, "the second refusal");
          assertEqual(await text(page, '[data-testid="agent-folder-error"]'), `working dir is not a directory: ${file}`, "the file's reason");

          assertEqual(await harness.call("ListAgentSessions", "claude"), [], "nothing stored");
          assertEqual(await page.locator('[data-testid="agent-sessions"] [data-session-id]').count(), 0, "no session listed");
          assertEqual(fakeFolders(harness), [], "no agent started");
          assertEqual(await callsOf(harness, "SendAgentInput"), [], "nothing sent");

          await page.keyboard.press("Escape");
          await eventually(async () => (await page.locator('[data-testid="agent-new-dialog"]').count()) === 0, "Escape closes");
          await eventually(async () => (await activeTestId(page)) === "agent-new-session", "the focus is back on New Session");
        },
        { harnessArgs: harnessArgs() },
      ),
  ],
];

await run(tests);
