// page_bench --app: the page against page_harness (the real App, its store,
// its events over the harness's HTTP bridge) with fake_claude streaming
// timed lines into a session that already holds H messages. For each H it
// prints
//   - the time to open the session from the session list (median of 3);
//   - agent line to DOM, p50 / p99: from fake_claude writing a line
//     (CLOCK_REALTIME) to the line's text appearing in the page
//     (performance.timeOrigin + performance.now());
//   - the "agent:session-updated" events of the stream: count, bytes each
//     (p50 / max) and messages each (max);
//   - the App's RSS (the harness process) before the stream, its peak during
//     it and after it;
//   - SendAgentInput latency p50 / p99 over S inputs sent one at a time to
//     the live session: in the App (from the call to its reply encoded, as
//     the harness times it) and the round trip through the harness's HTTP
//     bridge until the reply was read whole.
//
//   node bench/page/page_bench.mjs --app [BUILD_DIR]
//
// BUILD_DIR (default build-bench, else build) has page_harness and
// fake_claude. Environment (all optional): PAGE_BENCH_H (default
// 0,10000,30000,100000), PAGE_BENCH_LINES (300), PAGE_BENCH_EVERY_MS (30),
// PAGE_BENCH_SENDS (50), PAGE_BENCH_RAW=1 (every sample as JSON), CHROMIUM.
// Pin it with taskset (the harness, fake_claude and Chromium inherit it).
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
const require = createRequire(path.join(root, "frontend/package.json"));
const { chromium } = require("playwright-core");

const envList = (name, def) => (process.env[name] ?? def).split(",").filter(Boolean).map(Number);
const LONG = "11111111-2222-4333-8444-555555555555";
const SMALL = "66666666-7777-4888-8999-aaaaaaaaaaaa";

const quantile = (xs, q) => {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil(q * s.length) - 1))];
};
const ms = (x) => `${x.toFixed(1)} ms`;
const mib = (kib) => `${(kib / 1024).toFixed(1)}`;
const load = () => os.loadavg().map((x) => x.toFixed(1)).join(" ");

// The store file: the long session (H messages shaped like a coding
// session's: two of three text answers of about 200 bytes, every third a
// finished tool call, the last one text) and a small newer one.
function storeText(history, home) {
  const t0 = Date.UTC(2026, 0, 1);
  const at = (i) => new Date(t0 + i).toISOString();
  const prose =
    "Here is an earlier part of the answer: the function reads the configuration, checks every entry against " +
    "the schema and returns the first failure it finds, or nothing when all entries are valid. #";
  const parts = [];
  for (let i = 0; i < history; i++) {
    if (i % 3 === 2 && i !== history - 1) {
      parts.push(
        JSON.stringify({
          id: `tool:toolu_hist${i}`, role: "assistant", content: `toolu_hist${i}`, messageType: "tool_call", toolName: "Bash",
          toolInput: JSON.stringify({ command: `ls -la src/part_${i}`, description: "List the files" }),
          toolResult: `total 8\n-rw-r--r-- 1 dev dev 1204 Dec 15 06:01 main_${i}.cpp`, isToolComplete: true, createdAt: at(i),
        }),
      );
    } else {
      parts.push(JSON.stringify({ id: `hist-${i}:text:0`, role: i % 6 === 0 ? "user" : "assistant", content: `${prose}${i}`, messageType: "text", createdAt: at(i) }));
    }
  }
  const session = (id, title, messages, updated) =>
    `{"id":"${id}","runtime":"claude","model":"claude-sonnet-4-5","title":"${title}","workingDir":${JSON.stringify(home)},` +
    `"permissionMode":"default","messages":[${messages.join(",")}],"running":false,"thinking":false,"pendingTurn":false,` +
    `"createdAt":"${at(0)}","updatedAt":"${at(updated)}"}`;
  const small = JSON.stringify({ id: "s-1:text:0", role: "assistant", content: "A small session", messageType: "text", createdAt: at(history + 1) });
  return `{"version":1,"sessions":[${session(LONG, "Long session", parts, history)},${session(SMALL, "Small session", [small], history + 2)}]}`;
}

