// Every view and dialog of the page in both appearances and both languages:
// no axe-core violation of impact serious or critical, and a screenshot of
// each kept in <artifacts>/screenshots/<state>-1024-<scheme>-<language>.png
// so that a reviewer can look at the window without running it. The English
// page shows no CJK character outside user content in any of them. A filter in
// argv[2] ("light en-US", "dark zh-CN", ...) picks the combinations.
import { mkdirSync } from "node:fs";
import path from "node:path";
import { newSession, send } from "./agent_steps.mjs";
import { cjkOnPage } from "./cjk_scan.mjs";
import { ACCOUNT, axeProblems, dialogClosed, dialogOpen, go, keepShot, pageArgs } from "./design_steps.mjs";
import { assert, eventually, run, scaled, withPage } from "./harness.mjs";

const WIDTH = 1024;

// The states of a signed-out page, in the order they are visited: each
// opens its state from the one before and `close` (when given) leaves it.
const SIGNED_OUT = [
  { name: "dashboard", open: (page) => go(page, "dashboard").then(() => page.waitForSelector('[data-testid="login-card"]')) },
  {
    name: "signin-email",
    open: async (page) => {
      await page.click('[data-testid="login-now"]');
      await dialogOpen(page, "signin-dialog");
    },
  },
  {
    name: "signin-email-error",
    open: async (page) => {
      await page.fill('[data-testid="signin-email"]', "someone@example");
      await page.press('[data-testid="signin-email"]', "Enter");
      await page.waitForSelector('[data-testid="signin-email-error"]');
    },
  },
  {
    name: "signin-code-error",
    open: async (page) => {
      await page.fill('[data-testid="signin-email"]', ACCOUNT.email);
      await page.press('[data-testid="signin-email"]', "Enter");
      await page.waitForSelector('[data-testid="signin-dialog"][data-step="code"]');
      await page.fill('[data-testid="signin-code"]', "000000");
      await page.press('[data-testid="signin-code"]', "Enter");
      await page.waitForSelector('[data-testid="signin-code-error"]');
    },
    close: async (page) => {
      await page.keyboard.press("Escape");
      await dialogClosed(page, "signin-dialog");
    },
  },
  {
    name: "chat-signed-out",
    open: async (page) => {
      await go(page, "chat");
      await page.click('[data-testid="chat-tab-chat"]');
      await page.waitForSelector('[data-testid="chat-signed-out"]');
    },
  },
  {
    name: "agent-empty",
    open: async (page) => {
      await page.click('[data-testid="chat-tab-agent"]');
      await page.waitForSelector('[data-testid="agent-model"] option', { state: "attached" });
    },
  },
  {
    name: "agent-new-session",
    open: async (page, harness) => {
      mkdirSync(path.join(harness.home, "My 项目 folder"), { recursive: true });
      mkdirSync(path.join(harness.home, "notes"), { recursive: true });
      await page.click('[data-testid="agent-new-session"]');
      await dialogOpen(page, "agent-new-dialog");
      await page.fill('[data-testid="agent-folder-input"]', `${harness.home}/`);
      await page.waitForSelector('[data-testid="agent-folder-suggestions"] [role="option"]');
    },
  },
  {
    name: "agent-folder-refused",
    open: async (page, harness) => {
      await page.fill('[data-testid="agent-folder-input"]', `${harness.home}/no such folder`);
      await page.click('[data-testid="agent-folder-create"]');
      await page.waitForSelector('[data-testid="agent-folder-error"]');
    },
    close: async (page) => {
      await page.click('[data-testid="agent-folder-cancel"]');
      await dialogClosed(page, "agent-new-dialog");
    },
  },
  {
    name: "agent-session",
    open: async (page, harness) => {
      await newSession(page, path.join(harness.home, "My 项目 folder"));
      await page.waitForSelector('[data-testid="agent-folder-path"]');
      await send(page, "hello there");
      await eventually(async () => (await page.locator('[data-testid="agent-messages"] .msg-assistant').count()) > 0, "answer", 20000);
      await page.locator('[data-testid="agent-send"]').waitFor({ timeout: scaled(20000) });
    },
  },
  {
    name: "agent-rename",
    open: async (page) => {
      await page.click('[data-testid="agent-rename"]');
      await dialogOpen(page, "agent-dialog");
    },
    close: async (page) => {
      await page.keyboard.press("Escape");
      await dialogClosed(page, "agent-dialog");
    },
  },
  {
    name: "agent-delete",
    open: async (page) => {
      await page.click('[data-testid="agent-delete"]');
      await dialogOpen(page, "agent-dialog");
    },
    close: async (page) => {
      await page.click('[data-testid="confirm-cancel"]');
      await dialogClosed(page, "agent-dialog");
    },
  },
  { name: "subscription-signed-out", open: (page) => go(page, "subscription").then(() => page.waitForSelector('[data-testid="plan-pro"]')) },
  { name: "cli-statusline", open: (page) => go(page, "claudeCode").then(() => page.waitForSelector('[data-testid="statusline"][data-loaded="true"]')) },
  {
    name: "cli-diagnosis",
    open: async (page) => {
      await page.click('[data-testid="cli-tab-diagnosis"]');
      await page.click('[data-testid="diag-start-claude"]');
      await page.waitForSelector('[data-testid="diag-result-claude"]', { timeout: scaled(60000) });
    },
  },
  {
    name: "cli-repair-confirm",
    open: async (page) => {
      await page.click('[data-testid="diag-repair-claude"]');
      await dialogOpen(page, "confirm-dialog");
    },
    close: async (page) => {
      await page.click('[data-testid="confirm-cancel"]');
      await dialogClosed(page, "confirm-dialog");
    },
  },
  { name: "settings", open: (page) => go(page, "settings") },
  { name: "about", open: (page) => go(page, "about").then(() => page.waitForSelector('[data-testid="about-version"]')) },
  {
    name: "language-menu",
    open: async (page) => {
      await page.click('[data-testid="language-button"]');
      await page.waitForSelector('[data-testid="language-zh"]');
    },
    close: async (page) => {
      await page.keyboard.press("Escape");
      await eventually(async () => (await page.locator('[data-testid="language-zh"]').count()) === 0, "menu closed");
    },
  },
];

