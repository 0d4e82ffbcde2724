import { describe, expect, it } from "vitest";
import {
  TtlCache,
  billingLine,
  checkCustomAmount,
  currentPlanId,
  customLimits,
  formatAmount,
  formatTime,
  overviewKey,
  payAmount,
  paymentCurrency,
  planAction,
  planFeatures,
  rateLine,
  rechargeOptions,
  recordDescription,
  visibleRecords,
  type Overview,
  type Plan,
} from "./subscriptionLogic";

const plans: Plan[] = [
  { id: "free", name: "Free", type: "free" },
  { id: "payg", name: "Balance", type: "balance" },
  { id: "pro", name: "Pro", type: "monthly", price_monthly: 20 },
  { id: "max", name: "Max", type: "monthly", price_monthly: 100 },
  { id: "team", name: "Team", type: "team", price_monthly: 50 },
  { id: "basic", name: "Basic", type: "other" },
];

const ov = (plan: Plan | null, balance = 0, benefitBalance = 0): Overview => ({
  profile: { plan },
  billing: { balance, benefitBalance },
});

describe("billing line and current plan", () => {
  it.each([
    ["paid monthly plan", ov(plans[2]), { kind: "plan", name: "Pro" }, "pro"],
    ["paid plan without name", ov({ id: "x", price_monthly: 3 }), { kind: "unknown" }, "x"],
    ["balance only", ov(null, 5), { kind: "payg" }, "payg"],
    ["free plan with balance", ov(plans[0], 1), { kind: "payg" }, "payg"],
    ["benefits only", ov(null, 0, 0.01), { kind: "benefits" }, undefined],
    ["benefit below threshold", ov(null, 0, 0.0000001), { kind: "unknown" }, undefined],
    ["nothing", ov(null), { kind: "unknown" }, undefined],
  ])("%s", (_n, overview, line, current) => {
    expect(billingLine(overview)).toEqual(line);
    expect(currentPlanId(overview, plans)).toBe(current);
  });
});

describe("plan card actions", () => {
  it.each([
    [true, "pro", "payg", "recharge"],
    [true, "pro", "pro", "current"],
    [true, "pro", "free", "free"],
    [true, "pro", "basic", "noDowngrade"],
    [true, "pro", "max", "select"],
    [true, "pro", "team", "upgrade"],
    [true, undefined, "pro", "select"],
    [true, undefined, "basic", "select"],
    [false, undefined, "free", "free"],
    [false, undefined, "pro", "login"],
    [false, undefined, "payg", "login"],
  ])("signedIn=%s current=%s plan=%s", (signedIn, current, id, want) => {
    const plan = plans.find((p) => p.id === id)!;
    expect(planAction(plan, signedIn, current, plans)).toBe(want);
  });

  it("reads features as a list or JSON text", () => {
    expect(planFeatures({ id: "a", features: ["x", "y"] })).toEqual(["x", "y"]);
    expect(planFeatures({ id: "a", features: '["x"]' })).toEqual(["x"]);
    expect(planFeatures({ id: "a", features: "plain" })).toEqual(["plain"]);
    expect(planFeatures({ id: "a" })).toEqual([]);
  });
});

describe("billing records", () => {
  it("leaves out zero amounts and counts precise charges", () => {
    const list = visibleRecords([
      { id: 1, amount: 0 },
      { id: 2, amount: -0, precise_amount: 0.0000001 },
      { id: 3, amount: -1, precise_amount: 0.0000004 },
      { id: 4, amount: -1, precise_amount: 0.000002 },
      { id: 5, amount: 10 },
    ]);
    expect(list.map((r) => r.id)).toEqual([4, 5]);
  });

  it.each([
    [{ description: "Own", payment_method: "usage_deduction", amount: -1 }, { text: "Own" }],
    [{ payment_method: "usage_deduction", amount: -1 }, { key: "usageCharge" }],
    [{ payment_method: "benefit_deduction", amount: -1 }, { key: "benefitCharge" }],
    [{ payment_method: "paypal_recharge", amount: 5 }, { key: "balanceRecharge" }],
    [{ payment_method: "manual_recharge", amount: 5 }, { key: "balanceRecharge" }],
    [{ payment_method: "stripe_subscription", amount: -20 }, { key: "subscriptionPurchase" }],
    [{ payment_method: "other", amount: 3 }, { key: "balanceCredit" }],
    [{ payment_method: "other", amount: -3 }, { key: "billingCharge" }],
  ])("description %#", (record, want) => {
    expect(recordDescription(record)).toEqual(want);
  });

  it.each([
    [-0.000123, "usd", true, "-$0.000123"],
    [12.5, "usd", false, "$12.50"],
    [12.555, "USD", false, "$12.56"],
    [1234.5, "cny", false, "¥1,234.50"],
  ])("amount %s %s", (amount, cur, charge, want) => {
    expect(formatAmount(amount, cur, charge)).toBe(want);
  });

  it("shows times in 24-hour form", () => {
    expect(formatTime(new Date(2025, 0, 2, 15, 4, 5).toISOString())).toBe("2025-01-02 15:04:05");
    expect(formatTime("not a date")).toBe("not a date");
  });
});

