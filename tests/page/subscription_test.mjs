// Browser tests of the subscription view and the page's policy for the
// payment library; every request that leaves 127.0.0.1 is aborted, except the
// payment library's own address, which the test answers with the project's
// stand-in (payment_stand_in.js), holds, or aborts as each case needs.
import { readFileSync, writeFileSync, mkdtempSync, mkdirSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { assert, assertEqual, eventually, run, scaled, withPage } from "./harness.mjs";
import { CANARY } from "./canary.mjs";

const LIBRARY = "https://js.stripe.com/v3";
const STAND_IN = readFileSync(new URL("./payment_stand_in.js", import.meta.url), "utf8");

async function offline(page) {
  await page.context().route("**/*", (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === "127.0.0.1" || url.protocol === "data:") return route.continue();
    return route.abort();
  });
}

// How the payment library's address is answered: "stand-in", "abort" or
// "hold" (never answered). Returns the requests seen.
async function library(page, mode) {
  const seen = [];
  await page.route(`${LIBRARY}*`, (route) => {
    seen.push(route.request().url());
    if (mode === "stand-in") return route.fulfill({ status: 200, contentType: "application/javascript", body: STAND_IN });
    if (mode === "abort") return route.abort();
    return undefined; // held
  });
  return seen;
}

// Adds a script tag for `src` and reports whether the policy refused it.
const refused = (page, src) =>
  page.evaluate(
    (s) =>
      new Promise((resolve) => {
        const onViolation = (e) => {
          if (e.blockedURI.startsWith(s)) resolve(true);
        };
        document.addEventListener("securitypolicyviolation", onViolation);
        const el = document.createElement("script");
        el.src = s;
        el.onerror = () => setTimeout(() => resolve(false), 200);
        document.head.appendChild(el);
      }),
    src,
  );

// ---- the scripted account ---------------------------------------------------

const PLANS = [
  { id: "free", name: "Free", type: "free", price_monthly: 0 },
  { id: "payg", name: "Balance", type: "balance", price_monthly: 0 },
  { id: "trial", name: "Trial", type: "trial", price_monthly: 0 },
  { id: "pro", name: "Pro", type: "monthly", price_monthly: 20, currency: "USD", features: ["Fast lane"] },
  { id: "max", name: "Max", type: "monthly", price_monthly: 100, currency: "USD" },
  { id: "team", name: "Team", type: "team", price_monthly: 50, currency: "USD" },
];

const record = (i, extra = {}) => ({ id: `r${i}`, amount: -1.5, payment_method: "usage_deduction", currency: "USD", created_at: `2026-01-${String(10 + i).padStart(2, "0")}T15:04:05`, ...extra });
const RECORDS = [
  record(0, { amount: -0.001234 }),
  record(1, { amount: 0, payment_method: "stripe_recharge" }),
  record(2, { amount: 100, payment_method: "stripe_recharge", currency: "CNY" }),
  record(3, { amount: 5, payment_method: "", description: "Welcome gift" }),
  record(4, { amount: -2, payment_method: "benefit_deduction" }),
  record(5, { amount: -20, payment_method: "plan_purchase" }),
  ...Array.from({ length: 7 }, (_, i) => record(6 + i)),
];

const GRANTS = Array.from({ length: 5 }, (_, i) => ({ id: `g${i}`, name: `Pack ${i}`, remaining: i + 1 }));

const PROFILE = {
  user: { email: "harness@example.test" },
  plan: { id: "pro", name: "Pro", type: "monthly", price_monthly: 20 },
  usage: { today: { requests: 3 }, month: { requests: 40, input_tokens: 1000, output_tokens: 2000 } },
  recharge_config: {
    custom_amount_min: 2,
    custom_amount_max: 100,
    payment_currencies: [{ currency: "cny", symbol: "¥", exchange_rate: 7.2, discount_rate: 0.95 }],
  },
};

const BILLING = {
  balance: 12.5,
  benefitBalance: 3,
  totalRecharge: 50,
  totalDeduct: 37.5,
  benefits: { totalRemaining: 15, runtimeBalances: { all: 15, claude: 10, codex: 5 }, grants: GRANTS },
  records: RECORDS,
};

const SCENARIO = {
  plans: PLANS,
  profile: PROFILE,
  billing: BILLING,
  stripe_config: { enabled: true, publishableKey: "pk_test_harness" },
  payment: { client_secret: CANARY.kClientSecret, recharge_client_secret: CANARY.kRechargeSecret, portal_url: "https://billing.example.test/portal" },
};