// The extensions view against the scripted catalogue.
const CATALOG = [
  { name: "extensions-packs", open: (page) => go(page, "extensions").then(() => page.waitForSelector('[data-testid="pack-row"]')) },
  {
    name: "extensions-agent-editor",
    open: async (page) => {
      await page.click('[data-testid="ext-tab-agents"]');
      await page.click('[data-testid="ext-new"]');
      await page.fill('[data-testid="ext-name"]', "reviewer");
      await page.fill('[data-testid="ext-description"]', "Reviews code");
      await page.fill('[data-testid="ext-content"]', "You review code.");
      await page.click('[data-testid="ext-save"]');
      await page.waitForSelector('[data-testid="ext-installed-row"][data-selected="true"]');
    },
  },
  {
    name: "extensions-delete-confirm",
    open: async (page) => {
      await page.click('[data-testid="ext-delete"]');
      await dialogOpen(page, "ext-confirm");
    },
    close: async (page) => {
      await page.click('[data-testid="confirm-cancel"]');
      await dialogClosed(page, "ext-confirm");
    },
  },
  {
    name: "extensions-skills-market",
    open: async (page) => {
      await page.click('[data-testid="ext-tab-skills"]');
      await page.click('[data-testid="ext-sub-market"]');
      await page.waitForSelector('[data-testid="ext-market-row"][data-name="pdf"]');
      await page.click('[data-testid="ext-market-row"][data-name="pdf"] .ui-row-main');
    },
  },
  {
    name: "extensions-mcp-editor",
    open: async (page) => {
      await page.click('[data-testid="ext-tab-mcp"]');
      await page.click('[data-testid="mcp-new"]');
      await page.waitForSelector('[data-testid="ext-editor"]');
    },
  },
  {
    name: "extensions-plugins-market",
    open: async (page) => {
      await page.click('[data-testid="ext-tab-plugins"]');
      await page.click('[data-testid="ext-sub-market"]');
      await page.waitForSelector('[data-testid="ext-market-row"][data-name="lint"]');
    },
  },
];

