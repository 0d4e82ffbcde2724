// What the design, dialog and layout browser tests share: the scripted
// account and catalogues, the harness arguments of a signed-out and a
// signed-in page, the axe-core check and the kept screenshots.
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { CANARY } from "./canary.mjs";
import { assert, eventually } from "./harness.mjs";

const FRONTEND = process.env.PAGE_FRONTEND ?? path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../frontend");
const require = createRequire(path.join(FRONTEND, "package.json"));
const { AxeBuilder } = require("@axe-core/playwright");

const ARTIFACTS = process.env.VELTRIX_TEST_ARTIFACTS ?? "";
const WORK = process.env.PAGE_WORK ?? os.tmpdir();
mkdirSync(WORK, { recursive: true });
const scratch = mkdtempSync(path.join(WORK, "design-fixtures-"));

function file(name, value) {
  const out = path.join(scratch, name);
  writeFileSync(out, typeof value === "string" ? value : JSON.stringify(value));
  return out;
}

export const ACCOUNT = { email: "design@example.test", session_id: "sess-design", code: "246810", access_token: CANARY.kPageAccess, refresh_token: CANARY.kPageRefresh };

const repo = { repo_owner: "o", repo_name: "exts", repo_branch: "main" };
const CATALOG = {
  extensions: {
    skill: [
      { type: "skill", name: "pdf", description: "PDF tools: read, split and merge PDF files", key: "k-pdf", directory: "pdf", ...repo },
      { type: "skill", name: "slides", description: "Slides", key: "k-slides", directory: "slides", runtime_targets: ["claude", "codex"], install_adapter: "claude-skill", ...repo },
    ],
    agent: [{ type: "agent", name: "planner", description: "Plans the work in **small** steps", key: "k-planner", file_path: "agents/planner.md", model: "opus", ...repo }],
    command: [{ type: "command", name: "ship", description: "Ships a release", key: "k-ship", file_path: "commands/ship.md", ...repo }],
  },
  manifests: {},
  artifacts: {},
  plugin_marketplaces: [{ name: "tools", source: "github", repo: "fake/tools", description: "Tools" }],
  plugin_catalog: [{ name: "lint", description: "Lints", version: "1.0.0", author: "a", marketplace: "tools" }],
  mcp_registries: [],
  mcp_catalog: [{ name: "files", description: "Reads and writes files", package: "@fake/files", repository: "https://example.test/files", source: "official" }],
  workflow_packs: [
    {
      id: "p-starter", name: "Starter", description: "Helps **review** and ship.", audience: "Developer/QA", goal: "Ship faster", color: "emerald",
      enabled: true, featured: true, sort_order: 1,
      items: [
        { type: "agent", name: "planner", key: "k-planner", file_path: "agents/planner.md", ...repo },
        { type: "command", name: "ship", key: "k-ship", file_path: "commands/ship.md", ...repo },
      ],
    },
    {
      id: "p-writer", name: "Writer kit", description: "For writing docs", audience: "Writer", color: "rose", enabled: true, sort_order: 2,
      items: [{ type: "command", name: "ship", key: "k-ship", file_path: "commands/ship.md", ...repo }],
    },
  ],
};

const record = (i, extra = {}) => ({
  id: `r${i}`, amount: -1.5, payment_method: "usage_deduction", currency: "USD", created_at: `2026-01-${String(10 + i).padStart(2, "0")}T15:04:05`, ...extra,
});

