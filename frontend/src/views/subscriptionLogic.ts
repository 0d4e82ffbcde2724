// The subscription view's rules as plain functions: the billing line and the
// current plan, the plan cards' actions, billing records, recharge amounts and
// the payment currency, and the short-lived caches shared with the dashboard.

export interface Plan {
  id: string;
  name?: string;
  description?: string;
  type?: string;
  price_monthly?: number;
  currency?: string;
  features?: string[] | string | null;
}

export interface BillingRecord {
  id?: string | number;
  amount?: number;
  precise_amount?: number;
  description?: string;
  payment_method?: string;
  currency?: string;
  created_at?: string;
}

export interface RechargeOption {
  amount?: number;
  discount_rate?: number;
  pay_amount?: number;
  one_time_only?: boolean;
  sort_order?: number;
}

export interface PaymentCurrencyEntry {
  currency?: string;
  symbol?: string;
  exchange_rate?: number;
  discount_rate?: number;
  credit_per_pay?: number;
  enabled?: boolean;
}

export interface RechargeConfig {
  options?: RechargeOption[] | null;
  custom_amount_enabled?: boolean;
  custom_amount_min?: number;
  custom_amount_max?: number;
  payment_currencies?: PaymentCurrencyEntry[] | null;
}

export interface Overview {
  profile?: {
    user?: { email?: string; name?: string } | null;
    plan?: Plan | null;
    usage?: Record<string, { requests?: number; input_tokens?: number; output_tokens?: number }> | null;
    recharge_config?: RechargeConfig | null;
  } | null;
  billing?: {
    balance?: number;
    totalRecharge?: number;
    totalDeduct?: number;
    benefitBalance?: number;
    benefits?: {
      totalRemaining?: number;
      activeCount?: number;
      runtimeBalances?: { all?: number; claude?: number; codex?: number } | null;
      grants?: Array<Record<string, unknown>> | null;
    } | null;
    records?: BillingRecord[] | null;
  } | null;
}

const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : Number(v) || 0);

export function isPaidPlan(plan: Plan | null | undefined): boolean {
  return !!plan && (plan.type === "monthly" || num(plan.price_monthly) > 0);
}

export type BillingLine =
  | { kind: "plan"; name: string }
  | { kind: "payg" }
  | { kind: "benefits" }
  | { kind: "unknown" };

export function billingLine(overview: Overview | null): BillingLine {
  const plan = overview?.profile?.plan;
  if (isPaidPlan(plan)) return plan?.name ? { kind: "plan", name: plan.name } : { kind: "unknown" };
  if (num(overview?.billing?.balance) > 0) return { kind: "payg" };
  if (num(overview?.billing?.benefitBalance) > 0.0000005) return { kind: "benefits" };
  return { kind: "unknown" };
}

// The id of the account's current plan: the paid plan, else the balance
// plan while there is a balance.
export function currentPlanId(overview: Overview | null, plans: Plan[]): string | undefined {
  const plan = overview?.profile?.plan;
  if (isPaidPlan(plan)) return plan?.id;
  if (num(overview?.billing?.balance) > 0) return plans.find((p) => p.type === "balance")?.id;
  return undefined;
}

export type PlanAction = "recharge" | "current" | "free" | "noDowngrade" | "select" | "upgrade" | "login";

export function planAction(plan: Plan, signedIn: boolean, currentId: string | undefined, plans: Plan[]): PlanAction {
  if (!signedIn) return plan.type === "free" ? "free" : "login";
  if (plan.type === "balance") return "recharge";
  if (currentId && plan.id === currentId) return "current";
  if (plan.type === "free") return "free";
  const current = plans.find((p) => p.id === currentId);
  if (num(plan.price_monthly) <= 0 && current && num(current.price_monthly) > 0) return "noDowngrade";
  if (plan.type !== "monthly" && num(plan.price_monthly) > 0) return "upgrade";
  return "select";
}

export function planFeatures(plan: Plan): string[] {
  const f = plan.features;
  if (Array.isArray(f)) return f.map(String);
  if (typeof f === "string" && f.trim() !== "") {
    try {
      const parsed: unknown = JSON.parse(f);
      if (Array.isArray(parsed)) return parsed.map(String);
    } catch {
      return [f];
    }
  }
  return [];
}

export function recordAmount(r: BillingRecord): number {
  const amount = num(r.amount);
  const precise = num(r.precise_amount);
  if (amount < 0 && precise > 0) return -precise;
  return amount;
}

// The records shown, newest first (records without a readable time after
// the dated ones, in the order the service gave them).
export function visibleRecords(records: BillingRecord[] | null | undefined): BillingRecord[] {
  const when = (r: BillingRecord) => {
    const t = Date.parse(r.created_at ?? "");
    return Number.isFinite(t) ? t : -Infinity;
  };
  return (records ?? [])
    .filter((r) => Math.abs(recordAmount(r)) >= 0.0000005)
    .map((r, i) => ({ r, i, t: when(r) }))
    .sort((a, b) => (a.t === b.t ? a.i - b.i : b.t - a.t))
    .map((x) => x.r);
}

const DESCRIPTION_KEYS: Record<string, string> = {
  usage_deduction: "usageCharge",
  benefit_deduction: "benefitCharge",
  stripe_recharge: "balanceRecharge",
  admin_recharge: "balanceRecharge",
  paypal_recharge: "balanceRecharge",
  manual_recharge: "balanceRecharge",
  subscription_purchase: "subscriptionPurchase",
  plan_purchase: "subscriptionPurchase",
  stripe_subscription: "subscriptionPurchase",
};

