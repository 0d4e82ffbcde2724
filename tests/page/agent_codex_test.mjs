// Browser test of the agent tab with a Codex session: the page harness
// backed by the real App, fake_codex (FAKE_CODEX) standing in for `codex`.
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { newSession, openAgentTab, send, text } from "./agent_steps.mjs";
import { assert, assertEqual, eventually, run, scaled, withPage } from "./harness.mjs";

const SCENARIO = path.join(path.dirname(new URL(import.meta.url).pathname), "agent_codex_scenario.txt");
const callsOf = async (harness, method) => (await harness.calls()).calls.filter((c) => c.method === method).map((c) => c.args);

// Every frame the fake app-server received.
function frames(harness) {
  const dir = path.join(harness.work, "fake_codex");
  return readdirSync(dir)
    .filter((d) => d.startsWith("run-"))
    .map((d) => {
      try {
        return readFileSync(path.join(dir, d, "frames.jsonl"), "utf8");
      } catch {
        return "";
      }
    })
    .join("");
}

const tests = [
  [
    "a Codex session: model, streamed text, command card, Allow and Deny, interrupt, interrupt at the card",
    (browser) =>
      withPage(
        browser,
        "agent-codex",
        async (page, harness) => {
          await openAgentTab(page);
          await page.click('[data-testid="agent-runtime-codex"]');
          const overview = await harness.call("GetAgentOverview");
          const codex = overview.runtimes.find((r) => r.id === "codex");
          assert(codex && codex.models.length > 1, "Codex models listed");
          const model = codex.models[1].id;
          await eventually(async () => (await page.locator('[data-testid="agent-model"] option').allInnerTexts()).length === codex.models.length,
            "the Codex models offered");
          await page.selectOption('[data-testid="agent-model"]', model);
          await newSession(page);
          await eventually(async () => (await callsOf(harness, "CreateAgentSession")).length === 1, "session created");
          assertEqual(await callsOf(harness, "CreateAgentSession"), [[{ runtime: "codex", model, workingDir: overview.defaultWorkingDir }]],
            "CreateAgentSession arguments");
          await page.waitForSelector('[data-testid="agent-sessions"] [data-session-id]');
          const id = await page.locator('[data-testid="agent-sessions"] [data-session-id]').first().getAttribute("data-session-id");

          // Turn 1: streamed text and a command allowed.
          await send(page, "hello");
          await eventually(async () => (await page.locator('[data-testid="agent-messages"] strong').allInnerTexts()).includes("first"),
            "streamed Markdown text", 20000);
          const card = page.locator('[data-testid="tool-card"][data-tool="Bash"]').first();
          await card.waitFor({ timeout: scaled(20000) });
          assert((await card.innerText()).includes("echo allowed"), "command summary");
          const perm = page.locator('[data-testid="permission-card"]');
          await perm.waitFor({ timeout: scaled(20000) });
          assertEqual(await text(page, '[data-testid="permission-tool"]'), "Bash", "permission tool");
          await page.click('[data-testid="permission-allow"]');
          await eventually(async () => (await callsOf(harness, "RespondAgentPermission")).length === 1, "allow sent");
          assertEqual(await callsOf(harness, "RespondAgentPermission"),
            [[{ sessionId: id, requestId: "7", approved: true, decision: "approved" }]], "Allow arguments");
          await eventually(async () => (await text(page, '[data-testid="agent-messages"]')).includes("Tool said allowed."), "text after the command", 20000);
          await eventually(async () => (await page.locator('[data-testid="permission-card"]').count()) === 0, "card gone");
          assert((await card.innerText()).includes("allowed"), "command output on the card");
          assert(frames(harness).includes('{"id":7,"result":{"decision":"accept"}}'), "accept reached the app-server");

          // Turn 2: denied.
          await send(page, "clean up");
          await perm.waitFor({ timeout: scaled(20000) });
          assert((await perm.innerText()).includes("rm -rf build"), "second request");
          // The approval in words: the command, its folder and Codex's
          // question; none of the raw fields on the card.
          assertEqual(await text(page, '[data-testid="permission-command"]'), "rm -rf build", "the command in its block");
          assertEqual(await text(page, '[data-testid="permission-cwd"]'), "/w", "its folder");
          assertEqual(await text(page, '[data-testid="permission-reason"]'), "Remove the old build folder before rebuilding?", "the question as text");
          const shownCard = await perm.innerText();
          for (const raw of ["approval_context", "command_actions", "null", "{"]) assert(!shownCard.includes(raw), `no raw "${raw}" on the card: ${shownCard}`);
          await page.click('[data-testid="permission-details"] summary');
          assert((await text(page, '[data-testid="permission-input"]')).includes('"command_actions"'), "the raw input behind Details");
          await page.click('[data-testid="permission-deny"]');
          await eventually(async () => (await callsOf(harness, "RespondAgentPermission")).length === 2, "deny sent");
          assertEqual((await callsOf(harness, "RespondAgentPermission"))[1],
            [{ sessionId: id, requestId: "8", approved: false, decision: "denied" }], "Deny arguments");
          await eventually(async () => (await text(page, '[data-testid="agent-messages"]')).includes("Understood, not cleaning."), "after deny", 20000);
          assert(frames(harness).includes('{"id":8,"result":{"decision":"decline"}}'), "decline reached the app-server");

          // Turn 3: interrupted while working. The unfinished answer is
          // shown once the turn has ended.
          await send(page, "go slow");
          const stop = page.locator('[data-testid="agent-interrupt"]');
          await stop.waitFor({ timeout: scaled(10000) });
          await eventually(() => (frames(harness).match(/"method":"turn\/start"/g) ?? []).length === 3, "third turn started", 20000);
          // The turn's id comes with the answer to turn/start.
          await page.waitForTimeout(300);
          await stop.click();
          await eventually(async () => (await callsOf(harness, "InterruptAgentSession")).length === 1, "interrupt sent");
          assertEqual(await callsOf(harness, "InterruptAgentSession"), [[id]], "InterruptAgentSession arguments");
          await eventually(() => frames(harness).includes('"method":"turn/interrupt"'), "the app-server got the interrupt");
          await page.locator('[data-testid="agent-send"]').waitFor({ timeout: scaled(20000) });
          await eventually(async () => (await text(page, '[data-testid="agent-messages"]')).includes("Working slowly"),
            "the interrupted answer", 20000);

          // Turn 4: interrupted at the approval card. The card goes, the
          // store keeps no request, and a late answer is refused unsent.
          await send(page, "deploy it");
          await perm.waitFor({ timeout: scaled(20000) });
          assert((await perm.innerText()).includes("make deploy"), "fourth request");
          await stop.waitFor({ timeout: scaled(10000) });
          await stop.click();
          await eventually(async () => (await callsOf(harness, "InterruptAgentSession")).length === 2, "second interrupt sent");
          await eventually(async () => (await page.locator('[data-testid="permission-card"]').count()) === 0,
            "no card after the interrupt", 20000);
          await page.locator('[data-testid="agent-send"]').waitFor({ timeout: scaled(20000) });
          const storedSession = async () => (await harness.storedAgentSessions()).sessions.find((s) => s.id === id);
          await eventually(async () => {
            const stored = await storedSession();
            return stored && !stored.pendingTurn && !("pendingPermission" in stored);
          }, "no pending request in the store");
          assert(!("pendingPermission" in (await harness.call("GetAgentSession", id))), "no pending request in the session");
          let refused = "";
          try {
            await harness.call("RespondAgentPermission", { sessionId: id, requestId: "9", approved: true, decision: "approved" });
          } catch (e) {
            refused = String(e.message ?? e);
          }
          assertEqual(refused, "permission request is no longer pending", "late answer refused");
          assert(!frames(harness).includes('{"id":9,'), "nothing was sent for the withdrawn request");
        },
        { harnessArgs: ["--fake-codex", process.env.FAKE_CODEX, "--scenario", SCENARIO] },
      ),
  ],
];

await run(tests);
