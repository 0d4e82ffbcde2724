// Support for the browser tests: starts the page harness and Chromium, and a
// small sequential test runner.
//
// Environment (set by ctest): PAGE_HARNESS (harness binary), PAGE_FRONTEND
// (the frontend folder, for its node_modules), PAGE_WORK (a scratch folder),
// CHROMIUM (default /usr/bin/chromium), VELTRIX_TEST_ARTIFACTS (where the
// page consoles, the harness's output and its HOME's logs are kept for the
// secrets scan; nothing is kept without it), PAGE_TIMEOUT_SCALE (a factor
// for every wait, set for the sanitizer builds; default 1).
import { spawn } from "node:child_process";
import { appendFileSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import os from "node:os";
import { CHROMIUM_FLAGS } from "./chromium_flags.mjs";

const frontend = process.env.PAGE_FRONTEND ?? path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../frontend");
const require = createRequire(path.join(frontend, "package.json"));
const { chromium } = require("playwright-core");

export const HARNESS = process.env.PAGE_HARNESS;
const WORK_ROOT = process.env.PAGE_WORK ?? os.tmpdir();
const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
const ARTIFACTS = process.env.VELTRIX_TEST_ARTIFACTS ?? "";
// One folder per test script and process, so parallel runs never collide.
const RUN_NAME = `${path.basename(process.argv[1] ?? "page", ".mjs")}-${process.pid}`;

// Sanitizer builds run the harness and the fakes several times slower: every
// wait below and in the tests goes through scaled().
const TIMEOUT_SCALE = Math.max(1, Number(process.env.PAGE_TIMEOUT_SCALE) || 1);
export function scaled(ms) {
  return Math.round(ms * TIMEOUT_SCALE);
}

// The sanitizer options of the harness and of every program it starts (the
// fakes inherit its environment): reports go to files in `dir` whatever
// process they come from, so one from a fake that the App captures or kills
// still fails the test. A later log_path overrides any earlier one; programs
// without a sanitizer ignore these variables.
function sanitizerEnv(dir) {
  const env = { ...process.env };
  for (const name of ["ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"]) {
    const base = (env[name] ?? "").trim();
    env[name] = `${base ? `${base}:` : ""}log_path=${path.join(dir, "report")}`;
  }
  delete env.LD_PRELOAD;
  return env;
}

// The lines of the harness's output that only a sanitizer writes.
const SANITIZER_MARKS = [/ERROR: AddressSanitizer/, /ERROR: LeakSanitizer/, /WARNING: ThreadSanitizer/, /runtime error:/];

// Reports in `dir` (one file per reporting process) and sanitizer lines in
// the harness's own output, as one text ("" when there are none).
function sanitizerReports(dir, log) {
  const found = [];
  if (existsSync(dir)) {
    for (const name of readdirSync(dir).sort()) found.push(`== ${name}\n${readFileSync(path.join(dir, name), "utf8")}`);
  }
  const marked = log.filter((l) => SANITIZER_MARKS.some((m) => m.test(l)));
  if (marked.length) found.push(`== harness output\n${marked.join("\n")}`);
  return found.join("\n");
}

// Appends `lines` to <artifacts>/page-console/<script>-<pid>.log.
function keepConsole(lines) {
  if (!ARTIFACTS || !lines.length) return;
  const dir = path.join(ARTIFACTS, "page-console");
  mkdirSync(dir, { recursive: true });
  appendFileSync(path.join(dir, `${RUN_NAME}.log`), lines.map((l) => `${l}\n`).join(""));
}

// Copies the harness's output and its HOME's log folder under
// <artifacts>/page-homes/<script>-<pid>/<work folder>/.
function keepHarnessLogs(work, log) {
  if (!ARTIFACTS) return;
  const to = path.join(ARTIFACTS, "page-homes", RUN_NAME, path.basename(work));
  mkdirSync(to, { recursive: true });
  writeFileSync(path.join(to, "harness.log"), log.join("\n"));
  const logs = path.join(work, "home", ".local", "state", "veltrix", "logs");
  if (existsSync(logs)) cpSync(logs, path.join(to, "logs"), { recursive: true });
}


export class Harness {
  // Starts page_harness in a fresh work folder; extra are more arguments.
  static async start(name, extra = []) {
    if (!HARNESS) throw new Error("PAGE_HARNESS is not set");
    mkdirSync(WORK_ROOT, { recursive: true });
    const work = mkdtempSync(path.join(WORK_ROOT, `${name}-`));
    const reports = path.join(work, "sanitizer");
    mkdirSync(reports);
    const child = spawn(HARNESS, ["--work", work, ...extra], { stdio: ["pipe", "pipe", "pipe"], env: sanitizerEnv(reports) });
    const h = new Harness(child, work);
    await h.ready;
    return h;
  }

  constructor(child, work) {
    this.child = child;
    this.work = work;
    this.log = [];
    this.reports = path.join(work, "sanitizer");
    this.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
    this.ready = new Promise((resolve, reject) => {
      let buf = "";
      const timer = setTimeout(() => reject(new Error("page_harness did not become ready")), scaled(20000));
      child.stdout.on("data", (d) => {
        buf += d.toString();
        let nl;
        while ((nl = buf.indexOf("\n")) >= 0) {
          const line = buf.slice(0, nl);
          buf = buf.slice(nl + 1);
          this.log.push(line);
          if (line.startsWith("READY ")) {
            clearTimeout(timer);
            Object.assign(this, JSON.parse(line.slice(6)));
            resolve();
          }
        }
      });
      child.stderr.on("data", (d) => this.log.push(d.toString()));
      child.on("exit", (code) => {
        clearTimeout(timer);
        const reports = sanitizerReports(this.reports, this.log);
        reject(new Error(`page_harness exited (${code}): ${this.log.join("\n")}${reports ? `\n${reports}` : ""}`));
      });
    });
  }

  async request(method, route, body) {
    const res = await fetch(new URL(route, this.url), {
      method,
      headers: { "X-Veltrix-Token": this.token, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${await res.text()}`);
    return res.json();
  }

  // Bridge calls, runtime records and the App's locale.
  calls() {
    return this.request("GET", "/__harness/calls");
  }
  clearCalls() {
    return this.request("POST", "/__harness/clear", {});
  }
  // Sends an event through App's Emit path.
  emit(name, payload) {
    return this.request("POST", "/__harness/emit", { name, payload });
  }
  // Calls an App method the way the page does.
  async call(method, ...args) {
    const r = await this.request("POST", "/__bridge/call", { method, args });
    if (!r.ok) throw new Error(r.error);
    return r.result;
  }
  readHomeFile(rel) {
    return readFileSync(path.join(this.home, rel), "utf8");
  }
  // The agent sessions as the program reads its store: agent_sessions.json
  // with its journal's records applied (the file alone lags behind).
  storedAgentSessions() {
    return this.request("GET", "/__harness/agent-store");
  }

  // Closes the harness's input and waits for it to end. Fails when it had
  // to be killed, ended with a non-zero status, or when the harness or a
  // program it started wrote a sanitizer report.
  async stop() {
    this.child.stdin.end();
    let killed = false;
    const t = setTimeout(() => {
      killed = true;
      this.child.kill("SIGKILL");
    }, scaled(10000));
    const { code, signal } = await this.exited;
    clearTimeout(t);
    const reports = sanitizerReports(this.reports, this.log);
    if (reports) this.log.push(reports);
    keepHarnessLogs(this.work, this.log);
    if (!process.env.PAGE_KEEP) rmSync(this.work, { recursive: true, force: true });
    if (reports) throw new Error(`sanitizer report from the harness or a fake:\n${reports}`);
    if (killed) throw new Error(`page_harness did not end within ${scaled(10000)} ms of its input closing`);
    if (code !== 0) throw new Error(`page_harness ended with ${signal ?? `status ${code}`}:\n${this.log.join("\n")}`);
  }
}

export async function launchBrowser() {
  // Chromium has no sanitizer: it never gets a sanitizer runtime preloaded.
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS, env, timeout: scaled(30000) });
}

// Opens the harness's page in a fresh context (800 x 600 and the light
// appearance unless told); the page's console goes to `page.consoleLines`.
export async function openPage(browser, harness, { locale = "en-US", init, viewport = { width: 800, height: 600 }, colorScheme = "light" } = {}) {
  const context = await browser.newContext({ locale, viewport, colorScheme });
  context.setDefaultTimeout(scaled(30000));
  context.setDefaultNavigationTimeout(scaled(30000));
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  page.consoleLines = [];
  const label = path.basename(harness.work);
  const record = (line) => {
    page.consoleLines.push(line);
    keepConsole([`[${label}] ${line}`]);
  };
  page.on("console", (m) => record(`${m.type()}: ${m.text()}`));
  page.on("pageerror", (e) => record(`pageerror: ${e.message}`));
  await page.goto(harness.url);
  await page.waitForSelector('[data-testid="nav-dashboard"]');
  await page.waitForFunction(() => window.__veltrixEventsReady === true);
  return page;
}

export function assert(cond, message) {
  if (!cond) throw new Error(`assertion failed: ${message}`);
}

// JSON text with object keys sorted (the harness records arguments in the
// program's own key order).
function canonical(v) {
  return JSON.stringify(v, (_k, x) =>
    x && typeof x === "object" && !Array.isArray(x) ? Object.fromEntries(Object.entries(x).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) : x,
  );
}

export function assertEqual(got, want, message) {
  const g = canonical(got);
  const w = canonical(want);
  if (g !== w) throw new Error(`${message}: got ${g}, want ${w}`);
}

// Polls `fn` until it returns a truthy value (or throws the last failure).
export async function eventually(fn, message, timeout = 10000) {
  const deadline = Date.now() + scaled(timeout);
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
      last = new Error(`not yet: ${message}`);
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw last;
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Polls the text of the first element `sel` matches until `ok` accepts it
// (a view may show a passing state first: "Checking...", a placeholder);
// returns the text, or throws with the last one seen.
export async function untilText(page, sel, ok, message, timeout = 10000) {
  let last = null;
  try {
    await eventually(async () => ok((last = await page.locator(sel).first().innerText({ timeout: scaled(2000) }))), message, timeout);
  } catch (e) {
    throw new Error(`${message}: last text ${JSON.stringify(last)} (${e.message})`);
  }
  return last;
}

// Runs the tests in order; a filter in argv[2] selects by substring.
export async function run(tests) {
  const only = process.argv[2] ?? "";
  const browser = await launchBrowser();
  let failed = 0;
  try {
    for (const [name, fn] of tests) {
      if (only && !name.includes(only)) continue;
      const started = Date.now();
      try {
        await fn(browser);
        console.log(`ok   ${name} (${Date.now() - started} ms)`);
      } catch (e) {
        failed++;
        console.log(`FAIL ${name}: ${e.stack ?? e}`);
      }
    }
  } finally {
    await browser.close();
  }
  console.log(failed ? `${failed} failed` : "all passed");
  process.exit(failed ? 1 : 0);
}

// Runs `fn(page, harness)` with a fresh harness and page, stopping both.
export async function withPage(browser, name, fn, options = {}) {
  const harness = await Harness.start(name, options.harnessArgs ?? []);
  let context;
  try {
    const page = await openPage(browser, harness, options);
    context = page.context();
    await fn(page, harness);
  } catch (e) {
    if (process.env.PAGE_KEEP && context) {
      const pages = context.pages();
      if (pages[0]) await pages[0].screenshot({ path: path.join(harness.work, "failure.png") }).catch(() => {});
    }
    if (context) {
      const lines = context.pages()[0]?.consoleLines ?? [];
      if (lines.length) e.message += `\n  page console:\n    ${lines.join("\n    ")}`;
    }
    throw e;
  } finally {
    if (context) await context.close();
    await harness.stop();
  }
}

export { writeFileSync, path };
