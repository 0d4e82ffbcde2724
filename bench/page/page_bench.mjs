// The page with a long agent session, in headless Chromium: the built page
// (frontend-dist) served from 127.0.0.1 with a stand-in of the window's
// bridge (the same call/on/_emit shape; events arrive as JSON text and are
// parsed by the bridge, as in the window). Prints
//   - p50/p99 of applying one "agent:session-updated" of a 10,000-message
//     session (parse + render + layout), over 100 streamed updates;
//   - the time to open that session from the session list;
//   - keystroke latency in the composer (30 characters; input event to
//     rendered and laid out);
//   - the time until a click on another view is answered while the session
//     streams.
//
//   node bench/page/page_bench.mjs [frontend-dist folder]
//
// With --app it runs the page against the real App instead (see
// app_bench.mjs): node bench/page/page_bench.mjs --app [build folder]
import { createServer } from "node:http";
import { existsSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { CHROMIUM_FLAGS } from "../../tests/page/chromium_flags.mjs";

if (process.argv[2] === "--app") {
  const { runAppBench } = await import("./app_bench.mjs");
  process.exit(await runAppBench(process.argv.slice(3)));
}

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
const dist = path.resolve(process.argv[2] ?? [path.join(root, "build-bench/frontend-dist"), path.join(root, "build/frontend-dist")].find(existsSync) ?? "");
if (!existsSync(path.join(dist, "index.html"))) {
  console.error(`page_bench: no built page in ${dist} (build the project first, or pass the frontend-dist folder)`);
  process.exit(2);
}
const require = createRequire(path.join(root, "frontend/package.json"));
const { chromium } = require("playwright-core");

const MESSAGES = 10000;
const UPDATES = 100;
const KEYS = 30;
const CLICKS = 10;

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".svg": "image/svg+xml" };
const server = createServer((req, res) => {
  const rel = decodeURIComponent(new URL(req.url, "http://x").pathname).replace(/^\/+/, "") || "index.html";
  const file = path.join(dist, rel);
  if (!file.startsWith(dist) || !existsSync(file)) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream" }).end(readFileSync(file));
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const url = `http://127.0.0.1:${server.address().port}/`;

// Runs in the page before its scripts: the bridge stand-in and the sessions.
function stub(count) {
  const at = (i) => new Date(Date.UTC(2026, 0, 1) + i * 1000).toISOString();
  const messages = [];
  for (let i = 0; i < count; i++) {
    // Two of three are assistant or user text, every third a tool call with its result.
    if (i % 3 === 2) {
      messages.push({
        id: `m${i}`, role: "assistant", content: "Bash", messageType: "tool_use", toolName: "Bash",
        toolInput: JSON.stringify({ command: `grep -rn pattern src/part${i}`, description: "search" }),
        toolResult: `src/part${i}/a.ts:12: pattern found\nsrc/part${i}/b.ts:40: pattern again`, isToolComplete: true, createdAt: at(i),
      });
    } else {
      const role = i % 6 === 0 ? "user" : "assistant";
      messages.push({
        id: `m${i}`, role, messageType: "text", createdAt: at(i),
        content: `Message **${i}**: the agent reads \`src/file${i}.ts\`, changes a few lines and explains why. ` +
          "It keeps the tests green and the diff small, and lists what it left alone.",
      });
    }
  }
  const record = (id, title, msgs, updatedAt) => ({
    id, runtime: "claude", model: "claude-sonnet-4-5", title, workingDir: "/home/user/project", messages: msgs,
    running: true, thinking: true, pendingTurn: true, createdAt: at(0), updatedAt,
  });
  const long = record("long", "Long session", messages, at(count));
  const small = record("small", "Small session", [{ id: "s1", role: "assistant", content: "hello" }], at(count + 1));
  const summary = (s) => ({
    id: s.id, runtime: s.runtime, model: s.model, title: s.title, preview: "", messageCount: s.messages.length,
    running: s.running, thinking: s.thinking, updatedAt: s.updatedAt, createdAt: s.createdAt,
  });
  const sessions = { long, small };
  const answers = {
    GetAgentOverview: () => ({
      runtimes: [{ id: "claude", models: [{ id: "claude-sonnet-4-5" }] }, { id: "codex", models: [{ id: "gpt-5" }] }],
      defaultRuntime: "claude", defaultWorkingDir: "/home/user/project",
    }),
    ListAgentSessions: () => [summary(small), summary(long)],
    GetAgentSession: (id) => sessions[id] ?? null,
    GetAppVersion: () => ({ version: "1.0.0", platform: "linux/amd64" }),
    GetAppUpdateInfo: () => ({ hasUpdate: false, currentVersion: "1.0.0", latestVersion: "1.0.0" }),
    GetGlobalConfig: () => ({ managedModelSyncEnabled: false }),
    "runtime.WindowIsMaximised": () => false,
  };
  const listeners = new Map();
  const api = {
    // Results travel as JSON text, as from the window.
    call: (method, args) => {
      const text = JSON.stringify(answers[method] ? answers[method](...(args ?? [])) : null);
      return new Promise((resolve) => setTimeout(() => resolve(JSON.parse(text)), 0));
    },
    on: (name, fn) => {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
    },
    off: (name, fn) => listeners.get(name)?.delete(fn),
    _emit: (name, text) => {
      const set = listeners.get(name);
      if (!set || set.size === 0) return;
      const value = JSON.parse(text);
      for (const fn of Array.from(set)) fn(value);
    },
  };
  Object.defineProperty(window, "__veltrix", { value: api });
  window.__bench = { long, messages };
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: CHROMIUM_FLAGS,
});
const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil(q * s.length) - 1))];
};
const fmt = (x) => `${x.toFixed(1)} ms`;

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: "en-US" });
  await context.addInitScript(stub, MESSAGES);
  const page = await context.newPage();
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.goto(url);
  await page.click('[data-testid="nav-chat"]');
  await page.waitForSelector('[data-testid="agent-sessions"] [data-session-id="long"]');
  await page.waitForFunction(() => document.querySelector('[data-testid="agent-messages"]')?.textContent.includes("hello"));

  // Helpers inside the page: wait until `test()` holds after DOM changes, then lay out.
  await page.evaluate(() => {
    window.__until = (test) =>
      new Promise((resolve) => {
        const done = () => {
          void document.body.offsetHeight;
          resolve(performance.now());
        };
        if (test()) return done();
        const mo = new MutationObserver(() => {
          if (!test()) return;
          mo.disconnect();
          done();
        });
        mo.observe(document.body, { subtree: true, childList: true, characterData: true });
      });
    window.__shows = (needle) => () => document.querySelector('[data-testid="agent-messages"]')?.textContent.includes(needle);
  });

  // Open the long session from the list.
  const opens = [];
  for (let round = 0; round < 3; round++) {
    opens.push(
      await page.evaluate(async () => {
        const t0 = performance.now();
        document.querySelector('[data-session-id="long"]').click();
        const last = window.__bench.messages[window.__bench.messages.length - 1];
        const t1 = await window.__until(window.__shows(last.toolResult ? last.toolResult.split("\n")[0].slice(0, 20) : `Message ${last.id.slice(1)}`));
        return t1 - t0;
      }),
    );
    if (round < 2) {
      await page.click('[data-session-id="small"]');
      await page.waitForFunction(() => document.querySelector('[data-testid="agent-messages"]')?.textContent.includes("hello"));
    }
  }

  // Streamed updates: the last message grows, every tenth update adds one.
  // The event's JSON text is put together from the unchanged messages'
  // text (made once) so that making it costs the page thread little: in
  // the window it is made by the program, not by the page.
  await page.evaluate(() => {
    const session = window.__bench.long;
    const base = JSON.stringify(session.messages).slice(1, -1);
    window.__bench.extra = [];
    window.__bench.eventText = (updatedAt) => {
      const shell = JSON.stringify({ ...session, messages: [], updatedAt });
      const extra = window.__bench.extra.map((m) => JSON.stringify(m)).join(",");
      return shell.replace('"messages":[]', `"messages":[${base}${extra ? "," : ""}${extra}]`);
    };
  });
  const WARMUP = 10;
  // PAGE_BENCH_PROFILE=1: a CPU profile of the updates, its top self times printed.
  const cdp = process.env.PAGE_BENCH_PROFILE ? await context.newCDPSession(page) : null;
  if (cdp) {
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
    await cdp.send("Profiler.start");
  }
  const timed = await page.evaluate(async (count) => {
    const out = [];
    const parses = [];
    const emits = [];
    const extra = window.__bench.extra;
    for (let i = 0; i < count; i++) {
      const marker = `streamed-${i}-end`;
      if (i % 10 === 0) extra.push({ id: `n${i}`, role: "assistant", messageType: "text", content: "A new answer" });
      const last = extra[extra.length - 1];
      extra[extra.length - 1] = { ...last, content: `${last.content} more text ${marker}` };
      const text = window.__bench.eventText(new Date(Date.UTC(2027, 0, 1) + i * 1000).toISOString());
      const p0 = performance.now();
      JSON.parse(text);
      parses.push(performance.now() - p0);
      const t0 = performance.now();
      window.__veltrix._emit("agent:session-updated", text);
      emits.push(performance.now() - t0);
      const t1 = await window.__until(window.__shows(marker));
      out.push(t1 - t0);
    }
    return { out, parses, emits };
  }, WARMUP + UPDATES);
  if (cdp) {
    const { profile } = await cdp.send("Profiler.stop");
    const self = new Map();
    const dt = (profile.endTime - profile.startTime) / 1000 / profile.samples.length;
    const byId = new Map(profile.nodes.map((n) => [n.id, n]));
    for (const id of profile.samples) {
      const n = byId.get(id).callFrame;
      const name = `${n.functionName || "(anonymous)"} ${n.url.split("/").pop()}:${n.lineNumber}`;
      self.set(name, (self.get(name) ?? 0) + dt);
    }
    const top = [...self].sort((a, b) => b[1] - a[1]).slice(0, 25);
    for (const [name, ms] of top) console.log(`${(ms / (WARMUP + UPDATES)).toFixed(2).padStart(8)} ms/update  ${name}`);
  }
  const updates = timed.out.slice(WARMUP);
  const parses = timed.parses.slice(WARMUP);
  const emits = timed.emits.slice(WARMUP);


  // Keystrokes in the composer while the long session is shown.
  await page.evaluate(() => {
    const w = (window.__keys = { down: 0, out: [] });
    window.addEventListener("keydown", (e) => (w.down = e.timeStamp), true);
    window.addEventListener("input", () => {
      void document.body.offsetHeight;
      w.out.push(performance.now() - w.down);
    });
  });
  await page.click('[data-testid="agent-input"]');
  await page.keyboard.type("the quick brown fox jumps over", { delay: 30 });
  const keys = await page.evaluate(() => window.__keys.out);
  if (keys.length !== KEYS) throw new Error(`expected ${KEYS} keystrokes, got ${keys.length}`);

  // Clicks on other views while the session streams (an update every 50 ms).
  await page.evaluate(() => {
    const extra = window.__bench.extra;
    let i = 0;
    window.__stream = setInterval(() => {
      i++;
      const last = extra[extra.length - 1];
      extra[extra.length - 1] = { ...last, content: `${last.content} tick ${i}` };
      window.__veltrix._emit("agent:session-updated", window.__bench.eventText(new Date(Date.UTC(2028, 0, 1) + i * 1000).toISOString()));
    }, 50);
    const c = (window.__clicks = { at: 0 });
    window.addEventListener("click", (e) => (c.at = e.timeStamp), true);
  });
  const clicks = [];
  const views = ["settings", "about", "dashboard", "chat"];
  for (let n = 0; n < CLICKS; n++) {
    const view = views[n % views.length];
    const answered = page.evaluate(
      (view) =>
        window.__until(() => {
          const el = document.querySelector(`[data-view="${view}"]`);
          return Boolean(el && el.offsetParent !== null && document.querySelector(`[data-testid="nav-${view}"]`).classList.contains("active"));
        }),
      view,
    );
    await page.click(`[data-testid="nav-${view}"]`);
    const t1 = await answered;
    clicks.push(t1 - (await page.evaluate(() => window.__clicks.at)));
  }
  await page.evaluate(() => clearInterval(window.__stream));

  if (process.env.PAGE_BENCH_RAW) console.log(JSON.stringify({ updates: updates.map(Math.round), emits: emits.map(Math.round), keys: keys.map(Math.round), clicks: clicks.map(Math.round), opens }));
  const row = (name, value, target) => console.log(`${name.padEnd(44)} ${value.padStart(24)}   target ${target}`);
  console.log(`page, headless Chromium, a session of ${MESSAGES} messages`);
  row(`apply one update, p50 (${UPDATES} updates after ${WARMUP})`, fmt(quantile(updates, 0.5)), "");
  row(`  of which the bridge's JSON.parse, p50`, fmt(quantile(parses, 0.5)), "");
  row(`  of which the event's delivery (parse + listeners), p50 / p99`, `${fmt(quantile(emits, 0.5))} / ${fmt(quantile(emits, 0.99))}`, "");
  row(`apply one update, p99 (${UPDATES} updates)`, fmt(quantile(updates, 0.99)), "< 50 ms");
  row("open the session (median of 3)", fmt(quantile(opens, 0.5)), "< 1000 ms");
  row(`keystroke in the composer, p50 (${KEYS} keys)`, fmt(quantile(keys, 0.5)), "");
  row(`keystroke in the composer, max (${KEYS} keys)`, fmt(Math.max(...keys)), "< 16 ms");
  row(`click on another view while streaming, max (${CLICKS})`, fmt(Math.max(...clicks)), "< 200 ms");
  await context.close();
} finally {
  await browser.close();
  server.close();
}