const SERVICE = {
  plans: [
    { id: "free", name: "Free", type: "free", price_monthly: 0 },
    { id: "payg", name: "Balance", type: "balance", price_monthly: 0 },
    { id: "pro", name: "Pro", type: "monthly", price_monthly: 20, currency: "USD", features: ["Fast lane", "Priority support"] },
    { id: "max", name: "Max", type: "monthly", price_monthly: 100, currency: "USD" },
  ],
  profile: {
    user: { email: ACCOUNT.email },
    usage: { today: { requests: 3 }, month: { requests: 40, input_tokens: 1000, output_tokens: 2000 } },
    recharge_config: { custom_amount_min: 2, custom_amount_max: 100, payment_currencies: [{ currency: "cny", symbol: "¥", exchange_rate: 7.2, discount_rate: 0.95 }] },
  },
  billing: {
    balance: 12.5, benefitBalance: 3, totalRecharge: 50, totalDeduct: 37.5,
    records: [record(0, { amount: -0.001234 }), record(1, { amount: 100, payment_method: "stripe_recharge" }), record(2, { amount: -20, payment_method: "plan_purchase" })],
  },
  stripe_config: { enabled: false },
  chat_models: {
    data: [
      { id: "claude-sonnet-4-5", input_price: 3, output_price: 15 },
      { id: "gpt-4o-mini", input_price: 0.15, output_price: 0.6, billing_multiplier: 1.5 },
    ],
  },
  image_models: [{ id: "gpt-image-1" }],
};

const catalogFile = file("catalog.json", CATALOG);
// The signed-out page's account can sign in; the signed-in page starts with
// the harness's own tokens.
const signedOutFile = file("service-out.json", { ...SERVICE, account: ACCOUNT });
const signedInFile = file("service-in.json", SERVICE);

// The harness's arguments, fake_claude as `claude` in each: "out" a page
// signed out whose account can sign in with ACCOUNT.code, "in" one signed
// in, "catalog" one whose service is the scripted catalogue (the
// extensions' markets, no account).
export function pageArgs(kind) {
  const args = ["--fake-claude", process.env.FAKE_CLAUDE];
  if (kind === "catalog") return [...args, "--catalog-scenario", catalogFile];
  if (kind === "in") return [...args, "--service-scenario", signedInFile, "--signed-in", "yes", "--api-key", CANARY.kHarnessApiKey];
  return [...args, "--service-scenario", signedOutFile];
}

export const callsOf = async (harness, method) => (await harness.calls()).calls.filter((c) => c.method === method).map((c) => c.args);
export const activeTestId = (page) => page.evaluate(() => document.activeElement?.getAttribute("data-testid") ?? "");

export async function go(page, view) {
  await page.click(`[data-testid="nav-${view}"]`);
  await page.waitForSelector(`[data-view="${view}"]`, { state: "visible" });
}

// Waits for a dialog to be open and done moving in.
export async function dialogOpen(page, testId) {
  await page.waitForSelector(`[data-testid="${testId}"]`, { state: "visible" });
  await page.waitForTimeout(150);
}

export async function dialogClosed(page, testId) {
  await eventually(async () => (await page.locator(`[data-testid="${testId}"]`).count()) === 0, `${testId} closed`);
}

// The serious and critical axe-core violations of the page as text lines
// ("" when there are none).
// A button with no class of its own is drawn the browser's way, so one
// counts as a problem too.
export async function axeProblems(page) {
  const result = await new AxeBuilder({ page }).analyze();
  const found = result.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id} (${v.impact}): ${v.help}\n      ${v.nodes.slice(0, 4).map((n) => `${n.target.join(" ")}: ${n.failureSummary?.split("\n").slice(1).join("; ")}`).join("\n      ")}`);
  const bare = await page.$$eval("button", (buttons) =>
    buttons.filter((b) => !(b.getAttribute("class") ?? "").trim()).map((b) => (b.getAttribute("aria-label") || b.textContent || "").trim().slice(0, 40)),
  );
  if (bare.length > 0) found.push(`unstyled buttons: ${bare.map((b) => JSON.stringify(b)).join(", ")}`);
  return found.join("\n    ");
}

export async function assertAxe(page, label) {
  const problems = await axeProblems(page);
  assert(!problems, `${label}: axe-core found\n    ${problems}`);
}

// Keeps a screenshot of the window in <artifacts>/screenshots/<name>.png.
export async function keepShot(page, name) {
  if (!ARTIFACTS) return;
  const dir = path.join(ARTIFACTS, "screenshots");
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`) });
}