const WORK = process.env.PAGE_WORK ?? os.tmpdir();
mkdirSync(WORK, { recursive: true });
const scratch = mkdtempSync(path.join(WORK, "sub-fixtures-"));
function scenarioFile(name, patch = {}) {
  const file = path.join(scratch, `${name}.json`);
  writeFileSync(file, JSON.stringify({ ...SCENARIO, ...patch }));
  return file;
}
const signedIn = (name, patch) => ({ harnessArgs: ["--signed-in", "yes", "--service-scenario", scenarioFile(name, patch)] });

const callsOf = async (harness, method) => (await harness.calls()).calls.filter((c) => c.method === method).map((c) => c.args);
const opened = async (harness) => (await harness.calls()).shell.openURL ?? [];
const text = (page, sel) => page.locator(sel).first().innerText();

async function openSubscription(page) {
  await page.click('[data-testid="nav-subscription"]');
  await page.waitForSelector('[data-testid="sub-plans"] [data-testid^="plan-"]');
}

async function openRecharge(page) {
  await page.waitForSelector('[data-testid="sub-account"]');
  await page.click('[data-testid="sub-open-recharge"]');
  await page.waitForSelector('[data-testid="recharge-dialog"]');
}

// Opens the recharge form with the stand-in library ready.
async function rechargeForm(page) {
  await openRecharge(page);
  await page.click('[data-testid="recharge-confirm"]');
  await page.waitForSelector('[data-testid="payment-pay"]');
}

// Fake timers from here on, paused: only runFor moves them.
async function freezeClock(page) {
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 5000);
}

