// Browser tests of the chat view's Chat tab against the page harness backed
// by the real App and the fake hosted service.
import { existsSync, mkdirSync, readFileSync, truncateSync, writeFileSync } from "node:fs";
import path from "node:path";
import { assert, assertEqual, eventually, run, scaled, untilText, withPage } from "./harness.mjs";
import { CANARY } from "./canary.mjs";

const TINY_PNG =
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

const SCENARIO = {
  account: { access_token: CANARY.kPageAccess, refresh_token: CANARY.kPageRefresh },
  chat_models: {
    data: [
      { id: "gpt-4o-mini", input_price: 0.15, output_price: 0.6, billing_multiplier: 1.5 },
      { id: "claude-sonnet-4-5", input_price: 3, output_price: 15 },
    ],
  },
  image_models: [{ id: "gpt-image-1" }],
  chat_fail_text: "PLEASE FAIL",
  chat_delay_ms: 600,
};

const callsOf = async (harness, method) => (await harness.calls()).calls.filter((c) => c.method === method).map((c) => c.args);

function scenarioArgs(work, scenario) {
  mkdirSync(work, { recursive: true });
  const file = path.join(work, `service-${process.pid}-${Date.now()}.json`);
  writeFileSync(file, JSON.stringify(scenario));
  return ["--service-scenario", file, "--signed-in", "yes"];
}

const WORK = process.env.PAGE_WORK ?? "/tmp";

async function openChatTab(page) {
  await page.click('[data-testid="nav-chat"]');
  await page.click('[data-testid="chat-tab-chat"]');
}

async function toast(page, textPart) {
  await eventually(async () => (await page.locator(".toast-text").allInnerTexts()).some((t) => t.includes(textPart)), `toast "${textPart}"`);
}

async function typeAndSend(page, text) {
  await page.fill('[data-testid="chat-input"]', text);
  await page.press('[data-testid="chat-input"]', "Enter");
}

const userTexts = (page) => page.locator('[data-testid="chat-messages"] .msg-user .md').allInnerTexts();
const answerTexts = (page) => page.locator('[data-testid="chat-messages"] .msg-assistant .md').allInnerTexts();

