// Browser test of the agent events against the page harness backed by the
// real App with fake_claude (FAKE_CLAUDE): each "agent:session-updated"
// carries only what changed, the page applies it without reading the
// session again, and a page that missed an event (dropped here between the
// harness and the page) reads the session whole and shows all of it.
import path from "node:path";
import { harnessArgs, openAgentTab, send, text } from "./agent_steps.mjs";
import { assert, assertEqual, eventually, run, withPage } from "./harness.mjs";

const SCENARIO = path.join(path.dirname(new URL(import.meta.url).pathname), "agent_events_scenario.txt");

// Before the page's scripts: the replies of the event stream pass through a
// filter that records each agent event and drops the first one that carries
// a message holding window.__dropCarrying.
const INIT = () => {
  window.__agentEvents = [];
  window.__dropCarrying = "";
  const real = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const res = await real(input, init);
    const url = typeof input === "string" ? input : input.url;
    if (!url.includes("/__bridge/events")) return res;
    const body = await res.json();
    body.events = body.events.filter((e) => {
      if (e.name !== "agent:session-updated") return true;
      const p = e.payload;
      const needle = window.__dropCarrying;
      const dropped = needle !== "" && (p.messages ?? []).some((m) => (m.content ?? "").includes(needle));
      if (dropped) window.__dropCarrying = "";
      window.__agentEvents.push({ bytes: JSON.stringify(p).length, messages: (p.messages ?? []).length, change: p.change ?? null, dropped });
      return !dropped;
    });
    return new Response(JSON.stringify(body), { status: res.status, headers: { "Content-Type": "application/json" } });
  };
};

const messagesText = (page) => text(page, '[data-testid="agent-messages"]');
const sessionReads = async (harness) => (await harness.calls()).calls.filter((c) => c.method === "GetAgentSession").map((c) => c.args[0]);
const idle = async (page) =>
  (await page.locator('[data-testid="agent-interrupt"]').count()) === 0 && (await text(page, '[data-testid="agent-status"]')) !== "Working";

const tests = [
  [
    "events carry only what changed; a missed event makes the page read the whole session",
    (browser) =>
      withPage(
        browser,
        "events",
        async (page, harness) => {
          await openAgentTab(page);
          await send(page, "first");
          await eventually(async () => (await messagesText(page)).includes("Line one"), "turn one streams", 20000);
          await harness.clearCalls();
          await eventually(async () => (await messagesText(page)).includes("Line two") && (await idle(page)), "turn one ended", 20000);
          assertEqual(await sessionReads(harness), [], "events applied without reading the session");

          // Every event carries a change: consecutive numbers, and only the
          // messages from where it starts.
          const seen = await page.evaluate(() => window.__agentEvents);
          assert(seen.length >= 3, `several events (${seen.length})`);
          for (const e of seen) {
            assert(e.change, `change on every event: ${JSON.stringify(e)}`);
            assertEqual(e.messages, e.change.total - e.change.from, "only the changed messages");
          }
          for (let i = 1; i < seen.length; i++) assertEqual(seen[i].change.seq, seen[i - 1].change.seq + 1, "consecutive numbers");
          const id = await page.locator('[data-testid="agent-sessions"] [data-session-id]').first().getAttribute("data-session-id");

          // Turn two: the event that carries its first line is lost (the
          // prompt's change comes with the reply of SendAgentInput too).
          await page.evaluate(() => {
            window.__dropCarrying = "Line three";
          });
          await send(page, "second");
          await eventually(async () => (await sessionReads(harness)).includes(id), "the page read the session again", 20000);
          await eventually(async () => (await messagesText(page)).includes("Line five") && (await idle(page)), "turn two ended", 30000);
          const shown = await page.evaluate(() =>
            [...document.querySelectorAll('[data-testid="agent-messages"] .msg')].map((m) => `${m.dataset.role}:${m.textContent.trim()}`),
          );
          assertEqual(
            shown,
            ["user:first", "assistant:Line one", "assistant:Line two", "user:second", "assistant:Line three", "assistant:Line four", "assistant:Line five"],
            "the whole session once, in order",
          );
          assert((await page.evaluate(() => window.__agentEvents)).some((e) => e.dropped), "an event was dropped");
          // What the page shows is what the App holds.
          const whole = await harness.call("GetAgentSession", id);
          assertEqual(whole.messages.map((m) => `${m.role}:${m.content}`), shown, "page and App agree");
        },
        { harnessArgs: harnessArgs(SCENARIO), init: INIT },
      ),
  ],
];

await run(tests);