const tests = [
  [
    "policy: scripts only from the payment library's origin",
    (browser) =>
      withPage(browser, "policy", async (page) => {
        await offline(page);
        assertEqual(await refused(page, "https://example.org/x.js"), true, "another origin is refused");
        assertEqual(await refused(page, "https://js.stripe.com/v3"), false, "the library's origin is allowed");
      }),
  ],
  [
    "signed out: no account part, the plans heading asks to log in",
    (browser) =>
      withPage(browser, "sub-signed-out", async (page) => {
        await offline(page);
        await page.click('[data-testid="nav-subscription"]');
        await page.waitForSelector('[data-testid="sub-plans"]');
        assertEqual(await page.locator('[data-testid="sub-account"]').count(), 0, "no account part");
        const head = await page.locator('[data-testid="sub-plans"]').innerText();
        assertEqual(head.split("\n").filter((l) => l.trim() !== "").slice(0, 2), ["Plans", "Login to choose and switch plans"], "plans heading");
        assertEqual(await page.locator('[data-testid="sub-records"]').count(), 0, "no billing records");
      }),
  ],
  [
    "signed out: plans offer \"Login to Purchase\", which opens the dashboard",
    (browser) =>
      withPage(browser, "sub-login", async (page) => {
        await offline(page);
        await openSubscription(page);
        const labels = await page.locator('[data-testid="plan-action"]').allInnerTexts();
        assertEqual(labels, ["Free", "Login to Purchase", "Login to Purchase", "Login to Purchase", "Login to Purchase", "Login to Purchase"], "actions");
        await page.click('[data-testid="plan-pro"] [data-testid="plan-action"]');
        await page.waitForSelector('[data-view="dashboard"]');
      }, { harnessArgs: ["--service-scenario", scenarioFile("signed-out")] }),
  ],
  [
    "signed in: the billing line cases",
    (browser) =>
      withPage(browser, "sub-billing-line", async (page, harness) => {
        await offline(page);
        const cases = [
          ["a paid plan", PROFILE, BILLING, "Pro"],
          ["a balance", { ...PROFILE, plan: null }, { ...BILLING, balance: 5 }, "Pay as You Go"],
          ["benefits only", { ...PROFILE, plan: null }, { ...BILLING, balance: 0, benefitBalance: 3 }, "Benefit Packs"],
          ["nothing", { ...PROFILE, plan: null }, { ...BILLING, balance: 0, benefitBalance: 0 }, "Unknown Plan"],
        ];
        for (const [name, profile, billing, want] of cases) {
          await harness.request("POST", "/__harness/service", { key: "profile", value: profile });
          await harness.request("POST", "/__harness/service", { key: "billing", value: billing });
          await page.reload();
          await page.waitForFunction(() => window.__veltrixEventsReady === true);
          await openSubscription(page);
          await page.waitForSelector('[data-testid="sub-billing-line"]');
          assertEqual(await text(page, '[data-testid="sub-billing-line"]'), want, name);
        }
      }, signedIn("billing-line")),
  ],
  [
    "signed in: benefit packs, plan actions, billing records and Load More",
    (browser) =>
      withPage(browser, "sub-account", async (page) => {
        await offline(page);
        await openSubscription(page);
        await page.waitForSelector('[data-testid="sub-account"]');
        assertEqual(await text(page, '[data-testid="sub-balance"]'), "$12.50", "balance");
        assertEqual(await page.locator('[data-testid="sub-grants"] li').count(), 3, "three packs first");
        assertEqual(await text(page, '[data-testid="sub-grants-expand"]'), "Expand all 5 benefit packs", "expand");
        await page.click('[data-testid="sub-grants-expand"]');
        assertEqual(await page.locator('[data-testid="sub-grants"] li').count(), 5, "all packs");

        const actions = await page.locator('[data-testid^="plan-"][data-action]').evaluateAll((els) => Object.fromEntries(els.map((e) => [e.dataset.testid, e.dataset.action])));
        assertEqual(actions, { "plan-free": "free", "plan-payg": "recharge", "plan-trial": "noDowngrade", "plan-pro": "current", "plan-max": "select", "plan-team": "upgrade" }, "plan card actions");
        assertEqual(await text(page, '[data-testid="plan-max"] [data-testid="plan-action"]'), "Select This Plan", "select text");
        assertEqual(await text(page, '[data-testid="plan-team"] [data-testid="plan-action"]'), "Upgrade Plan", "upgrade text");

        const rows = () => page.locator('[data-testid="sub-record"]').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.innerText)));
        const first = await rows();
        assertEqual(first.length, 10, "ten records first");
        assertEqual(first[0], ["Usage Charge", "-$1.50", "2026-01-22 15:04:05"], "the newest record first");
        assertEqual(await text(page, '[data-testid="sub-records-more"]'), "Load More (2)", "more");
        await page.click('[data-testid="sub-records-more"]');
        const all = await rows();
        assertEqual(all.length, 12, "all records");
        assertEqual(all.slice(-5), [
          ["Subscription Purchase", "-$20.00", "2026-01-15 15:04:05"],
          ["Benefit Charge", "-$2.00", "2026-01-14 15:04:05"],
          ["Welcome gift", "$5.00", "2026-01-13 15:04:05"],
          ["Balance Recharge", "¥100.00", "2026-01-12 15:04:05"],
          ["Usage Charge", "-$0.001234", "2026-01-10 15:04:05"],
        ], "newest first, zero amount left out; descriptions, amounts and times");
        const times = all.map((r) => r[2]);
        assertEqual(times, [...times].sort().reverse(), "times descend");
        assertEqual(await page.locator('[data-testid="sub-records-more"]').count(), 0, "nothing more");
      }, signedIn("account")),
  ],
  [
    "recharge: default amounts, custom limits, the conversion line; card payment succeeds and reloads",
    (browser) =>
      withPage(browser, "sub-recharge", async (page, harness) => {
        await offline(page);
        const asked = await library(page, "stand-in");
        await openSubscription(page);
        await openRecharge(page);
        const chips = await page.locator('[data-testid^="recharge-option-"]').allInnerTexts();
        assertEqual(chips, ["$5.00", "$10.00", "$20.00", "$50.00"], "default amounts");
        assertEqual(await text(page, '[data-testid="recharge-pay"]'), "Amount to pay: ¥34.20", "pay for $5");
        assertEqual(await text(page, '[data-testid="recharge-rate"]'), "$1 = ¥7.2000 (95%)", "conversion line");
        await page.fill('[data-testid="recharge-custom"]', "1");
        assertEqual(await text(page, '[data-testid="recharge-limit"]'), "Minimum $2.00", "minimum");
        assert(await page.locator('[data-testid="recharge-confirm"]').isDisabled(), "below the minimum");
        await page.fill('[data-testid="recharge-custom"]', "500");
        assertEqual(await text(page, '[data-testid="recharge-limit"]'), "Maximum $100.00", "maximum");
        await page.fill('[data-testid="recharge-custom"]', "10");
        assertEqual(await page.locator('[data-testid="recharge-limit"]').count(), 0, "within the limits");
        assertEqual(await text(page, '[data-testid="recharge-pay"]'), "Amount to pay: ¥68.40", "pay for $10");
        assertEqual(asked, [], "the library is not asked before the form opens");

        await page.click('[data-testid="recharge-confirm"]');
        await page.waitForSelector('[data-testid="payment-pay"]');
        assertEqual(await callsOf(harness, "CreateRechargeIntent"), [[10, "cny"]], "recharge intent");
        assertEqual(asked.length, 1, "the library asked once");
        const seen = await page.evaluate(() => window.__payment.seen);
        assertEqual(seen.keys, ["pk_test_harness"], "publishable key");
        assertEqual(seen.elements[0].clientSecret, CANARY.kRechargeSecret, "client secret");
        assertEqual(seen.elements[0].appearance.variables, { colorPrimary: "#2563eb", borderRadius: "8px" }, "appearance");
        assertEqual(seen.created, [{ kind: "payment", options: { layout: "tabs" } }], "tabbed element");

        const profiles = (await callsOf(harness, "GetUserProfile")).length;
        await page.click('[data-testid="payment-pay"]');
        await page.waitForSelector('[data-testid="recharge-success"]');
        assertEqual(await text(page, '[data-testid="recharge-success"]'), "Recharge Successful", "success");
        assertEqual((await page.evaluate(() => window.__payment.seen.confirms))[0].redirect, "if_required", "redirect only when required");
        await page.waitForSelector('[data-testid="recharge-dialog"]', { state: "detached" });
        await eventually(async () => (await callsOf(harness, "GetUserProfile")).length > profiles, "account reloaded past the cache");
      }, signedIn("recharge")),
  ],
  [
    "purchase: the confirm button pays the plan through the form; requires_action asks to verify",
    (browser) =>
      withPage(browser, "sub-purchase", async (page, harness) => {
        await offline(page);
        await library(page, "stand-in");
        await page.addInitScript(() => (window.__payment = { confirm: "requires_action" }));
        await page.reload();
        await page.waitForFunction(() => window.__veltrixEventsReady === true);
        await openSubscription(page);
        await page.click('[data-testid="plan-max"] [data-testid="plan-action"]');
        assert((await text(page, '[data-testid="purchase-notice"]')).includes("Pro"), "switch notice names the current plan");
        await page.click('[data-testid="purchase-confirm"]');
        await page.waitForSelector('[data-testid="payment-pay"]');
        assertEqual(await callsOf(harness, "CreatePaymentIntent"), [["max", "usd"]], "payment intent");
        await page.click('[data-testid="payment-pay"]');
        await eventually(async () => (await page.locator('[data-testid="payment-error"]').count()) === 1, "verification line");
        assertEqual(await text(page, '[data-testid="payment-error"]'), "Additional verification required", "requires_action");
        await page.evaluate(() => (window.__payment.confirm = "succeeded"));
        await page.click('[data-testid="payment-pay"]');
        await page.waitForSelector('[data-testid="purchase-success"]');
      }, signedIn("purchase")),
  ],
  [
    "wallets: the next action opens in the browser, polling ends in success, cancellation or the time-out",
    (browser) =>
      withPage(browser, "sub-alipay", async (page, harness) => {
        await offline(page);
        await library(page, "stand-in");
        await openSubscription(page);
        await freezeClock(page);
        const pollTo = async (statuses) => {
          await page.evaluate((s) => (window.__payment.statuses = s), statuses);
          await page.click('[data-testid="stand-in-alipay"]');
          await page.click('[data-testid="payment-pay"]');
          await page.waitForSelector('[data-testid="payment-waiting"]');
        };

        await rechargeForm(page);
        await pollTo(["processing", "succeeded"]);
        assertEqual((await opened(harness)).filter((u) => u === "https://wallet.example.test/pay").length, 1, "next action opened");
        const confirm = (await page.evaluate(() => window.__payment.seen.confirms)).at(-1);
        assertEqual([confirm.method, confirm.options], ["alipay", { handleActions: false }], "Alipay confirmation");
        await page.clock.runFor(3000);
        assertEqual(await page.evaluate(() => window.__payment.seen.retrieves), 1, "first check after 3 s");
        assertEqual(await page.locator('[data-testid="recharge-success"]').count(), 0, "still waiting");
        await page.clock.runFor(3000);
        await page.waitForSelector('[data-testid="recharge-success"]');
        await page.clock.runFor(2500);
        await page.waitForSelector('[data-testid="recharge-dialog"]', { state: "detached" });

        await rechargeForm(page);
        await pollTo(["canceled"]);
        await page.clock.runFor(3000);
        await eventually(async () => (await page.locator('[data-testid="payment-error"]').count()) === 1, "cancelled line");
        assertEqual(await text(page, '[data-testid="payment-error"]'), "Payment cancelled", "canceled");
        await page.click('[data-testid="payment-cancel"]');
        await page.click('[data-testid="recharge-cancel"]');

        await rechargeForm(page);
        await pollTo(["processing"]);
        await page.clock.runFor(5 * 60_000 + 3000);
        await eventually(async () => (await page.locator('[data-testid="payment-error"]').count()) === 1, "time-out line");
        assertEqual(await text(page, '[data-testid="payment-error"]'), "Payment timed out, please try again", "timed out");
        await page.click('[data-testid="payment-cancel"]');
        await page.click('[data-testid="recharge-cancel"]');

        await rechargeForm(page);
        await pollTo(["processing"]);
        await page.clock.runFor(3000);
        const before = await page.evaluate(() => window.__payment.seen.retrieves);
        await page.click('[data-testid="payment-cancel"]');
        await page.waitForSelector('[data-testid="payment-form"]', { state: "detached" });
        await page.clock.runFor(30_000);
        assertEqual(await page.evaluate(() => window.__payment.seen.retrieves), before, "Cancel stops polling");
      }, signedIn("alipay")),
  ],
  [
    "the library's load: aborted fails at once, held fails once the bound passes; Cancel closes the form",
    (browser) =>
      withPage(browser, "sub-library", async (page) => {
        await offline(page);
        const asked = await library(page, "abort");
        await openSubscription(page);
        await openRecharge(page);
        await page.click('[data-testid="recharge-confirm"]');
        await page.waitForSelector('[data-testid="payment-error"]', { timeout: scaled(5000) });
        assertEqual(await text(page, '[data-testid="payment-error"]'), "Failed to load payment component", "aborted");
        assertEqual(asked.length, 1, "asked once");
        await page.click('[data-testid="payment-cancel"]');
        await page.waitForSelector('[data-testid="payment-form"]', { state: "detached" });
        assertEqual(await page.locator('[data-testid="recharge-confirm"]').count(), 1, "back to the amounts");

        await page.unroute(`${LIBRARY}*`);
        await library(page, "hold");
        await freezeClock(page);
        await page.click('[data-testid="recharge-confirm"]');
        await page.waitForSelector('[data-testid="payment-loading"]');
        await eventually(async () => asked.length === 1 || (await page.locator('[data-testid="payment-loading"]').count()) === 1, "held");
        await page.clock.runFor(14_000);
        assertEqual(await page.locator('[data-testid="payment-error"]').count(), 0, "still waiting within the bound");
        await page.clock.runFor(1_500);
        await page.waitForSelector('[data-testid="payment-error"]');
        assertEqual(await text(page, '[data-testid="payment-error"]'), "Failed to load payment component", "bound passed");
        assertEqual(await page.locator('[data-testid="payment-loading"]').count(), 0, "no endless spinner");
        await page.click('[data-testid="payment-cancel"]');
        await page.waitForSelector('[data-testid="payment-form"]', { state: "detached" });
      }, signedIn("library")),
  ],
  [
    "Stripe disabled: \"Payment service not configured\"; Manage Payment opens the portal when enabled",
    (browser) =>
      withPage(browser, "sub-stripe-off", async (page, harness) => {
        await offline(page);
        const asked = await library(page, "stand-in");
        await openSubscription(page);
        await openRecharge(page);
        await page.click('[data-testid="recharge-confirm"]');
        await page.waitForSelector('[data-testid="recharge-line"]');
        assertEqual(await text(page, '[data-testid="recharge-line"]'), "Payment service not configured, please contact admin", "recharge refused");
        assertEqual(await callsOf(harness, "CreateRechargeIntent"), [], "no intent");
        await page.click('[data-testid="recharge-cancel"]');
        await page.click('[data-testid="sub-manage"]');
        await page.waitForSelector('[data-testid="sub-line"]');
        assertEqual(await text(page, '[data-testid="sub-line"]'), "Payment service not configured, please contact admin", "portal refused");
        assertEqual(asked, [], "the library never asked");

        await harness.request("POST", "/__harness/service", { key: "stripe_config", value: { enabled: true, publishableKey: "pk" } });
        await page.reload();
        await page.waitForFunction(() => window.__veltrixEventsReady === true);
        await openSubscription(page);
        await page.waitForSelector('[data-testid="sub-account"]');
        await page.click('[data-testid="sub-manage"]');
        await eventually(async () => (await opened(harness)).includes("https://billing.example.test/portal"), "portal opened");
        assertEqual(await callsOf(harness, "OpenCustomerPortal"), [[]], "portal asked");
      }, signedIn("stripe-off", { stripe_config: { enabled: false } })),
  ],
];

await run(tests);
