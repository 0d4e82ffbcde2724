// Browser tests of how the page's dialogs behave: the sign-in dialog's focus
// and Enter; Escape closes each dialog and gives the focus back to the
// control that opened it; every destructive action asks first, naming what
// changes, and Cancel changes nothing.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { newSession, send } from "./agent_steps.mjs";
import { ACCOUNT, activeTestId, callsOf, dialogClosed, dialogOpen, go, pageArgs } from "./design_steps.mjs";
import { assert, assertEqual, eventually, run, withPage } from "./harness.mjs";

const text = (page, sel) => page.locator(sel).first().innerText();

// Opens the dialog `dialog` with a click on `opener`, closes it with Escape
// and checks the focus went back to the opener.
async function escapeCloses(page, opener, dialog) {
  await page.click(`[data-testid="${opener}"]`);
  await dialogOpen(page, dialog);
  await page.keyboard.press("Escape");
  await dialogClosed(page, dialog);
  await eventually(async () => (await activeTestId(page)) === opener, `the focus is back on ${opener} after ${dialog}`);
}

// Opens a confirmation with a click on `opener`, checks its question and
// subject, and cancels it.
async function askedAndCancelled(page, opener, { dialog = "confirm-dialog", says, subject }) {
  await page.click(`[data-testid="${opener}"]`);
  await dialogOpen(page, dialog);
  const shown = await text(page, `[data-testid="${dialog}"]`);
  for (const s of says ?? []) assert(shown.includes(s), `${opener} asks "${s}" (${shown})`);
  if (subject !== undefined) assertEqual(await text(page, `[data-testid="${dialog}-subject"]`), subject, `${opener} names what changes`);
  await eventually(async () => (await activeTestId(page)) === "confirm-cancel", `${opener}: Cancel has the focus`);
  await page.click('[data-testid="confirm-cancel"]');
  await dialogClosed(page, dialog);
  await page.waitForTimeout(300);
}