// fake_claude's script: the streamed turn, then one short turn per send.
function scenario(lines, every, sends) {
  const assistant = (id, text) =>
    `{"type":"assistant","message":{"id":"${id}","type":"message","role":"assistant","model":"\${model}","content":[{"type":"text","text":"${text}"}]},"parent_tool_use_id":null,"session_id":"\${session_id}","uuid":"${id}"}`;
  const result = `{"type":"result","subtype":"success","is_error":false,"result":"done","session_id":"\${session_id}","usage":{"input_tokens":1,"output_tokens":1}}`;
  const out = [
    "wait_user",
    `emit {"type":"system","subtype":"init","cwd":"\${cwd}","session_id":"\${session_id}","model":"\${model}","permissionMode":"\${permission_mode}","tools":[]}`,
    `emit_every ${every} ${lines} ${assistant("bench_${i}", "Streamed line ${i}: the agent reads the next file and says what it found there, in a sentence or two of prose. [[L${i}@${wall_us}]]")}`,
    `emit ${result}`,
  ];
  for (let k = 0; k < sends; k++) out.push("wait_user", `emit ${assistant(`reply_${k}`, `Answer ${k}`)}`, `emit ${result}`);
  out.push("wait_eof");
  return `${out.join("\n")}\n`;
}

function rssKiB(pid) {
  const m = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) : NaN;
}

async function startHarness(harness, args) {
  const child = spawn(harness, args, { stdio: ["pipe", "pipe", "pipe"] });
  const log = [];
  const ready = await new Promise((resolve, reject) => {
    let buf = "";
    const timer = setTimeout(() => reject(new Error(`page_harness did not become ready:\n${log.join("")}`)), 120000);
    child.stdout.on("data", (d) => {
      buf += d.toString();
      for (let nl; (nl = buf.indexOf("\n")) >= 0; buf = buf.slice(nl + 1)) {
        const line = buf.slice(0, nl);
        log.push(`${line}\n`);
        if (line.startsWith("READY ")) {
          clearTimeout(timer);
          resolve(JSON.parse(line.slice(6)));
        }
      }
    });
    child.stderr.on("data", (d) => log.push(d.toString()));
    child.on("exit", (code) => reject(new Error(`page_harness exited (${code}):\n${log.join("")}`)));
  });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  return { child, ...ready, exited, log };
}

// Before the page's scripts: each agent event's size, and when each
// streamed line's text first shows in the page.
const INIT = () => {
  const w = (window.__bench = { events: [], seen: new Map() });
  const real = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const res = await real(input, init);
    const url = typeof input === "string" ? input : input.url;
    if (url.includes("/__bridge/call") && window.__trace) {
      const t = performance.now();
      window.__trace.push(`${(t - window.__trace0).toFixed(0)} ${init?.body?.slice(0, 80)}`);
    }
    if (!url.includes("/__bridge/events")) return res;
    const text = await res.text();
    const body = JSON.parse(text);
    for (const e of body.events) {
      if (e.name === "agent:session-updated") w.events.push({ bytes: JSON.stringify(e.payload).length, messages: (e.payload.messages ?? []).length });
    }
    return new Response(text, { status: res.status, headers: { "Content-Type": "application/json" } });
  };
  const mark = /\[\[L(\d+)@(\d+)\]\]/g;
  const look = (text) => {
    if (!text || !text.includes("[[L")) return;
    const now = performance.timeOrigin + performance.now();
    for (const m of text.matchAll(mark)) {
      if (!w.seen.has(m[1])) w.seen.set(m[1], now - Number(m[2]) / 1000);
    }
  };
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === "characterData") look(r.target.textContent);
      for (const n of r.addedNodes) look(n.textContent);
    }
  }).observe(document, { subtree: true, childList: true, characterData: true });
};

