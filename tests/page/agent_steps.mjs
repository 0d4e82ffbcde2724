// Steps the agent-tab browser tests share: the harness arguments for
// fake_claude (FAKE_CLAUDE), opening the tab, sending a prompt.
export const FAKE_CLAUDE = process.env.FAKE_CLAUDE;

// The harness's arguments; `scenario` is a path to a fake_claude scenario.
export const harnessArgs = (scenario) => ["--fake-claude", FAKE_CLAUDE, ...(scenario ? ["--scenario", scenario] : [])];

export const text = (page, sel) => page.locator(sel).first().innerText();

export async function openAgentTab(page) {
  await page.click('[data-testid="nav-chat"]');
  await page.waitForSelector('[data-testid="agent-pane"]', { state: "visible" });
  await page.waitForSelector('[data-testid="agent-model"] option', { state: "attached" });
}

export async function send(page, words) {
  await page.fill('[data-testid="agent-input"]', words);
  await page.press('[data-testid="agent-input"]', "Enter");
}

// "New Session", then Create in its dialog; `folder`, when given, is typed
// into the folder field first (the field starts at the default folder).
export async function newSession(page, folder) {
  await page.click('[data-testid="agent-new-session"]');
  await page.waitForSelector('[data-testid="agent-new-dialog"]', { state: "visible" });
  if (folder !== undefined) await page.fill('[data-testid="agent-folder-input"]', folder);
  await page.click('[data-testid="agent-folder-create"]');
}