const tests = [
  [
    "sign-in: the e-mail field has the focus, Enter sends the code and the code field gets it, Enter logs in; errors stand beside the fields",
    (browser) =>
      withPage(
        browser,
        "dialogs-signin",
        async (page, harness) => {
          await page.click('[data-testid="login-now"]');
          await dialogOpen(page, "signin-dialog");
          await eventually(async () => (await activeTestId(page)) === "signin-email", "the e-mail field has the focus");
          await page.keyboard.type("nobody@example");
          await page.keyboard.press("Enter");
          assertEqual(await text(page, '[data-testid="signin-email-error"]'), "Please enter a valid email", "the error beside the field");
          assertEqual(await callsOf(harness, "InitiateEmailCodeAuth"), [], "no call for a bad address");
          assertEqual(await page.getAttribute('[data-testid="signin-email"]', "aria-invalid"), "true", "the field is marked invalid");

          await page.fill('[data-testid="signin-email"]', ACCOUNT.email);
          await page.keyboard.press("Enter");
          await page.waitForSelector('[data-testid="signin-dialog"][data-step="code"]');
          assertEqual(await callsOf(harness, "InitiateEmailCodeAuth"), [[ACCOUNT.email]], "Enter sent the code");
          await eventually(async () => (await activeTestId(page)) === "signin-code", "the code field has the focus");

          await page.keyboard.type("000000");
          await page.keyboard.press("Enter");
          await eventually(async () => (await page.locator('[data-testid="signin-code-error"]').count()) === 1, "the refusal");
          assert((await text(page, '[data-testid="signin-code-error"]')).startsWith("Login failed: "), "the refusal beside the code field");
          assert(await page.locator('[data-testid="signin-dialog"]').isVisible(), "the dialog stays open");

          await page.fill('[data-testid="signin-code"]', ACCOUNT.code);
          await page.keyboard.press("Enter");
          await dialogClosed(page, "signin-dialog");
          assertEqual((await callsOf(harness, "CompleteEmailCodeAuth")).at(-1), [ACCOUNT.session_id, ACCOUNT.code], "Enter logged in");
          await eventually(async () => (await text(page, '[data-testid="login-state"]')) === "Logged In", "signed in");
        },
        { harnessArgs: pageArgs("out") },
      ),
  ],
  [
    "Escape closes each dialog and the focus goes back to the control that opened it",
    (browser) =>
      withPage(
        browser,
        "dialogs-escape",
        async (page, harness) => {
          await page.waitForSelector('[data-testid="next-step-action"]');
          await page.click('[data-testid="agent-tab-claude"]');
          await page.waitForSelector('[data-testid="agent-reset"]:not([disabled])');
          await escapeCloses(page, "next-step-action", "setup-dialog-claude");
          await escapeCloses(page, "logout", "confirm-dialog");
          await escapeCloses(page, "agent-reset", "confirm-dialog");
          await escapeCloses(page, "usage-reset", "confirm-dialog");

          await go(page, "subscription");
          await page.waitForSelector('[data-testid="sub-account"]');
          await escapeCloses(page, "sub-open-recharge", "recharge-dialog");

          await go(page, "chat");
          await page.click('[data-testid="chat-tab-agent"]');
          await page.waitForSelector('[data-testid="agent-model"] option', { state: "attached" });
          await escapeCloses(page, "agent-new-session", "agent-new-dialog");
          await newSession(page);
          await page.waitForSelector('[data-testid="agent-rename"]');
          await escapeCloses(page, "agent-rename", "agent-dialog");
          await escapeCloses(page, "agent-delete", "agent-dialog");

          await page.click('[data-testid="language-button"]');
          await page.waitForSelector('[data-testid="language-zh"]');
          await page.keyboard.press("Escape");
          await eventually(async () => (await page.locator('[data-testid="language-zh"]').count()) === 0, "the menu closed");
          await eventually(async () => (await activeTestId(page)) === "language-button", "the focus is back on the language button");

          for (const m of ["LogoutSaaS", "ResetClaudeCodeConfig", "ResetUsageStats", "DeleteAgentSession", "RenameAgentSession"]) {
            assertEqual(await callsOf(harness, m), [], `Escape called no ${m}`);
          }
          assertEqual((await callsOf(harness, "CreateAgentSession")).length, 1, "only the one session created");
        },
        { harnessArgs: pageArgs("in") },
      ),
  ],
  [
    "every destructive action of a signed-in page asks first, naming what changes; Cancel changes nothing",
    (browser) =>
      withPage(
        browser,
        "dialogs-destructive",
        async (page, harness) => {
          await page.waitForSelector('[data-testid="login-state"]');
          await page.click('[data-testid="agent-tab-claude"]');
          await page.waitForSelector('[data-testid="agent-reset"]:not([disabled])');
          await askedAndCancelled(page, "logout", { subject: "harness@example.test" });
          await askedAndCancelled(page, "agent-reset", { subject: "~/.claude/settings.json" });
          await askedAndCancelled(page, "usage-reset", { says: ["Are you sure you want to reset all statistics?"], subject: "~/.veltrix/stats.json" });
          assertEqual(await text(page, '[data-testid="login-state"]'), "Logged In", "still signed in");

          // The hosted chat's session.
          await go(page, "chat");
          await page.click('[data-testid="chat-tab-chat"]');
          await eventually(async () => (await page.locator('[data-testid="chat-model"] option').count()) === 2, "chat models");
          await page.click('[data-testid="chat-new-session"]');
          const chatRow = page.locator('[data-testid="chat-sessions"] [data-session-id]');
          await chatRow.first().waitFor();
          await askedAndCancelled(page, "chat-delete", { dialog: "agent-dialog", says: ["This cannot be undone."] });
          assertEqual(await chatRow.count(), 1, "the chat session stays");

          // The agent's session.
          await page.click('[data-testid="chat-tab-agent"]');
          await page.waitForSelector('[data-testid="agent-model"] option', { state: "attached" });
          await newSession(page);
          await page.waitForSelector('[data-testid="agent-delete"]');
          await send(page, "hello");
          await eventually(async () => (await page.locator('[data-testid="agent-messages"] .msg-assistant').count()) > 0, "answer", 20000);
          await askedAndCancelled(page, "agent-delete", { dialog: "agent-dialog", says: ["Delete the current session? This cannot be undone."] });
          assertEqual((await harness.call("ListAgentSessions", "claude")).length, 1, "the agent session stays");

          for (const m of ["LogoutSaaS", "ResetClaudeCodeConfig", "ResetUsageStats", "DeleteChatSession", "DeleteAgentSession"]) {
            assertEqual(await callsOf(harness, m), [], `Cancel called no ${m}`);
          }
        },
        { harnessArgs: pageArgs("in") },
      ),
  ],
  [
    "every destructive action of the extensions asks first, naming the file or folder; Cancel changes nothing",
    (browser) =>
      withPage(
        browser,
        "dialogs-extensions",
        async (page, harness) => {
          const skill = path.join(harness.home, ".claude/skills/mine");
          mkdirSync(skill, { recursive: true });
          writeFileSync(path.join(skill, "SKILL.md"), "---\nname: mine\ndescription: My skill\n---\nDo it.\n");
          mkdirSync(path.join(harness.home, ".claude"), { recursive: true });
          await go(page, "extensions");

          await page.click('[data-testid="ext-tab-agents"]');
          await page.click('[data-testid="ext-new"]');
          await page.fill('[data-testid="ext-name"]', "reviewer");
          await page.fill('[data-testid="ext-content"]', "You review code.");
          await page.click('[data-testid="ext-save"]');
          await page.waitForSelector('[data-testid="ext-installed-row"][data-selected="true"]');
          await askedAndCancelled(page, "ext-delete", { dialog: "ext-confirm", says: ['delete Agent "reviewer"'], subject: "~/.claude/agents/reviewer.md" });
          assert(existsSync(path.join(harness.home, ".claude/agents/reviewer.md")), "the agent's file stays");

          await page.click('[data-testid="ext-tab-commands"]');
          await page.click('[data-testid="ext-new"]');
          await page.fill('[data-testid="ext-name"]', "deploy");
          await page.fill('[data-testid="ext-content"]', "Deploy it.");
          await page.click('[data-testid="ext-save"]');
          await page.waitForSelector('[data-testid="ext-installed-row"][data-selected="true"]');
          await askedAndCancelled(page, "ext-delete", { dialog: "ext-confirm", says: ['delete Command "deploy"'], subject: "~/.claude/commands/deploy.md" });
          assert(existsSync(path.join(harness.home, ".claude/commands/deploy.md")), "the command's file stays");

          await page.click('[data-testid="ext-tab-skills"]');
          await page.click('[data-testid="ext-installed-row"][data-name="mine"] .ui-row-main');
          await page.waitForSelector('[data-testid="skill-details"]');
          await askedAndCancelled(page, "skill-delete", { dialog: "ext-confirm", says: ["This will delete the entire directory! (mine)"], subject: skill });
          assert(existsSync(path.join(skill, "SKILL.md")), "the skill's folder stays");

          await page.click('[data-testid="ext-tab-mcp"]');
          await page.click('[data-testid="mcp-new"]');
          await page.fill('[data-testid="mcp-name"]', "files");
          await page.fill('[data-testid="mcp-args"]', "-y @scope/server");
          await page.click('[data-testid="mcp-save"]');
          await page.waitForSelector('[data-testid="mcp-delete"]');
          const before = readFileSync(path.join(harness.home, ".claude/.mcp.json"), "utf8");
          await askedAndCancelled(page, "mcp-delete", { dialog: "ext-confirm", says: ['delete MCP "files"'], subject: "~/.claude/.mcp.json" });
          assertEqual(readFileSync(path.join(harness.home, ".claude/.mcp.json"), "utf8"), before, "the MCP file unchanged");

          for (const m of ["DeleteAgent", "DeleteCommand", "DeleteSkillForRuntime", "RemoveMCPServerForRuntime"]) {
            assertEqual(await callsOf(harness, m), [], `Cancel called no ${m}`);
          }
        },
        { harnessArgs: pageArgs("catalog") },
      ),
  ],
];

await run(tests);