// The record's own description, else a text key (under "subscription.") by
// its payment method.
export function recordDescription(r: BillingRecord): { text: string } | { key: string } {
  if (r.description && r.description.trim() !== "") return { text: r.description };
  const key = DESCRIPTION_KEYS[r.payment_method ?? ""];
  if (key) return { key };
  return { key: recordAmount(r) > 0 ? "balanceCredit" : "billingCharge" };
}

export function formatAmount(amount: number, currency: string | undefined, charge: boolean): string {
  const code = (currency || "USD").toUpperCase();
  const locale = code === "CNY" ? "zh-CN" : "en-US";
  try {
    return new Intl.NumberFormat(locale, {
      style: "currency",
      currency: code,
      minimumFractionDigits: 2,
      maximumFractionDigits: charge ? 6 : 2,
    }).format(amount);
  } catch {
    return `${amount.toFixed(charge ? 6 : 2)} ${code}`;
  }
}

const pad = (n: number) => String(n).padStart(2, "0");

// Year, month, day, hours, minutes, seconds in 24-hour form, local time.
export function formatTime(value: string | undefined): string {
  if (!value) return "";
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return value;
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

export const DEFAULT_RECHARGE_AMOUNTS = [5, 10, 20, 50];

export function rechargeOptions(config: RechargeConfig | null | undefined): RechargeOption[] {
  const list = (config?.options ?? []).filter((o) => num(o.amount) > 0);
  if (list.length === 0) return DEFAULT_RECHARGE_AMOUNTS.map((amount, i) => ({ amount, sort_order: i }));
  return [...list].sort((a, b) => num(a.sort_order) - num(b.sort_order) || num(a.amount) - num(b.amount));
}

export interface CustomLimits {
  enabled: boolean;
  min: number;
  max: number;
}

export function customLimits(config: RechargeConfig | null | undefined): CustomLimits {
  return {
    enabled: config?.custom_amount_enabled !== false,
    min: config?.custom_amount_min ?? 1,
    max: config?.custom_amount_max ?? 1000,
  };
}

export function checkCustomAmount(amount: number, limits: CustomLimits): "ok" | "min" | "max" | "invalid" {
  if (!Number.isFinite(amount) || amount <= 0) return "invalid";
  if (amount < limits.min) return "min";
  if (amount > limits.max) return "max";
  return "ok";
}

export interface PaymentCurrency {
  currency: string;
  symbol: string;
  rate: number;
  discount: number;
  creditPerPay: number;
}

const USD: PaymentCurrency = { currency: "usd", symbol: "$", rate: 1, discount: 1, creditPerPay: 1 };

const positive = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : undefined);

// The first enabled currency other than dollars; rate, discount and credit per
// payment unit are derived from each other when one is missing
// (credit = 1 / (rate × discount)).
export function paymentCurrency(config: RechargeConfig | null | undefined): PaymentCurrency {
  const entry = (config?.payment_currencies ?? []).find(
    (c) => c.enabled !== false && !!c.currency && c.currency.toLowerCase() !== "usd",
  );
  if (!entry) return USD;
  let rate = positive(entry.exchange_rate);
  let discount = positive(entry.discount_rate);
  if (discount !== undefined && discount > 1) discount = undefined;
  const credit = positive(entry.credit_per_pay);
  if (rate === undefined && credit !== undefined) rate = 1 / (credit * (discount ?? 1));
  if (rate === undefined) rate = 1;
  if (discount === undefined && credit !== undefined) {
    const d = 1 / (rate * credit);
    discount = d > 0 && d <= 1 ? d : 1;
  }
  discount ??= 1;
  return {
    currency: entry.currency!.toLowerCase(),
    symbol: entry.symbol || entry.currency!.toUpperCase(),
    rate,
    discount,
    creditPerPay: credit ?? 1 / (rate * discount),
  };
}

export function payAmount(option: RechargeOption | null, custom: number | null, cur: PaymentCurrency): number {
  const base = option ? num(option.pay_amount) || num(option.amount) : num(custom);
  return Math.round(base * cur.rate * cur.discount * 100) / 100;
}

// "$1 = ¥7.2000 (95%)", or empty for dollars at 1:1.
export function rateLine(cur: PaymentCurrency): string {
  if (cur.currency === "usd" && cur.rate === 1) return "";
  let line = `$1 = ${cur.symbol}${cur.rate.toFixed(4)}`;
  if (cur.discount < 1) line += ` (${Math.round(cur.discount * 10000) / 100}%)`;
  return line;
}

// A cache of values valid for a fixed time, on an injectable clock.
export class TtlCache<T> {
  private readonly entries = new Map<string, { value: T; at: number }>();
  constructor(
    private readonly ttlMs: number,
    private readonly now: () => number = () => Date.now(),
  ) {}

  get(key: string): T | undefined {
    const e = this.entries.get(key);
    if (!e) return undefined;
    if (this.now() - e.at >= this.ttlMs) {
      this.entries.delete(key);
      return undefined;
    }
    return e.value;
  }

  set(key: string, value: T): void {
    this.entries.set(key, { value, at: this.now() });
  }

  clear(): void {
    this.entries.clear();
  }
}

export const overviewKey = (email: string | undefined, lang: string) => `${email || "guest"}::${lang}`;

// Page-wide caches shared by the dashboard and the subscription view.
export const subscriptionCache = {
  plans: new TtlCache<Plan[]>(5 * 60_000),
  overview: new TtlCache<Overview>(30_000),
  stripe: new TtlCache<StripeConfig>(10 * 60_000),
};

export interface StripeConfig {
  enabled?: boolean;
  publishableKey?: string;
  returnUrl?: string;
}
