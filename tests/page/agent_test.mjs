// Browser tests of the chat view's agent tab against the page harness backed
// by the real App, with fake_claude (FAKE_CLAUDE) standing in for `claude`.
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { FAKE_CLAUDE, harnessArgs, newSession, openAgentTab, send, text } from "./agent_steps.mjs";
import { assert, assertEqual, eventually, run, scaled, withPage } from "./harness.mjs";

const SCENARIO = path.join(path.dirname(new URL(import.meta.url).pathname), "agent_scenario.txt");
const callsOf = async (harness, method) => (await harness.calls()).calls.filter((c) => c.method === method).map((c) => c.args);

function fakeStdin(harness) {
  const dir = path.join(harness.work, "fake_claude");
  return readdirSync(dir)
    .filter((d) => d.startsWith("run-"))
    .map((d) => {
      try {
        return readFileSync(path.join(dir, d, "stdin.jsonl"), "utf8");
      } catch {
        return "";
      }
    })
    .join("");
}

const tests = [
  [
    "an agent session: streamed text, tool card, Allow and Deny, interrupt, rename, delete",
    (browser) =>
      withPage(
        browser,
        "agent",
        async (page, harness) => {
          await openAgentTab(page);
          const overview = await harness.call("GetAgentOverview");
          const claude = overview.runtimes.find((r) => r.id === "claude");
          const model = claude.models[0].id;
          assertEqual(await page.locator('[data-testid="agent-model"]').inputValue(), model, "first model chosen");
          assertEqual(await text(page, '[data-testid="chat-title"]'), "Agent", "header title");

          await newSession(page);
          await eventually(async () => (await callsOf(harness, "CreateAgentSession")).length === 1, "session created");
          assertEqual(await callsOf(harness, "CreateAgentSession"), [[{ runtime: "claude", model, workingDir: overview.defaultWorkingDir }]],
            "CreateAgentSession arguments");
          await page.waitForSelector('[data-testid="agent-sessions"] [data-session-id]');
          const id = await page.locator('[data-testid="agent-sessions"] [data-session-id]').first().getAttribute("data-session-id");

          // A model change of a session goes to the program.
          const second = claude.models[1].id;
          await page.selectOption('[data-testid="agent-model"]', second);
          await eventually(async () => (await callsOf(harness, "UpdateAgentSessionModel")).length === 1, "model change sent");
          assertEqual(await callsOf(harness, "UpdateAgentSessionModel"), [[{ sessionId: id, model: second }]], "UpdateAgentSessionModel arguments");
          assertEqual(await page.locator('[data-testid="agent-model"]').inputValue(), second, "model kept");

          // Turn 1: streamed text, a tool card and a permission request, allowed.
          await send(page, "hello");
          assertEqual(await page.inputValue('[data-testid="agent-input"]'), "", "input cleared");
          await eventually(async () => (await page.locator('[data-testid="agent-messages"] strong').allInnerTexts()).includes("first"),
            "streamed Markdown text", 20000);
          const card = page.locator('[data-testid="tool-card"][data-tool="Bash"]').first();
          await card.waitFor({ timeout: scaled(20000) });
          assert((await card.innerText()).includes("echo allowed"), "tool summary");
          const perm = page.locator('[data-testid="permission-card"]');
          await perm.waitFor({ timeout: scaled(20000) });
          assertEqual(await text(page, '[data-testid="permission-tool"]'), "Bash", "permission tool");
          // In words: the command in its block and Claude Code's description
          // of it as the reason; the input as indented JSON behind Details.
          assertEqual(await text(page, '[data-testid="permission-command"]'), "echo allowed", "the command");
          assertEqual(await text(page, '[data-testid="permission-reason"]'), "say allowed", "the reason as text");
          assert(!(await perm.innerText()).includes('"command"'), "no raw input on the card");
          await page.click('[data-testid="permission-details"] summary');
          assert((await text(page, '[data-testid="permission-input"]')).includes('"command": "echo allowed"'), "input as indented JSON behind Details");
          await page.click('[data-testid="permission-allow"]');
          await eventually(async () => (await callsOf(harness, "RespondAgentPermission")).length === 1, "allow sent");
          assertEqual(await callsOf(harness, "RespondAgentPermission"),
            [[{ sessionId: id, requestId: "perm-allow", approved: true, decision: "approved" }]], "Allow arguments");
          await eventually(async () => (await text(page, '[data-testid="agent-messages"]')).includes("Tool said allowed"), "text after the tool", 20000);
          await eventually(async () => (await page.locator('[data-testid="permission-card"]').count()) === 0, "card gone");

          // Agent output is untrusted: nothing of it runs.
          const safety = await page.evaluate(() => {
            const box = document.querySelector('[data-testid="agent-messages"]');
            const good = [...box.querySelectorAll("a")].find((a) => a.textContent === "good link");
            return {
              pwned: window.__pwned ?? null,
              scripts: box.querySelectorAll("script").length,
              jsLinks: [...box.querySelectorAll("a")].filter((a) => (a.getAttribute("href") ?? "").toLowerCase().startsWith("javascript")).length,
              handlers: [...box.querySelectorAll("*")].filter((e) => [...e.attributes].some((a) => a.name.startsWith("on"))).length,
              good: good ? [good.getAttribute("target"), good.getAttribute("rel")] : null,
              img: [...box.querySelectorAll("img")].map((i) => [i.getAttribute("loading"), i.getAttribute("referrerpolicy"), i.getAttribute("decoding")]),
            };
          });
          await page.waitForTimeout(300);
          assertEqual(await page.evaluate(() => window.__pwned ?? null), null, "no injected code ran");
          assertEqual(safety.scripts + safety.jsLinks + safety.handlers, 0, "no script, javascript: link or handler");
          assertEqual(safety.good, ["_blank", "noreferrer noopener"], "links open in a new window");
          for (const img of safety.img) assertEqual(img, ["lazy", "no-referrer", "async"], "images lazy, no referrer");

          // Turn 2: denied.
          await send(page, "clean up");
          await perm.waitFor({ timeout: scaled(20000) });
          assert((await perm.innerText()).includes("rm -rf build"), "second request");
          await page.click('[data-testid="permission-deny"]');
          await eventually(async () => (await callsOf(harness, "RespondAgentPermission")).length === 2, "deny sent");
          assertEqual((await callsOf(harness, "RespondAgentPermission"))[1],
            [{ sessionId: id, requestId: "perm-deny", approved: false, decision: "denied" }], "Deny arguments");
          await eventually(async () => (await text(page, '[data-testid="agent-messages"]')).includes("Understood, not cleaning."), "after deny", 20000);
          // The denied call's card says so (the store keeps the outcome).
          const deniedCard = page.locator('[data-testid="tool-card"]', { hasText: "rm -rf build" });
          await eventually(async () => (await deniedCard.locator('[data-testid="tool-outcome"]').count()) === 1, "the denied card's outcome", 20000);
          assertEqual(await deniedCard.locator('[data-testid="tool-outcome"]').innerText(), "Denied", "the outcome says Denied");
          assertEqual(await deniedCard.locator('[data-testid="tool-outcome"]').getAttribute("data-outcome"), "declined", "outcome declined");
          assertEqual((await harness.call("GetAgentSession", id)).messages.find((m) => m.id === "tool:toolu_2")?.toolOutcome, "declined",
            "the stored outcome");

          // Turn 3: interrupted while working.
          await send(page, "go slow");
          await eventually(async () => (await text(page, '[data-testid="agent-messages"]')).includes("Working slowly"), "slow text", 20000);
          const stop = page.locator('[data-testid="agent-interrupt"]');
          await stop.waitFor({ timeout: scaled(10000) });
          assertEqual(await text(page, '[data-testid="agent-status"]'), "Working", "status while working");
          await stop.click();
          await eventually(async () => (await callsOf(harness, "InterruptAgentSession")).length === 1, "interrupt sent");
          assertEqual(await callsOf(harness, "InterruptAgentSession"), [[id]], "InterruptAgentSession arguments");
          await eventually(() => fakeStdin(harness).includes('"interrupt"'), "the agent got the interrupt");
          await page.locator('[data-testid="agent-send"]').waitFor({ timeout: scaled(20000) });
          // Claude Code's interrupt marker is a notice, not something the user typed.
          await page.locator('[data-testid="agent-interrupted"]').waitFor({ timeout: scaled(20000) });
          assertEqual(await text(page, '[data-testid="agent-interrupted"]'), "You interrupted this turn.", "the notice");
          const typed = await page.locator('[data-testid="agent-messages"] .msg-user').allInnerTexts();
          assert(!typed.some((t) => t.includes("Request interrupted")), `no user bubble for the marker: ${JSON.stringify(typed)}`);
          const stored = await harness.call("GetAgentSession", id);
          assert(stored.messages.some((m) => m.role === "user" && m.content === "[Request interrupted by user]"), "the stored history keeps the marker");

          const stdin = fakeStdin(harness);
          assert(/"request_id":"perm-allow"[^\n]*"behavior":"allow"/.test(stdin), "allow reached the agent");
          assert(/"request_id":"perm-deny"[^\n]*"behavior":"deny"/.test(stdin), "deny reached the agent");

          // Rename and delete.
          await page.click('[data-testid="agent-rename"]');
          await page.fill('[data-testid="agent-rename-input"]', "  Renamed session  ");
          await page.click('[data-testid="agent-dialog-ok"]');
          await eventually(async () => (await text(page, '[data-testid="agent-sessions"]')).includes("Renamed session"), "renamed");
          assertEqual(await callsOf(harness, "RenameAgentSession"), [[{ sessionId: id, title: "Renamed session" }]], "rename arguments");
          await page.click('[data-testid="agent-delete"]');
          assert((await text(page, '[data-testid="agent-dialog"]')).includes("Delete the current session? This cannot be undone."), "confirm text");
          await page.click('[data-testid="agent-dialog-ok"]');
          await eventually(async () => (await page.locator('[data-testid="agent-sessions"] [data-session-id]').count()) === 0, "deleted");
          assertEqual(await callsOf(harness, "DeleteAgentSession"), [[id]], "delete arguments");
          assert((await text(page, '[data-testid="agent-messages"]')).includes("Send a message to start the session"), "empty conversation");
          assertEqual(await harness.call("ListAgentSessions", "claude"), [], "nothing stored");
        },
        { harnessArgs: harnessArgs(SCENARIO) },
      ),
  ],
  [
    "completion: / lists every command, /rev narrows, @src/ and @/etc/ho ask the right folders",
    (browser) =>
      withPage(
        browser,
        "complete",
        async (page, harness) => {
          await openAgentTab(page);
          const wd = (await harness.call("GetAgentOverview")).defaultWorkingDir || "/";
          mkdirSync(path.join(wd, "src", "lib"), { recursive: true });
          writeFileSync(path.join(wd, "src", "a.txt"), "a");
          // Custom commands of the user, so that "/rev" has something to find.
          const commands = path.join(harness.home, ".claude", "commands");
          mkdirSync(commands, { recursive: true });
          writeFileSync(path.join(commands, "review.md"), "---\ndescription: Review a change\nargument-hint: <pr>\n---\nReview $ARGUMENTS\n");
          writeFileSync(path.join(commands, "preview.md"), "---\ndescription: Preview the docs\n---\nPreview\n");
          const input = '[data-testid="agent-input"]';
          const items = () => page.locator('[data-testid="agent-suggestions"] [role=option]').allInnerTexts();

          const all = await harness.call("ListAgentSlashCommands", { sessionId: "", runtime: "claude", workingDir: wd, query: "" });
          assert(all.length > 1, "there are commands");
          await page.fill(input, "/");
          await eventually(async () => (await items()).length === all.length, "every command listed");
          await page.fill(input, "/rev");
          await eventually(async () => {
            const got = await items();
            return got.length > 0 && got.length < all.length && got.every((t) => t.toLowerCase().includes("rev"));
          }, "narrowed to rev");
          const slash = await callsOf(harness, "ListAgentSlashCommands");
          assertEqual(slash.slice(-1), [[{ sessionId: "", runtime: "claude", workingDir: wd, query: "rev" }]], "slash request");
          // Keyboard: the highlight wraps; Enter takes it.
          const count = (await items()).length;
          await page.press(input, "ArrowUp");
          assertEqual(await page.locator('[data-testid="agent-suggestions"] [aria-selected=true]').count(), 1, "one highlighted");
          const last = (await items())[count - 1];
          assertEqual(await page.locator('[data-testid="agent-suggestions"] [aria-selected=true]').innerText(), last, "wrapped to the last");
          await page.press(input, "Enter");
          const value = await page.inputValue(input);
          assert(value.startsWith("/") && value.endsWith(" ") && last.startsWith(value.trim().split(" ")[0]), `chosen command in the input (${value})`);

          // A token with "/" inside asks nothing.
          await harness.clearCalls();
          await page.fill(input, "/usr/bin");
          await page.waitForTimeout(300);
          assertEqual(await callsOf(harness, "ListAgentSlashCommands"), [], "a path asks nothing");

          await page.fill(input, "look at @src/");
          await eventually(async () => {
            const got = await items();
            return got.includes("lib/") && got.includes("a.txt");
          }, "src listed");
          assertEqual((await callsOf(harness, "ListAgentDirectoryEntries")).slice(-1),
            [[{ sessionId: "", workingDir: wd, path: `${wd}/src`, query: "", limit: 20, recursive: false }]], "folder request");
          await page.press(input, "Escape");
          assertEqual(await page.locator('[data-testid="agent-suggestions"]').count(), 0, "Escape closes");

          await page.fill(input, "@/etc/ho");
          await eventually(async () => (await callsOf(harness, "ListAgentDirectoryEntries")).some((a) => a[0].path === "/etc"), "etc asked");
          assertEqual((await callsOf(harness, "ListAgentDirectoryEntries")).slice(-1),
            [[{ sessionId: "", workingDir: wd, path: "/etc", query: "ho", limit: 20, recursive: false }]], "absolute request");

          await page.fill(input, "@a.t");
          await eventually(async () => (await items()).some((t) => t.includes("a.txt")), "recursive search");
          assertEqual((await callsOf(harness, "ListAgentDirectoryEntries")).slice(-1)[0][0].recursive, true, "recursive flag");
          await page.press(input, "Tab");
          assertEqual(await page.inputValue(input), `@${path.join(wd, "src", "a.txt")} `, "file chosen with a space");
        },
        { harnessArgs: harnessArgs() },
      ),
  ],
  [
    "sending without a session creates one; status, idle notice and errors; other runtime's updates change nothing",
    (browser) =>
      withPage(
        browser,
        "other-runtime",
        async (page, harness) => {
          await openAgentTab(page);
          await send(page, "hi there");
          await eventually(async () => (await callsOf(harness, "SendAgentInput")).length === 1, "sent", 20000);
          const [[created]] = await callsOf(harness, "CreateAgentSession");
          assertEqual(created.runtime, "claude", "created for the current runtime");
          const id = (await callsOf(harness, "SendAgentInput"))[0][0].sessionId;
          assert(id, "the new session's id");
          await eventually(async () => (await page.locator('[data-testid="agent-messages"] .msg-assistant').count()) > 0, "answer", 20000);
          await eventually(async () => ["Running", "Stopped"].includes(await text(page, '[data-testid="agent-status"]')), "status after the turn", 20000);

          const before = [await text(page, '[data-testid="agent-sessions"]'), await text(page, '[data-testid="agent-messages"]')];
          const now = new Date(Date.now() + 60000).toISOString();
          await harness.emit("agent:session-updated", {
            id: "codex-1", runtime: "codex", model: "gpt-5", title: "Codex session", workingDir: "/tmp",
            messages: [{ id: "m", role: "assistant", content: "from codex" }],
            running: true, thinking: false, pendingTurn: false, createdAt: now, updatedAt: now,
          });
          await page.waitForTimeout(500);
          assertEqual([await text(page, '[data-testid="agent-sessions"]'), await text(page, '[data-testid="agent-messages"]')], before, "unchanged");

          // The shown session's state from the event: idle notice, error line, status.
          const current = await harness.call("GetAgentSession", id);
          await harness.emit("agent:session-updated", { ...current, running: false, lastError: "idle_timeout_auto_stopped", updatedAt: now });
          await eventually(async () => (await page.locator('[data-testid="agent-idle"]').count()) === 1, "idle notice");
          assert((await text(page, '[data-testid="agent-idle"]')).startsWith("This session was idle for over 30 minutes"), "idle text");
          assertEqual(await text(page, '[data-testid="agent-status"]'), "Stopped", "stopped");
          const later = new Date(Date.now() + 120000).toISOString();
          await harness.emit("agent:session-updated", { ...current, running: true, thinking: true, lastError: "boom happened", updatedAt: later });
          await eventually(async () => (await text(page, '[data-testid="agent-error-sentence"]').catch(() => "")) === "boom happened", "error line");
          assertEqual(await page.locator('[data-testid="agent-idle"]').count(), 0, "no idle notice");
          assertEqual(await text(page, '[data-testid="agent-status"]'), "Working", "working");
          assert(await page.locator('[data-testid="agent-model"]').isDisabled(), "model locked while working");
        },
        { harnessArgs: harnessArgs() },
      ),
  ],
  [
    "two session updates delivered in one task both show; a long session shows its end with only a window of rows",
    (browser) =>
      withPage(
        browser,
        "two-updates",
        async (page, harness) => {
          await openAgentTab(page);
          const at = (s) => new Date(Date.now() + s * 1000).toISOString();
          const record = (id, updatedAt, messages) => ({
            id, runtime: "claude", model: "m", title: `Title ${id}`, workingDir: "/tmp", messages,
            running: false, thinking: false, pendingTurn: false, createdAt: updatedAt, updatedAt,
          });
          // One reply of the event stream, so one task of the page.
          await harness.request("POST", "/__harness/emit", {
            events: [
              { name: "agent:session-updated", payload: record("first", at(60), [{ id: "f1", role: "assistant", content: "from first" }]) },
              { name: "agent:session-updated", payload: record("second", at(61), [{ id: "s1", role: "assistant", content: "from second" }]) },
            ],
          });
          await eventually(async () => (await page.locator('[data-testid="agent-sessions"] [data-session-id]').count()) === 2, "both sessions listed");
          assertEqual(await page.locator('[data-testid="agent-sessions"] [data-session-id]').evaluateAll((els) => els.map((e) => e.dataset.sessionId)),
            ["second", "first"], "newest first");
          await eventually(async () => (await text(page, '[data-testid="agent-messages"]')).includes("from first"), "first shown");

          const messages = Array.from({ length: 3000 }, (_, i) => ({ id: `m${i}`, role: i % 2 ? "assistant" : "user", content: `message number ${i}` }));
          await harness.emit("agent:session-updated", record("first", at(62), messages));
          await eventually(async () => (await text(page, '[data-testid="agent-messages"]')).includes("message number 2999"), "the last message", 20000);
          const shown = await page.evaluate(() => {
            const box = document.querySelector('[data-testid="agent-messages"]');
            const last = [...box.querySelectorAll(".msg")].pop().getBoundingClientRect();
            const r = box.getBoundingClientRect();
            return { rows: box.querySelectorAll(".vrow").length, lastInView: last.bottom <= r.bottom + 1 && last.top >= r.top - 1 };
          });
          assert(shown.rows > 0 && shown.rows < 200, `a window of rows (${shown.rows})`);
          assert(shown.lastInView, "scrolled to the end");
        },
        { harnessArgs: harnessArgs() },
      ),
  ],
];

await run(tests);