async function one(browser, harnessPath, fakeClaude, history, opts) {
  const work = mkdtempSync(path.join(os.tmpdir(), `veltrix-page-bench-${history}-`));
  try {
    const home = path.join(work, "home");
    mkdirSync(path.join(home, ".veltrix"), { recursive: true });
    writeFileSync(path.join(home, ".veltrix", "agent_sessions.json"), storeText(history, home));
    const script = path.join(work, "scenario.txt");
    writeFileSync(script, scenario(opts.lines, opts.every, opts.sends));
    const h = await startHarness(harnessPath, ["--work", work, "--fake-claude", fakeClaude, "--scenario", script]);
    if (process.env.PAGE_BENCH_PID) console.log(`page_harness pid ${h.child.pid}`);
    const call = async (method, ...args) => {
      const t0 = performance.now();
      const res = await fetch(new URL("/__bridge/call", h.url), {
        method: "POST",
        headers: { "X-Veltrix-Token": h.token, "Content-Type": "application/json" },
        body: JSON.stringify({ method, args }),
      });
      const text = await res.text();
      const t1 = performance.now();
      if (!res.ok || !text.startsWith('{"ok":true')) throw new Error(`${method}: ${res.status} ${text.slice(0, 300)}`);
      return { secs: (t1 - t0) / 1000, appSecs: Number(res.headers.get("X-Harness-Call-Micros")) / 1e6, text };
    };
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: "en-US" });
    try {
      await context.addInitScript(INIT);
      const page = await context.newPage();
      page.on("pageerror", (e) => console.error("page error:", e.message));
      await page.goto(h.url);
      await page.waitForSelector('[data-testid="nav-dashboard"]');
      await page.waitForFunction(() => window.__veltrixEventsReady === true);
      await page.click('[data-testid="nav-chat"]');
      await page.waitForSelector(`[data-session-id="${SMALL}"]`);
      const shows = (needle) =>
        page.waitForFunction((n) => document.querySelector('[data-testid="agent-messages"]')?.textContent.includes(n), needle, { timeout: 120000, polling: "raf" });

      // Open the long session from the list (then the small one again):
      // from the click to its last message in the DOM, laid out.
      const lastText = history === 0 ? null : `#${history - 1}`;
      const opens = [];
      for (let round = 0; round < 3; round++) {
        await page.click(`[data-session-id="${SMALL}"]`);
        await shows("A small session");
        opens.push(
          await page.evaluate(
            ({ id, last }) =>
              new Promise((resolve, reject) => {
                const t0 = performance.now();
                const test = () => {
                  const box = document.querySelector('[data-testid="agent-messages"]');
                  if (!box || box.textContent.includes("A small session")) return false;
                  return last === null || box.textContent.includes(last);
                };
                const timer = setTimeout(() => reject(new Error("the session did not open")), 120000);
                const mo = new MutationObserver(() => {
                  if (!test()) return;
                  mo.disconnect();
                  clearTimeout(timer);
                  void document.body.offsetHeight;
                  resolve(performance.now() - t0);
                });
                mo.observe(document.body, { subtree: true, childList: true, characterData: true });
                window.__trace = [];
                window.__trace0 = t0;
                document.querySelector(`[data-session-id="${id}"]`).click();
              }),
            { id: LONG, last: lastText },
          ),
        );
      }

      if (process.env.PAGE_BENCH_TRACE) console.log(await page.evaluate(() => window.__trace));
      // The streamed turn.
      await page.evaluate(() => {
        window.__bench.events.length = 0;
        window.__bench.seen.clear();
      });
      const before = rssKiB(h.child.pid);
      let peak = before;
      const sampler = setInterval(() => {
        try {
          peak = Math.max(peak, rssKiB(h.child.pid));
        } catch {
          // ended
        }
      }, 50);
      await page.fill('[data-testid="agent-input"]', "go");
      await page.press('[data-testid="agent-input"]', "Enter");
      await page.waitForFunction((n) => window.__bench.seen.size >= n, opts.lines, { timeout: 60000 + opts.lines * opts.every * 4 });
      await page.waitForFunction(() => !document.querySelector('[data-testid="agent-interrupt"]'), null, { timeout: 60000 });
      await new Promise((r) => setTimeout(r, 500));
      clearInterval(sampler);
      const after = rssKiB(h.child.pid);
      peak = Math.max(peak, after);
      const { events, lags } = await page.evaluate(() => ({ events: window.__bench.events, lags: [...window.__bench.seen.values()] }));

      // Inputs one at a time into the live session.
      const sends = [];
      const sendsInApp = [];
      for (let k = 0; k < opts.sends; k++) {
        const r = await call("SendAgentInput", { sessionId: LONG, content: `input ${k}` });
        sends.push(r.secs * 1000);
        sendsInApp.push(r.appSecs * 1000);
        await shows(`Answer ${k}`);
        await new Promise((r) => setTimeout(r, 20));
      }
      return { history, opens, lags, events, before, peak, after, sends, sendsInApp, load: load() };
    } finally {
      await context.close();
      h.child.stdin.end();
      const t = setTimeout(() => h.child.kill("SIGKILL"), 20000);
      await h.exited;
      clearTimeout(t);
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

export async function runAppBench(args) {
  const build = path.resolve(args[0] ?? [path.join(root, "build-bench"), path.join(root, "build")].find((d) => existsSync(path.join(d, "tests/page_harness/page_harness"))) ?? "build-bench");
  const harnessPath = path.join(build, "tests/page_harness/page_harness");
  const fakeClaude = path.join(build, "tests/fakes/fake_claude/fake_claude");
  for (const f of [harnessPath, fakeClaude]) {
    if (!existsSync(f)) {
      console.error(`page_bench --app: ${f} is missing (build page_harness and fake_claude first)`);
      return 2;
    }
  }
  const opts = {
    lines: envList("PAGE_BENCH_LINES", "300")[0],
    every: envList("PAGE_BENCH_EVERY_MS", "30")[0],
    sends: envList("PAGE_BENCH_SENDS", "50")[0],
  };
  const histories = envList("PAGE_BENCH_H", "0,10000,30000,100000");
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
  const rows = [];
  try {
    console.log(`page through the real App (page_harness, ${path.relative(root, build) || build}), fake_claude streaming ${opts.lines} lines ${opts.every} ms apart, ${opts.sends} inputs`);
    for (const h of histories) {
      const r = await one(browser, harnessPath, fakeClaude, h, opts);
      rows.push(r);
      if (process.env.PAGE_BENCH_RAW) console.log(JSON.stringify(r));
      const bytes = r.events.map((e) => e.bytes);
      const msgs = r.events.map((e) => e.messages);
      console.log(`\nH = ${h} stored messages (load ${r.load})`);
      const row = (name, value, target = "") => console.log(`  ${name.padEnd(40)} ${value.padStart(26)}${target ? `   target ${target}` : ""}`);
      row("open the session (median of 3)", ms(quantile(r.opens, 0.5)), "< 1000 ms");
      row("agent line to DOM, p50 / p99", `${ms(quantile(r.lags, 0.5))} / ${ms(quantile(r.lags, 0.99))}`, "p99 <= 150 ms");
      row("events during the stream", `${r.events.length}`);
      row("bytes per event, p50 / max", `${quantile(bytes, 0.5)} / ${Math.max(...bytes)}`, "a few KiB + the changed messages");
      row("messages per event, p50 / max", `${quantile(msgs, 0.5)} / ${Math.max(...msgs)}`);
      row("bytes of all events", `${bytes.reduce((a, b) => a + b, 0)}`);
      row("App RSS MiB before / peak / after", `${mib(r.before)} / ${mib(r.peak)} / ${mib(r.after)}`, "growth <= 30 MiB");
      row(`SendAgentInput in the App, p50 / p99 (${r.sends.length})`, `${ms(quantile(r.sendsInApp, 0.5))} / ${ms(quantile(r.sendsInApp, 0.99))}`, "p99 <= 20 ms at 30,000");
      row(`  round trip through the bridge, p50 / p99`, `${ms(quantile(r.sends, 0.5))} / ${ms(quantile(r.sends, 0.99))}`);
    }
  } finally {
    await browser.close();
  }
  return 0;
}
