// Browser tests of the page's layout at 560, 1024 and 1920 pixels: the
// chat view's session lists fold behind a button in a narrow window, no view
// runs past the window's edge, the composer's send button is never covered,
// a toast covers no input or send button, the model pickers show their whole
// names. Screenshots of each view at 560 and 1920 pixels are kept in
// <artifacts>/screenshots/<view>-<width>-light-en.png.
import { newSession, send } from "./agent_steps.mjs";
import { callsOf, go, keepShot, pageArgs } from "./design_steps.mjs";
import { assert, assertEqual, eventually, run, withPage } from "./harness.mjs";

const VIEWS = ["dashboard", "chat", "subscription", "extensions", "claudeCode", "settings", "about"];

// Elements of the shown view that stick out of the window or of the view,
// as text lines (none when the layout holds). Contents of elements that
// scroll themselves (a code block, a table) are left out.
const overflowing = (page, view) =>
  page.evaluate((name) => {
    const root = document.querySelector(`[data-view="${name}"]`);
    const out = [];
    const width = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth > width + 1) out.push(`the page is ${document.documentElement.scrollWidth} px wide`);
    if (root.scrollWidth > root.clientWidth + 1) out.push(`the view scrolls sideways (${root.scrollWidth} > ${root.clientWidth})`);
    const scrolls = (el) => {
      for (let p = el.parentElement; p && p !== root; p = p.parentElement) {
        const s = getComputedStyle(p);
        if (/(auto|scroll|hidden)/.test(s.overflowX)) return true;
      }
      return false;
    };
    for (const el of root.querySelectorAll("*")) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || scrolls(el)) continue;
      if (r.right > width + 1 || r.left < -1) out.push(`${el.tagName.toLowerCase()}.${[...el.classList].join(".")} [${el.dataset.testid ?? ""}] spans ${Math.round(r.left)}..${Math.round(r.right)}`);
    }
    return out.slice(0, 8);
  }, view);

// Whether the element's centre is the element itself (or inside it): nothing
// lies over it.
const uncovered = (page, sel) =>
  page.locator(sel).evaluate((el) => {
    const r = el.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return top === el || el.contains(top);
  });

// Whether the select is wide enough for its longest choice.
const selectFits = (page, sel) =>
  page.locator(sel).evaluate((el) => {
    const s = getComputedStyle(el);
    const ctx = document.createElement("canvas").getContext("2d");
    ctx.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
    const need = Math.max(...[...el.options].map((o) => ctx.measureText(o.text).width));
    const room = el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight); // the arrow is in the padding
    return { fits: room >= need, need: Math.ceil(need), room: Math.floor(room) };
  });

// The rectangles of the shown toasts that overlap a control one types into
// or the send button.
const toastOverlaps = (page) =>
  page.evaluate(() => {
    const boxes = [...document.querySelectorAll(".toast")].map((t) => t.getBoundingClientRect());
    const hit = [];
    for (const el of document.querySelectorAll('input, textarea, select, [data-testid$="-send"]')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      for (const b of boxes) {
        if (b.left < r.right && r.left < b.right && b.top < r.bottom && r.top < b.bottom) hit.push(el.dataset.testid || el.tagName.toLowerCase());
      }
    }
    return hit;
  });

async function everyViewFits(page, width) {
  for (const view of VIEWS) {
    await go(page, view);
    await page.waitForTimeout(400);
    assertEqual(await overflowing(page, view), [], `${view} at ${width} px`);
    await keepShot(page, `${view}-${width}-light-en`);
  }
}