describe("recharge", () => {
  it.each([
    ["no options", undefined, [5, 10, 20, 50]],
    ["only non-positive", { options: [{ amount: 0 }, { amount: -5 }] }, [5, 10, 20, 50]],
    [
      "by sort order then amount",
      { options: [{ amount: 30, sort_order: 2 }, { amount: 20, sort_order: 1 }, { amount: 10, sort_order: 2 }, { amount: 0 }] },
      [20, 10, 30],
    ],
  ])("%s", (_n, config, want) => {
    expect(rechargeOptions(config).map((o) => o.amount)).toEqual(want);
  });

  it("applies custom amount limits with defaults", () => {
    const d = customLimits({});
    expect(d).toEqual({ enabled: true, min: 1, max: 1000 });
    expect(customLimits({ custom_amount_enabled: false }).enabled).toBe(false);
    const l = customLimits({ custom_amount_min: 10, custom_amount_max: 200 });
    expect([5, 10, 200, 201, NaN].map((a) => checkCustomAmount(a, l))).toEqual(["min", "ok", "ok", "max", "invalid"]);
  });

  it.each([
    ["none", undefined, { currency: "usd", rate: 1, discount: 1 }, ""],
    ["usd only", { payment_currencies: [{ currency: "usd", exchange_rate: 1, enabled: true }] }, { currency: "usd", rate: 1, discount: 1 }, ""],
    [
      "first enabled other",
      { payment_currencies: [{ currency: "eur", exchange_rate: 0.9, enabled: false }, { currency: "cny", symbol: "¥", exchange_rate: 7.2, discount_rate: 0.95, enabled: true }] },
      { currency: "cny", rate: 7.2, discount: 0.95 },
      "$1 = ¥7.2000 (95%)",
    ],
    [
      "discount outside 0..1 ignored",
      { payment_currencies: [{ currency: "cny", symbol: "¥", exchange_rate: 7, discount_rate: 1.5 }] },
      { currency: "cny", rate: 7, discount: 1 },
      "$1 = ¥7.0000",
    ],
    [
      "rate derived from credit",
      { payment_currencies: [{ currency: "cny", symbol: "¥", credit_per_pay: 0.125, discount_rate: 1 }] },
      { currency: "cny", rate: 8, discount: 1 },
      "$1 = ¥8.0000",
    ],
    [
      "discount derived from credit",
      { payment_currencies: [{ currency: "cny", symbol: "¥", exchange_rate: 8, credit_per_pay: 0.25 }] },
      { currency: "cny", rate: 8, discount: 0.5 },
      "$1 = ¥8.0000 (50%)",
    ],
  ])("payment currency: %s", (_n, config, want, line) => {
    const cur = paymentCurrency(config);
    expect(cur).toMatchObject(want);
    expect(rateLine(cur)).toBe(line);
  });

  it("computes the amount to pay", () => {
    const cny = paymentCurrency({ payment_currencies: [{ currency: "cny", exchange_rate: 7.2, discount_rate: 0.95 }] });
    expect(payAmount({ amount: 10 }, null, cny)).toBe(68.4);
    expect(payAmount({ amount: 10, pay_amount: 9 }, null, cny)).toBe(61.56);
    expect(payAmount(null, 20, paymentCurrency(undefined))).toBe(20);
  });
});

describe("caches", () => {
  it.each([
    ["plans", 5 * 60_000],
    ["overview", 30_000],
    ["stripe", 10 * 60_000],
  ])("%s expire after %d ms", (_n, ttl) => {
    let now = 1000;
    const c = new TtlCache<number>(ttl, () => now);
    c.set("k", 1);
    now += ttl - 1;
    expect(c.get("k")).toBe(1);
    now += 1;
    expect(c.get("k")).toBeUndefined();
    c.set("k", 2);
    c.clear();
    expect(c.get("k")).toBeUndefined();
  });

  it("keys overviews by account and language", () => {
    expect(overviewKey("a@b.c", "en")).toBe("a@b.c::en");
    expect(overviewKey(undefined, "zh")).toBe("guest::zh");
  });
});
