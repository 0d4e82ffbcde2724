// The page's failure and result states in each language: every kind of
// failure an agent session can end with shows its one sentence and the raw
// error behind Details; permission cards say in words what the agent asks;
// a tool call that did not run says how it ended; the interrupt marker is a
// notice; a failed send takes its pending copy away and says why; a pop-up's
// Markdown body is rendered; an agent tab whose program is missing offers
// Install, a refused download says so in the agent card; counts are grouped;
// a failed update check stays in the About card with Retry. Each state has
// no serious or critical axe-core violation, the English page no CJK
// character outside user content, and its screenshot is kept in
// <artifacts>/screenshots/<state>-1024-light-<language>.png. argv[2]
// ("en-US" or "zh-CN") picks the language.
import { mkdirSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { FAKE_CLAUDE, openAgentTab } from "./agent_steps.mjs";
import { CANARY } from "./canary.mjs";
import { cjkOnPage } from "./cjk_scan.mjs";
import { axeProblems, go, keepShot } from "./design_steps.mjs";
import { dictionaries } from "./dictionaries.mjs";
import { assert, assertEqual, eventually, run, scaled, withPage } from "./harness.mjs";

const WIDTH = 1024;
const FRONTEND = process.env.PAGE_FRONTEND ?? path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../frontend");
const DICT = dictionaries(FRONTEND);
const WORK = process.env.PAGE_WORK ?? os.tmpdir();

// The dictionary text of `key` in `lang` ("en" or "zh") with its {params}.
function say(lang, key, params = {}) {
  const value = key.split(".").reduce((o, k) => (o == null ? o : o[k]), DICT[lang]);
  if (typeof value !== "string") throw new Error(`no text ${lang}:${key}`);
  return value.replace(/\{(\w+)\}/g, (m, k) => (k in params ? String(params[k]) : m));
}

function scenarioFile(name, value) {
  mkdirSync(WORK, { recursive: true });
  const file = path.join(WORK, `states-${name}-${process.pid}.json`);
  writeFileSync(file, JSON.stringify(value));
  return file;
}

const text = async (page, sel) => (await page.locator(sel).first().innerText()).trim();

// Opens the disclosure `testId` (a <details>), whatever it was before.
async function openDetails(page, testId) {
  const d = page.locator(`[data-testid="${testId}"]`).first();
  if (!(await d.evaluate((el) => el.open))) await d.locator("summary").click();
}

// The checks every state gets: axe-core, the CJK scan on the English page,
// the screenshot.
async function look(page, name, lang) {
  const problems = await axeProblems(page);
  assert(!problems, `${name}: axe-core found\n    ${problems}`);
  if (lang === "en") {
    const cjk = await cjkOnPage(page);
    assert(cjk.length === 0, `${name}: CJK text outside user content:\n    ${cjk.map((c) => `${c.where}: ${JSON.stringify(c.text)}`).join("\n    ")}`);
  }
  await keepShot(page, `${name}-${WIDTH}-light-${lang}`);
}

// ---- agent sessions, as the agent tab gets them ----------------------------

let clock = Date.parse("2026-03-01T10:00:00Z");
const stamp = () => new Date((clock += 1000)).toISOString();

function session(fields) {
  return {
    id: "state-session",
    runtime: "claude",
    model: "claude-sonnet-4-5",
    title: "Fix the build",
    workingDir: "/home/dev/project",
    messages: [],
    running: true,
    thinking: false,
    pendingTurn: false,
    createdAt: "2026-03-01T10:00:00Z",
    updatedAt: stamp(),
    ...fields,
  };
}

const user = (id, content) => ({ id, role: "user", content, createdAt: stamp() });
const assistant = (id, content) => ({ id, role: "assistant", content, createdAt: stamp() });
const toolCall = (id, command, outcome) => ({
  id: `tool:${id}`,
  role: "assistant",
  content: "",
  messageType: "tool_call",
  toolName: "Bash",
  toolInput: JSON.stringify({ command, description: "Run it" }),
  toolResult: outcome === "failed" ? "exit status 2" : outcome === "declined" ? 'exec_command failed: CreateProcess { message: "rejected by user" }' : "",
  isToolComplete: true,
  ...(outcome ? { toolOutcome: outcome } : {}),
  createdAt: stamp(),
});

// Each kind of failure a session can end with: its lastError (and the
// agent's last lines), the sentence it shows and the raw text behind Details.
const GENERIC = "the agent could not finish this turn";
const FAILURES = [
  { kind: "offline", lastError: "dial tcp 127.0.0.1:443: connect: connection refused", key: "common.errors.offline" },
  { kind: "service-error", lastError: "POST /v1/messages returned status 503", key: "common.errors.serviceError", params: { status: 503 } },
  { kind: "download-refused", lastError: "download returned status 404", key: "common.errors.downloadRefused", params: { status: 404 } },
  {
    kind: "model-unavailable",
    lastError: GENERIC,
    lines: ['API Error: 404 {"type":"error","error":{"type":"not_found_error","message":"model: claude-old"}}'],
    key: "common.errors.modelUnavailable",
  },
  {
    kind: "agent-stopped-line",
    lastError: GENERIC,
    lines: ["Reading the files.", "Error: permission denied while opening /etc/shadow"],
    key: "common.errors.agentStoppedWithLine",
    params: { line: "Error: permission denied while opening /etc/shadow" },
  },
  { kind: "agent-stopped", lastError: "the agent ended before finishing the turn", key: "common.errors.agentStopped" },
  { kind: "not-installed", lastError: "executable not found: claude", key: "common.errors.notInstalled" },
  { kind: "signed-out", lastError: "not logged in", key: "common.errors.signedOut" },
  { kind: "busy", lastError: "an install is already in progress", key: "common.errors.busy" },
  { kind: "other", lastError: "the moon is in the wrong phase", key: "common.errors.otherWithText", params: { text: "the moon is in the wrong phase" } },
];

// The permission requests a Claude and a Codex session show, and what
// their cards must say.
const PERMISSIONS = [
  {
    name: "permission-claude-command",
    request: {
      requestId: "perm-1",
      tool: "Bash",
      summary: "rm -rf build",
      input: { command: "rm -rf build", description: "Remove the old build folder" },
    },
    want: { tool: "Bash", command: "rm -rf build", reason: "Remove the old build folder" },
  },
  {
    name: "permission-codex-command",
    request: {
      requestId: "9",
      tool: "Bash",
      input: { command: ["make", "deploy"], cwd: "/home/dev/project", reason: "Deploy the fixed build?", approval_context: { host: "deploy.example.test", port: 443 } },
    },
    want: { tool: "Bash", command: "make deploy", cwd: "/home/dev/project", reason: "Deploy the fixed build?", network: "deploy.example.test:443" },
  },
  {
    name: "permission-codex-files",
    request: {
      requestId: "10",
      tool: "Edit",
      input: { changes: { "/home/dev/project/src/main.c": { type: "update" }, "/home/dev/project/README.md": { type: "add" } }, reason: "Apply the fix" },
    },
    want: { tool: "Edit", paths: ["/home/dev/project/src/main.c", "/home/dev/project/README.md"], reason: "Apply the fix", noSummary: true },
  },
  {
    name: "permission-question",
    request: { requestId: "11", tool: "AskUserQuestion", input: { questions: [{ question: "Which branch should I use?", header: "Branch" }] } },
    want: { reason: "Which branch should I use?", noSummary: true },
  },
];

async function agentStates(page, harness, lang) {
  await openAgentTab(page);
  const emit = (fields) => harness.emit("agent:session-updated", session(fields));
  const messages = page.locator('[data-testid="agent-messages"]');

  // Every kind of failure: its sentence, the raw error behind Details.
  for (const f of FAILURES) {
    const lines = (f.lines ?? []).map((l, i) => assistant(`${f.kind}-a${i}`, l));
    await emit({ messages: [user(`${f.kind}-u`, "Build it"), ...lines], lastError: f.lastError, running: false });
    const want = say(lang, f.key, f.params);
    await eventually(async () => (await page.locator('[data-testid="agent-error-sentence"]').count()) === 1 &&
      (await text(page, '[data-testid="agent-error-sentence"]')) === want, `${f.kind}: the sentence "${want}"`).catch(async (e) => {
      e.message += ` (shown: ${JSON.stringify(await page.locator('[data-testid="agent-error-sentence"]').allInnerTexts())})`;
      throw e;
    });
    await openDetails(page, "agent-error-details");
    const raw = await page.locator('[data-testid="agent-error-raw"]').innerText();
    assert(raw.includes(f.lastError), `${f.kind}: the raw error behind Details: ${raw}`);
    if (f.params?.line) assert(raw.includes(f.params.line), `${f.kind}: the agent's line behind Details`);
    assert(await page.locator('[data-testid="agent-error-copy"]').isVisible(), `${f.kind}: a copy button`);
    if (["offline", "model-unavailable", "agent-stopped-line", "other"].includes(f.kind)) await look(page, `agent-error-${f.kind}`, lang);
  }
  // The copy button copies the raw text.
  await harness.clearCalls();
  await page.click('[data-testid="agent-error-copy"]');
  await eventually(async () => ((await harness.calls()).shell.clipboard ?? []).includes("the moon is in the wrong phase"), "the raw error copied");

  // Permission cards in words, the raw input behind Details.
  for (const p of PERMISSIONS) {
    await emit({ messages: [user(`${p.name}-u`, "Go on")], pendingPermission: p.request, pendingTurn: true, thinking: true, lastError: "" });
    const card = page.locator('[data-testid="permission-card"]');
    const first = p.want.command ?? p.want.reason;
    await eventually(async () => (await card.count()) === 1 && (await card.innerText()).includes(first), `${p.name}: the card`);
    await eventually(async () => (await page.locator('[data-testid="agent-error"]').count()) === 0, `${p.name}: no error line`);
    const w = p.want;
    if (w.tool) assertEqual(await text(page, '[data-testid="permission-tool"]'), w.tool, `${p.name}: tool`);
    if (w.command) assertEqual(await text(page, '[data-testid="permission-command"]'), w.command, `${p.name}: command`);
    if (w.cwd) assertEqual(await text(page, '[data-testid="permission-cwd"]'), w.cwd, `${p.name}: folder`);
    if (w.network) assertEqual(await text(page, '[data-testid="permission-network"]'), w.network, `${p.name}: host`);
    if (w.reason) assertEqual(await text(page, '[data-testid="permission-reason"]'), w.reason, `${p.name}: reason as text`);
    // (The event's objects come through the program, their keys sorted.)
    // (A summary that would repeat the paths or the question is left out.)
    if (w.noSummary) assertEqual(await page.locator('[data-testid="permission-summary"]').count(), 0, `${p.name}: no summary line`);
    if (w.paths) assertEqual((await page.locator('[data-testid="permission-paths"] li').allInnerTexts()).sort(), [...w.paths].sort(), `${p.name}: paths`);
    assertEqual(await page.locator('[data-testid="permission-details"]').evaluate((el) => el.open), false, `${p.name}: Details start closed`);
    const shown = await card.innerText();
    assert(!shown.includes("{") && !shown.includes('"'), `${p.name}: no raw input on the card: ${shown}`);
    await openDetails(page, "permission-details");
    const input = await page.locator('[data-testid="permission-input"]').innerText();
    assert(input.includes(`"${Object.keys(p.request.input)[0]}"`), `${p.name}: the raw input behind Details: ${input}`);
    await look(page, `agent-${p.name}`, lang);
  }
  // An answer the program refuses stays on the card (this session exists
  // only in the page).
  await page.click('[data-testid="permission-allow"]');
  await page.locator('[data-testid="permission-error"]').waitFor({ timeout: scaled(10000) });
  assert((await text(page, '[data-testid="permission-error-sentence"]')).startsWith(`${say(lang, "agent.answerFailed")}: `), "the failed answer on the card");
  await look(page, "agent-permission-answer-failed", lang);

  // Tool calls that did not run say how they ended; the interrupt marker
  // is a notice.
  await emit({
    messages: [
      user("o-u1", "Clean and build"),
      toolCall("t1", "rm -rf build", "declined"),
      toolCall("t2", "make -j8", "cancelled"),
      toolCall("t3", "make test", "failed"),
      toolCall("t4", "ls", undefined),
      assistant("o-a1", "Stopping here."),
      user("o-u2", "[Request interrupted by user]"),
    ],
    pendingPermission: null,
    pendingTurn: false,
    thinking: false,
    lastError: "",
  });
  await eventually(async () => (await page.locator('[data-testid="tool-outcome"]').count()) === 3, "three outcomes");
  assertEqual(
    await page.locator('[data-testid="tool-outcome"]').allInnerTexts(),
    ["agent.outcome.declined", "agent.outcome.cancelled", "agent.outcome.failed"].map((k) => say(lang, k)),
    "Denied, Cancelled, Failed",
  );
  assertEqual(await page.locator('[data-testid="tool-card"]:not([data-outcome])').count(), 1, "the call that ran has none");
  // The denied call's own text stays folded; the failed one's output is open.
  const denied = page.locator('[data-testid="tool-card"][data-outcome="declined"]');
  assert(!(await denied.innerText()).includes("CreateProcess"), "the refusal's raw text folded");
  await denied.locator(".tool-toggle").click();
  assert((await denied.innerText()).includes("CreateProcess"), "and there when opened");
  await denied.locator(".tool-toggle").click();
  assert((await page.locator('[data-testid="tool-card"][data-outcome="failed"]').innerText()).includes("exit status 2"), "the failure's output open");
  assertEqual(await text(page, '[data-testid="agent-interrupted"]'), say(lang, "agent.interrupted"), "the interrupt notice");
  const bubbles = await messages.locator(".msg-user").allInnerTexts();
  assert(!bubbles.some((b) => b.includes("Request interrupted")), `no user bubble for the marker: ${JSON.stringify(bubbles)}`);
  await look(page, "agent-tool-outcomes", lang);

  // A message shows the moment it is sent; when the send fails (this
  // session exists only in the page) its copy goes and the failure stays
  // above the input.
  await page.evaluate(() => {
    const w = (window.__sending = { seen: false });
    const root = document.querySelector('[data-testid="agent-messages"]');
    new MutationObserver(() => {
      const p = document.querySelector('[data-testid="agent-pending"]');
      if (p && p.textContent.includes("Try once more")) w.seen = true;
    }).observe(root, { subtree: true, childList: true, characterData: true });
  });
  await page.fill('[data-testid="agent-input"]', "Try once more");
  await page.press('[data-testid="agent-input"]', "Enter");
  await page.locator('[data-testid="agent-send-error"]').waitFor({ timeout: scaled(10000) });
  assert(await page.evaluate(() => window.__sending.seen), "the pending copy was shown while the send ran");
  assertEqual(await page.locator('[data-testid="agent-pending"]').count(), 0, "the pending copy removed with the failure");
  assert(!(await messages.locator(".msg-user").allInnerTexts()).some((b) => b.includes("Try once more")), "no bubble for the failed send");
  assert((await text(page, '[data-testid="agent-send-error-sentence"]')).startsWith(`${say(lang, "agent.failedSend")}: `), "the failure above the input");
  await openDetails(page, "agent-send-error-details");
  assert((await page.locator('[data-testid="agent-send-error-raw"]').innerText()).length > 0, "the raw error behind Details");
  await look(page, "agent-send-failed", lang);
}

// ---- the signed-in dashboard and About card --------------------------------

const POPUP = {
  id: "md-1",
  title: "What's new",
  body: "Your **bonus credit** is ready.\n\n- Faster answers\n- `claude` 2.1 support\n\nRead [the notes](https://example.test/notes).",
  updated_at: "2026-12-01T00:00:00Z",
};

const SERVICE = {
  profile: { user: { email: "states@example.test" }, usage: { today: { requests: 1200000 }, month: { requests: 31000000, input_tokens: 1234567, output_tokens: 89000 } } },
  billing: { balance: 5 },
  popup_message: POPUP,
  runtime: { codex_tag: "rust-v0.46.0", codex_download_status: 500 },
};

async function dashboardStates(page, harness, lang) {
  // The pop-up's Markdown body, rendered.
  const dialog = page.locator('[data-testid="popup-dialog"]');
  await dialog.waitFor({ timeout: scaled(15000) });
  const body = page.locator('[data-testid="popup-body"]');
  assertEqual(await body.locator("strong").innerText(), "bonus credit", "bold rendered");
  assertEqual(await body.locator("li").count(), 2, "the list rendered");
  assertEqual(await body.locator("code").innerText(), "claude", "code rendered");
  assert(!(await body.innerText()).includes("**"), "no literal Markdown marks");
  await page.waitForTimeout(200);
  await look(page, "popup-markdown", lang);
  await page.click('[data-testid="popup-confirm"]');
  await eventually(async () => (await dialog.count()) === 0, "pop-up closed");

  // Neither program is installed: both tabs offer Install.
  for (const tab of ["claude", "codex"]) {
    await page.click(`[data-testid="agent-tab-${tab}"]`);
    await page.waitForSelector(`[data-testid="agent-state"][data-runtime="${tab}"]`);
    await eventually(async () => (await page.locator('[data-testid="agent-install"]').count()) === 1, `${tab}: Install offered`);
    assertEqual(await text(page, '[data-testid="agent-install"]'), say(lang, "dashboard.install"), `${tab}: the button`);
  }
  await page.click('[data-testid="agent-tab-claude"]');
  await look(page, "dashboard-claude-missing", lang);

  // The Codex download is refused: the card says so, the raw error behind Details.
  await page.click('[data-testid="agent-tab-codex"]');
  await page.click('[data-testid="agent-install"]');
  await page.locator('[data-testid="install-error"]').waitFor({ timeout: scaled(30000) });
  assertEqual(await text(page, '[data-testid="install-error-sentence"]'), say(lang, "common.errors.downloadRefused", { status: 500 }), "the refusal's sentence");
  // The line above no longer says what was being tried when it failed.
  assertEqual(await text(page, '[data-testid="install-message"]'), say(lang, "dashboard.installFailed"), "the progress line says it failed");
  assertEqual(await page.locator('[data-testid="install-percent"]').count(), 0, "no percentage after the failure");
  await openDetails(page, "install-error-details");
  assert((await page.locator('[data-testid="install-error-raw"]').innerText()).includes("500"), "the raw error behind Details");
  await page.locator('[data-testid="install-error"]').scrollIntoViewIfNeeded();
  await look(page, "dashboard-install-refused", lang);

  // Raw counts with their thousands grouped, in both languages.
  await go(page, "subscription");
  await eventually(
    async () => JSON.stringify(await page.locator('[data-testid="sub-usage"] dd').allInnerTexts()) === JSON.stringify(["1,200,000", "31,000,000", "1,234,567", "89,000"]),
    "grouped counts",
  ).catch(async (e) => {
    e.message += ` (shown: ${JSON.stringify(await page.locator('[data-testid="sub-usage"] dd').allInnerTexts())})`;
    throw e;
  });
  await look(page, "subscription-grouped-counts", lang);

  // The update check fails while the service is down: the card keeps the
  // failure with Retry.
  await harness.request("POST", "/__harness/service-stop", {});
  await go(page, "about");
  const failure = page.locator('[data-testid="update-check-error"]');
  await failure.waitFor({ timeout: scaled(20000) });
  assertEqual(await text(page, '[data-testid="update-check-error-sentence"]'), `${say(lang, "about.checkFailed")}: ${say(lang, "common.errors.offline")}`, "offline");
  assertEqual(await page.locator('[data-testid="up-to-date"]').count(), 0, "no up-to-date line");
  await openDetails(page, "update-check-error-details");
  assert((await page.locator('[data-testid="update-check-error-raw"]').innerText()).length > 0, "the raw error behind Details");
  await look(page, "about-check-failed", lang);
  const before = (await harness.calls()).calls.filter((c) => c.method === "GetAppUpdateInfo").length;
  await page.click('[data-testid="update-check-error-retry"]');
  await eventually(async () => (await harness.calls()).calls.filter((c) => c.method === "GetAppUpdateInfo").length > before, "Retry checks again");
  await failure.waitFor();
}

const tests = [];
for (const locale of ["en-US", "zh-CN"]) {
  const lang = locale.slice(0, 2);
  const options = { locale, viewport: { width: WIDTH, height: 720 } };
  tests.push(
    [
      `${locale}: agent failures, permission cards, tool outcomes, the interrupt notice`,
      (browser) =>
        withPage(browser, `states-agent-${lang}`, (page, harness) => agentStates(page, harness, lang), {
          ...options,
          harnessArgs: ["--fake-claude", FAKE_CLAUDE],
        }),
    ],
    [
      `${locale}: a pop-up's Markdown, Install on both tabs, a refused download, a failed update check`,
      (browser) =>
        withPage(browser, `states-dashboard-${lang}`, (page, harness) => dashboardStates(page, harness, lang), {
          ...options,
          harnessArgs: ["--service-scenario", scenarioFile(`service-${lang}`, SERVICE), "--signed-in", "yes", "--api-key", CANARY.kHarnessApiKey],
        }),
    ],
  );
}

await run(tests);