const tests = [
  [
    "560 px: the session lists fold behind a button, the send button is never covered, a toast covers no input, no view runs past the edge",
    (browser) =>
      withPage(
        browser,
        "layout-narrow",
        async (page, harness) => {
          await everyViewFits(page, 560);

          await go(page, "chat");
          await page.click('[data-testid="chat-tab-agent"]');
          await page.waitForSelector('[data-testid="agent-model"] option', { state: "attached" });
          const toggle = page.locator('[data-testid="agent-sessions-toggle"]');
          assert(await toggle.isVisible(), "the sessions button shows");
          assert(!(await page.locator('[data-testid="agent-sessions"]').isVisible()), "the session list is folded away");
          assertEqual(await toggle.getAttribute("aria-expanded"), "false", "the button says the list is closed");
          await page.click('[data-testid="agent-new-session-bar"]');
          await page.waitForSelector('[data-testid="agent-new-dialog"]');
          await page.click('[data-testid="agent-folder-create"]');
          await eventually(async () => (await callsOf(harness, "CreateAgentSession")).length === 1, "created from the bar");
          await send(page, "hello there");
          await eventually(async () => (await page.locator('[data-testid="agent-messages"] .msg-assistant').count()) > 0, "answer", 20000);
          await page.locator('[data-testid="agent-send"]').waitFor();
          assert(await uncovered(page, '[data-testid="agent-send"]'), "nothing covers the send button");
          assert(await uncovered(page, '[data-testid="agent-input"]'), "nothing covers the input");
          await keepShot(page, "agent-folded-560-light-en");

          await toggle.click();
          await page.waitForSelector('[data-testid="agent-sessions"]', { state: "visible" });
          assertEqual(await toggle.getAttribute("aria-expanded"), "true", "the button says the list is open");
          await keepShot(page, "agent-sessions-open-560-light-en");
          await newSession(page);
          await eventually(async () => (await callsOf(harness, "CreateAgentSession")).length === 2, "created from the list");
          await eventually(async () => !(await page.locator('[data-testid="agent-sessions"]').isVisible()), "the list folds again");
          await eventually(() => uncovered(page, '[data-testid="agent-send"]'), "nothing covers the send button after the list closed");

          // A toast next to the chat view's controls.
          await go(page, "settings");
          await page.click('[data-testid="save-config"]');
          await page.waitForSelector(".toast");
          await go(page, "chat");
          assertEqual(await toastOverlaps(page), [], "the toast covers no input or send button");
          await keepShot(page, "agent-toast-560-light-en");

          await page.click('[data-testid="chat-tab-chat"]');
          assert(await page.locator('[data-testid="chat-sessions-toggle"]').isVisible() || (await page.locator('[data-testid="chat-signed-out"]').count()) === 1,
            "the chat's session list folds too");
        },
        { harnessArgs: pageArgs("out"), viewport: { width: 560, height: 720 } },
      ),
  ],
  [
    "560 px signed in: the hosted chat folds its sessions, keeps its model picker whole and its send button uncovered",
    (browser) =>
      withPage(
        browser,
        "layout-narrow-chat",
        async (page) => {
          await go(page, "chat");
          await page.click('[data-testid="chat-tab-chat"]');
          await eventually(async () => (await page.locator('[data-testid="chat-model"] option').count()) === 2, "chat models");
          assert(await page.locator('[data-testid="chat-sessions-toggle"]').isVisible(), "the sessions button shows");
          assert(!(await page.locator('[data-testid="chat-sessions"]').isVisible()), "the session list is folded away");
          const fit = await selectFits(page, '[data-testid="chat-model"]');
          assert(fit.fits, `the chat's model picker shows its whole names (${JSON.stringify(fit)})`);
          assert(await uncovered(page, '[data-testid="chat-send"]'), "nothing covers the send button");
          assertEqual(await overflowing(page, "chat"), [], "the chat at 560 px");
          await keepShot(page, "chat-folded-560-light-en");
        },
        { harnessArgs: pageArgs("in"), viewport: { width: 560, height: 720 } },
      ),
  ],
  [
    "1024 and 1920 px: no view runs past its edge, the model pickers show their whole names, the session lists stand beside the conversation",
    (browser) =>
      withPage(
        browser,
        "layout-wide",
        async (page) => {
          for (const width of [1024, 1920]) {
            await page.setViewportSize({ width, height: width === 1920 ? 1080 : 720 });
            await everyViewFits(page, width);
            await go(page, "chat");
            await page.click('[data-testid="chat-tab-chat"]');
            await eventually(async () => (await page.locator('[data-testid="chat-model"] option').count()) === 2, "chat models");
            assert(await page.locator('[data-testid="chat-sessions"]').isVisible(), `the chat's sessions beside the conversation at ${width} px`);
            assertEqual(await page.locator('[data-testid="chat-sessions-toggle"]').count(), 0, `no sessions button at ${width} px`);
            const chatFit = await selectFits(page, '[data-testid="chat-model"]');
            assert(chatFit.fits, `the chat's model picker shows its whole names at ${width} px (${JSON.stringify(chatFit)})`);
            await keepShot(page, `chat-hosted-${width}-light-en`);
            await page.click('[data-testid="chat-tab-agent"]');
            await page.waitForSelector('[data-testid="agent-model"] option', { state: "attached" });
            const agentFit = await selectFits(page, '[data-testid="agent-model"]');
            assert(agentFit.fits, `the agent's model picker shows its whole names at ${width} px (${JSON.stringify(agentFit)})`);
            assert(await page.locator('[data-testid="agent-sessions"]').isVisible(), `the agent's sessions beside the conversation at ${width} px`);
            assert(await uncovered(page, '[data-testid="agent-send"]'), `nothing covers the send button at ${width} px`);
            await keepShot(page, `agent-${width}-light-en`);
          }
        },
        { harnessArgs: pageArgs("in"), viewport: { width: 1024, height: 720 } },
      ),
  ],
];

await run(tests);