const tests = [
  [
    "signed out: the notice and no send",
    (browser) =>
      withPage(browser, "chat-signed-out", async (page) => {
        await openChatTab(page);
        const notice = page.locator('[data-testid="chat-signed-out"]');
        await notice.waitFor();
        const text = await notice.innerText();
        assert(text.includes("Sign in to use Chat"), "sign-in notice");
        assert(text.includes("Chat reuses the current account, server endpoint and billing."), "explanation");
        // The notice offers the sign-in itself.
        const signIn = notice.locator('[data-testid="chat-sign-in"]');
        assertEqual(await signIn.innerText(), "Sign In Now", "the sign-in button, worded as on the dashboard");
        await signIn.click();
        await page.waitForSelector('[data-testid="signin-dialog"][data-step="email"]');
      }),
  ],
  [
    "signed in: models with prices, new session, send, failing send, rename, delete",
    (browser) =>
      withPage(
        browser,
        "chat",
        async (page, harness) => {
          await openChatTab(page);
          const select = page.locator('[data-testid="chat-model"]');
          await eventually(async () => (await select.locator("option").allInnerTexts()).length === 2, "two chat models");
          assertEqual(await select.locator("option").allInnerTexts(), ["Claude Sonnet 4.5", "GPT 4o Mini"], "model titles");
          await select.selectOption("gpt-4o-mini");
          assertEqual(
            await page.innerText('[data-testid="chat-prices"]'),
            "Input 0.1500/MTok · Output 0.6000/MTok · Multiplier 1.5",
            "prices",
          );

          await page.click('[data-testid="chat-new-session"]');
          await eventually(async () => (await callsOf(harness, "CreateChatSession")).length === 1, "session created");
          assertEqual(await callsOf(harness, "CreateChatSession"), [[{ runtime: "chat", mode: "chat", model: "gpt-4o-mini" }]], "create arguments");
          const row = page.locator('[data-testid="chat-sessions"] [data-session-id]');
          await row.first().waitFor();
          assert((await row.first().innerText()).includes("New Session"), "default title shown as New Session");

          // The user's message and a pending answer at once, then the reply
          // (the fake holds it back until the test has seen both).
          await typeAndSend(page, "Hello there");
          await page.locator('[data-testid="chat-pending"]').waitFor({ timeout: scaled(10000) });
          assertEqual(await userTexts(page), ["Hello there"], "user message shown at once");
          assertEqual(await page.inputValue('[data-testid="chat-input"]'), "", "input cleared while sending");
          await harness.request("POST", "/__harness/service", { key: "chat_hold", value: false });
          await eventually(async () => (await answerTexts(page)).includes("Echo: Hello there"), "reply shown", 15000);
          await eventually(async () => (await page.locator('[data-testid="chat-pending"]').count()) === 0, "pending answer replaced");
          await eventually(async () => (await row.first().innerText()).includes("Hello there"), "list shows the derived title");
          const usage = await page.locator('[data-testid="chat-messages"] .msg-assistant .msg-foot').first().innerText();
          assert(usage.includes("Input: 12") && usage.includes("Output: 5") && usage.includes("Total: 17"), `usage line: ${usage}`);
          const sent = (await callsOf(harness, "SendChatMessage"))[0][0];
          assertEqual(
            { ...sent, sessionId: "" },
            { sessionId: "", content: "Hello there", attachments: [], mode: "chat", model: "gpt-4o-mini" },
            "send arguments",
          );

          // A failing send puts everything back.
          await page.setInputFiles('[data-testid="chat-file-input"]', {
            name: "dot.png",
            mimeType: "image/png",
            buffer: Buffer.from(TINY_PNG, "base64"),
          });
          await page.locator('[data-testid="chat-attachments"] img').first().waitFor();
          await typeAndSend(page, "PLEASE FAIL now");
          // The service said the model is unavailable: the sentence says to pick another.
          await toast(page, "The selected model is not available right now. Pick another model and try again.");
          await eventually(async () => (await page.inputValue('[data-testid="chat-input"]')) === "PLEASE FAIL now", "text put back");
          await eventually(async () => (await page.locator('[data-testid="chat-attachments"] img').count()) === 1, "attachment put back");
          await eventually(async () => JSON.stringify(await userTexts(page)) === JSON.stringify(["Hello there"]), "conversation rolled back");
          const stored = await harness.call("GetChatSession", sent.sessionId);
          assertEqual(stored.messages.length, 2, "nothing stored by the failed send");

          // Rename and delete.
          await page.click('[data-testid="chat-rename"]');
          await page.fill('[data-testid="agent-rename-input"]', "  Renamed chat  ");
          await page.click('[data-testid="agent-dialog-ok"]');
          await eventually(async () => (await row.first().innerText()).includes("Renamed chat"), "renamed in the list");
          assertEqual((await callsOf(harness, "RenameChatSession"))[0], [{ sessionId: sent.sessionId, title: "Renamed chat" }], "rename arguments");
          await page.click('[data-testid="chat-delete"]');
          await page.click('[data-testid="agent-dialog-ok"]');
          await eventually(async () => (await row.count()) === 0, "session gone");
          assertEqual(await callsOf(harness, "DeleteChatSession"), [[sent.sessionId]], "delete arguments");
        },
        { harnessArgs: scenarioArgs(WORK, { ...SCENARIO, chat_hold: true }) },
      ),
  ],
  [
    "attachment rules: non-image, a seventh image, over 8 MiB",
    (browser) =>
      withPage(
        browser,
        "chat-attach",
        async (page, harness) => {
          await openChatTab(page);
          await page.locator('[data-testid="chat-input"]').waitFor();
          // The large file goes in by path: a buffer this size is copied through the
          // browser protocol, which takes longer than the step's timeout on a busy machine.
          const big = path.join(harness.work, "big.png");
          writeFileSync(big, "");
          truncateSync(big, 8 * 1024 * 1024 + 1);
          const png = (name) => ({ name, mimeType: "image/png", buffer: Buffer.from(TINY_PNG, "base64") });
          await page.setInputFiles('[data-testid="chat-file-input"]', { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("hi") });
          await toast(page, "Only image files are supported here");
          await page.setInputFiles('[data-testid="chat-file-input"]', big);
          await toast(page, "big.png is too large");
          await page.setInputFiles('[data-testid="chat-file-input"]', [1, 2, 3, 4, 5, 6, 7].map((i) => png(`p${i}.png`)));
          await toast(page, "You can attach up to 6 images");
          await eventually(async () => (await page.locator('[data-testid="chat-attachments"] .attachment-chip').count()) === 6, "six attached");
          await untilText(page, '[data-testid="chat-attachments"]', (t) => t.includes("6/6 images"), "count shown");
          await page.click('[data-testid="chat-mode-image_generation"]');
          await eventually(async () => (await page.locator('[data-testid="chat-attachments"]').count()) === 0, "image mode drops attachments");
          await eventually(
            async () =>
              (await page.getAttribute('[data-testid="chat-input"]', "placeholder")) ===
              "Describe the image. Enter to send, Shift+Enter for a new line",
            "image placeholder",
          );
        },
        { harnessArgs: scenarioArgs(WORK, SCENARIO) },
      ),
  ],
  [
    "an image reply saved through the dialog",
    (browser) =>
      withPage(
        browser,
        "chat-image",
        async (page, harness) => {
          await openChatTab(page);
          await page.click('[data-testid="chat-mode-image_generation"]');
          await eventually(async () => (await page.locator('[data-testid="chat-model"] option').allInnerTexts()).join() === "GPT Image 1", "image model");
          await typeAndSend(page, "a red cube");
          const save = page.locator('[data-testid="chat-save-image"]');
          await save.waitFor({ timeout: scaled(15000) });
          const folder = path.join(harness.work, "saved");
          mkdirSync(folder, { recursive: true });
          await harness.request("POST", "/__harness/save-dialog", { answer: folder + "/" });
          await save.click();
          await eventually(async () => (await harness.calls()).shell.saveDialogs.length === 1, "dialog shown");
          const session = (await harness.call("ListChatSessions", "chat"))[0];
          const full = await harness.call("GetChatSession", session.id);
          const answer = full.messages[1];
          const name = `a-red-cube-gpt-image-1-${answer.createdAt.replace(/[:.]/g, "-")}-1.png`;
          assertEqual((await callsOf(harness, "SaveChatImage"))[0][1], name, "suggested name");
          const dialog = (await harness.calls()).shell.saveDialogs[0];
          assertEqual(dialog.title, "Save Image", "dialog title");
          assertEqual(dialog.defaultFilename, name, "dialog name");
          assertEqual(dialog.defaultDirectory, harness.home, "dialog folder (no Downloads)");
          assertEqual(dialog.filters, [{ displayName: "Image Files", pattern: "*.png;*.jpg;*.jpeg;*.webp;*.gif" }], "filter");
          const saved = path.join(folder, name);
          await eventually(() => existsSync(saved), "image written");
          assertEqual(readFileSync(saved).toString("base64"), TINY_PNG, "the file holds the image");
        },
        { harnessArgs: scenarioArgs(WORK, SCENARIO) },
      ),
  ],
  [
    "a script tag in a reply never runs",
    (browser) =>
      withPage(
        browser,
        "chat-script",
        async (page) => {
          await openChatTab(page);
          await page.locator('[data-testid="chat-input"]').waitFor();
          // The input shows before the overview arrives, and a send before
          // it (signed in or not is unknown yet) does nothing.
          await eventually(async () => (await page.locator('[data-testid="chat-model"] option').count()) > 0, "chat models");
          await typeAndSend(page, "show me");
          await eventually(async () => (await answerTexts(page)).some((t) => t.includes("safe text")), "reply shown", 15000);
          assertEqual(await page.evaluate(() => window.__pwned ?? null), null, "no script ran");
          assertEqual(await page.locator('[data-testid="chat-messages"] script').count(), 0, "no script element");
        },
        {
          harnessArgs: scenarioArgs(WORK, {
            ...SCENARIO,
            chat_delay_ms: 0,
            chat_reply: {
              choices: [
                {
                  message: {
                    content: "<script>window.__pwned = 1</script><img src=x onerror=\"window.__pwned = 2\"> safe text",
                  },
                },
              ],
            },
          }),
        },
      ),
  ],
];

await run(tests);
