// Browser tests of what the agent tab shows of a session's state, against the
// page harness backed by the real App with fake_claude (FAKE_CLAUDE): a
// queued prompt is shown apart until its turn starts and keeps Working and
// Interrupt until both turns ended, each answer under its prompt, "/help"
// (answered by the runtime itself) leaves the session idle, and an agent
// killed in the middle of a turn shows its error line.
import path from "node:path";
import { harnessArgs as agentHarnessArgs, newSession, openAgentTab, send, text } from "./agent_steps.mjs";
import { keepShot } from "./design_steps.mjs";
import { assert, assertEqual, eventually, run, scaled, withPage } from "./harness.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const harnessArgs = (scenario) => agentHarnessArgs(scenario && path.join(here, scenario));

const messagesText = (page) => text(page, '[data-testid="agent-messages"]');

// Records, at every change of the agent tab, whether it showed the session
// as working (status "Working" or the Interrupt button), until `until`
// appears in the conversation. Read with `watched(page)`.
function watchWorking(page, until) {
  return page.evaluate((until) => {
    const root = document.querySelector('[data-testid="agent-pane"]');
    const w = (window.__watch = { working: [], done: false });
    const look = () => {
      if (w.done) return;
      if ((document.querySelector('[data-testid="agent-messages"]')?.textContent ?? "").includes(until)) {
        w.done = true;
        return;
      }
      const status = document.querySelector('[data-testid="agent-status"]')?.textContent ?? "";
      w.working.push(status === "Working" || Boolean(document.querySelector('[data-testid="agent-interrupt"]')));
    };
    new MutationObserver(look).observe(root, { subtree: true, childList: true, characterData: true, attributes: true });
    look();
  }, until);
}
const watched = (page) => page.evaluate(() => window.__watch);

const idle = async (page) =>
  (await page.locator('[data-testid="agent-send"]').count()) === 1 &&
  (await page.locator('[data-testid="agent-interrupt"]').count()) === 0 &&
  (await text(page, '[data-testid="agent-status"]')) !== "Working";

const tests = [
  [
    "a prompt sent while a turn runs is queued: Working and Interrupt stay until both turns ended",
    (browser) =>
      withPage(
        browser,
        "queued",
        async (page) => {
          await openAgentTab(page);
          await send(page, "one");
          await eventually(async () => (await messagesText(page)).includes("Turn one started"), "turn one runs", 20000);
          await page.locator('[data-testid="agent-interrupt"]').waitFor({ timeout: scaled(10000) });
          // Enter still sends while the turn runs: the prompt is queued.
          await send(page, "two");
          // Shown apart as queued while turn one runs (it waits for the
          // answer to its permission request).
          await page.locator('[data-testid="permission-card"]').waitFor({ timeout: scaled(10000) });
          await eventually(async () => (await page.locator('[data-testid="agent-queued-message"]').allInnerTexts()).some((m) => m.includes("two")),
            "queued prompt shown apart");
          assert(!(await page.locator('[data-testid="agent-messages"] .msg:not(.msg-queued)').allInnerTexts()).some((m) => m.trim() === "two"),
            "not yet in the conversation");
          await keepShot(page, "agent-queued-800-light-en");
          await watchWorking(page, "Turn two done");
          await page.click('[data-testid="permission-allow"]');
          await eventually(async () => (await watched(page)).done, "turn two ended", 30000);
          const w = await watched(page);
          assert(w.working.length > 0 && w.working.every(Boolean), `working shown all through both turns (${JSON.stringify(w.working)})`);
          assert((await messagesText(page)).includes("Turn one done"), "turn one's end was shown");
          // Turn one's answer stands above the later prompt, turn two's below it.
          assertEqual(await page.locator('[data-testid="agent-queued"]').count(), 0, "nothing queued once its turn started");
          const flow = (await page.locator('[data-testid="agent-messages"] .msg').allInnerTexts()).map((m) => m.trim());
          const at = (words) => flow.findIndex((m) => m.startsWith(words));
          assert(at("one") >= 0 && at("one") < at("Turn one done") && at("Turn one done") < at("two") && at("two") < at("Turn two started"),
            `each answer under its own prompt: ${JSON.stringify(flow)}`);
          await eventually(() => idle(page), "idle after both turns", 20000);
        },
        { harnessArgs: harnessArgs("agent_queued_scenario.txt") },
      ),
  ],
  [
    '"/help" is answered without a turn: the session stays idle',
    (browser) =>
      withPage(
        browser,
        "help",
        async (page, harness) => {
          await openAgentTab(page);
          await newSession(page);
          await page.waitForSelector('[data-testid="agent-sessions"] [data-session-id]');
          await page.waitForSelector('[data-testid="agent-status"]');
          await watchWorking(page, "\u0000never");
          await send(page, "/help");
          await eventually(async () => (await page.locator('[data-testid="agent-messages"] .msg:not(.msg-user)').count()) > 0, "the answer", 20000);
          await eventually(async () => (await messagesText(page)).includes("/status"), "the answer lists the commands");
          await eventually(() => idle(page), "idle", 10000);
          const w = await watched(page);
          assert(!w.working.some(Boolean), `never shown as working (${JSON.stringify(w.working)})`);
          const [[stored]] = [(await harness.call("ListAgentSessions", "claude"))];
          const session = await harness.call("GetAgentSession", stored.id);
          assertEqual([session.pendingTurn, session.thinking], [false, false], "no turn pending");
        },
        { harnessArgs: harnessArgs() },
      ),
  ],
  [
    "an agent killed in the middle of a turn shows its error line",
    (browser) =>
      withPage(
        browser,
        "killed",
        async (page) => {
          await openAgentTab(page);
          await send(page, "work");
          await eventually(async () => (await messagesText(page)).includes("Thinking hard"), "the turn runs", 20000);
          const line = page.locator('[data-testid="agent-error"]');
          await line.waitFor({ timeout: scaled(20000) });
          const error = (await line.innerText()).trim();
          assert(error.length > 0, "an error text");
          await eventually(() => idle(page), "no turn pending after the agent died", 20000);
          // The failed turn's end and the agent's exit are two updates: the
          // status may read Running between them.
          await eventually(async () => (await text(page, '[data-testid="agent-status"]')) === "Stopped", "stopped", 20000);
          assertEqual(await text(page, '[data-testid="agent-status"]'), "Stopped", "stopped");
          assertEqual(await page.locator('[data-testid="agent-idle"]').count(), 0, "no idle notice");
        },
        { harnessArgs: harnessArgs("agent_killed_scenario.txt") },
      ),
  ],
];

await run(tests);