const SIGNED_IN = [
  {
    name: "dashboard-signed-in",
    open: async (page) => {
      await go(page, "dashboard");
      await page.waitForSelector('[data-testid="billing-line"]');
      await page.waitForSelector('[data-testid="agent-state"]');
    },
  },
  {
    name: "setup-dialog",
    open: async (page) => {
      await page.click('[data-testid="next-step-action"]');
      await dialogOpen(page, "setup-dialog-claude");
    },
    close: async (page) => {
      await page.keyboard.press("Escape");
      await dialogClosed(page, "setup-dialog-claude");
    },
  },
  {
    name: "logout-confirm",
    open: async (page) => {
      await page.click('[data-testid="logout"]');
      await dialogOpen(page, "confirm-dialog");
    },
    close: async (page) => {
      await page.click('[data-testid="confirm-cancel"]');
      await dialogClosed(page, "confirm-dialog");
    },
  },
  {
    name: "reset-config-confirm",
    open: async (page) => {
      await page.click('[data-testid="agent-tab-claude"]');
      await page.waitForSelector('[data-testid="agent-reset"]:not([disabled])');
      await page.click('[data-testid="agent-reset"]');
      await dialogOpen(page, "confirm-dialog");
    },
    close: async (page) => {
      await page.click('[data-testid="confirm-cancel"]');
      await dialogClosed(page, "confirm-dialog");
    },
  },
  {
    name: "usage-reset-confirm",
    open: async (page) => {
      await page.click('[data-testid="usage-reset"]');
      await dialogOpen(page, "confirm-dialog");
    },
    close: async (page) => {
      await page.click('[data-testid="confirm-cancel"]');
      await dialogClosed(page, "confirm-dialog");
    },
  },
  {
    name: "chat-hosted",
    open: async (page) => {
      await go(page, "chat");
      await page.click('[data-testid="chat-tab-chat"]');
      await eventually(async () => (await page.locator('[data-testid="chat-model"] option').count()) === 2, "chat models");
      await page.click('[data-testid="chat-new-session"]');
      await page.locator('[data-testid="chat-sessions"] [data-session-id]').first().waitFor();
      await page.fill('[data-testid="chat-input"]', "Hello there");
      await page.press('[data-testid="chat-input"]', "Enter");
      await eventually(async () => (await page.locator('[data-testid="chat-messages"] .msg-assistant').count()) > 0, "reply", 15000);
    },
  },
  {
    name: "chat-delete-confirm",
    open: async (page) => {
      await page.click('[data-testid="chat-delete"]');
      await dialogOpen(page, "agent-dialog");
    },
    close: async (page) => {
      await page.click('[data-testid="confirm-cancel"]');
      await dialogClosed(page, "agent-dialog");
    },
  },
  { name: "subscription-signed-in", open: (page) => go(page, "subscription").then(() => page.waitForSelector('[data-testid="sub-account"]')) },
  {
    name: "recharge-dialog",
    open: async (page) => {
      await page.click('[data-testid="sub-open-recharge"]');
      await dialogOpen(page, "recharge-dialog");
    },
    close: async (page) => {
      await page.keyboard.press("Escape");
      await dialogClosed(page, "recharge-dialog");
    },
  },
  {
    name: "purchase-dialog",
    open: async (page) => {
      await page.click('[data-testid="plan-max"] [data-testid="plan-action"]');
      await dialogOpen(page, "purchase-dialog");
    },
    close: async (page) => {
      await page.keyboard.press("Escape");
      await dialogClosed(page, "purchase-dialog");
    },
  },
];

// Visits the states; every state's axe problems (and, in English, its CJK
// texts) are gathered and reported together at the end.
async function sweep(page, harness, states, suffix, english) {
  const problems = [];
  const chinese = [];
  for (const s of states) {
    try {
      await s.open(page, harness);
    } catch (e) {
      e.message = `opening ${s.name}: ${e.message}`;
      throw e;
    }
    await page.waitForTimeout(200);
    await keepShot(page, `${s.name}-${suffix}`);
    const found = await axeProblems(page);
    if (found) problems.push(`${s.name}:\n    ${found}`);
    if (english) {
      const cjk = await cjkOnPage(page);
      if (cjk.length) chinese.push(`${s.name}:\n    ${cjk.map((c) => `${c.where}: ${JSON.stringify(c.text)}`).join("\n    ")}`);
    }
    if (s.close) await s.close(page, harness);
  }
  assert(problems.length === 0, `serious or critical axe-core violations (${suffix}):\n  ${problems.join("\n  ")}`);
  assert(chinese.length === 0, `CJK text outside user content on the English page (${suffix}):\n  ${chinese.join("\n  ")}`);
}

const tests = [];
for (const colorScheme of ["light", "dark"]) {
  for (const locale of ["en-US", "zh-CN"]) {
    const suffix = `${WIDTH}-${colorScheme}-${locale.slice(0, 2)}`;
    for (const [kind, what, states] of [
      ["out", "a signed-out page", SIGNED_OUT],
      ["catalog", "the extensions with their markets", CATALOG],
      ["in", "a signed-in page", SIGNED_IN],
    ]) {
      tests.push([
        `sweep ${colorScheme} ${locale}: every view and dialog of ${what}`,
        (browser) =>
          withPage(browser, `design-${kind}-${colorScheme}-${locale}`, (page, harness) => sweep(page, harness, states, suffix, locale === "en-US"), {
            harnessArgs: pageArgs(kind),
            locale,
            colorScheme,
            viewport: { width: WIDTH, height: 720 },
          }),
      ]);
    }
  }
}

await run(tests);
