import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api } from "../api";
import { useI18n } from "../i18n/I18n";
import {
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
  recordAmount,
  recordDescription,
  subscriptionCache,
  visibleRecords,
  type Overview,
  type Plan,
  type RechargeConfig,
  type StripeConfig,
} from "./subscriptionLogic";
import { StripePaymentForm } from "./StripePaymentForm";

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const n = (v: unknown) => Number(v ?? 0) || 0;
const usd = (v: unknown) => formatAmount(n(v), "USD", false);
const CLOSE_AFTER_SUCCESS_MS = 2000;

async function stripeConfig(): Promise<StripeConfig | null> {
  const cached = subscriptionCache.stripe.get("stripe");
  if (cached) return cached;
  try {
    const c = ((await api.getStripeConfig()) ?? {}) as StripeConfig;
    subscriptionCache.stripe.set("stripe", c);
    return c;
  } catch (e) {
    console.error("GetStripeConfig failed:", e);
    return null;
  }
}

interface Payment {
  clientSecret: string;
  stripe: StripeConfig;
}

export function SubscriptionView({ onNavigate }: { onNavigate: (view: string) => void }) {
  const { t, locale } = useI18n();
  const [signedIn, setSignedIn] = useState(false);
  const [plans, setPlans] = useState<Plan[]>([]);
  const [overview, setOverview] = useState<Overview | null>(null);
  const [purchase, setPurchase] = useState<Plan | null>(null);
  const [recharge, setRecharge] = useState(false);
  const [shownRecords, setShownRecords] = useState(10);
  const [grantsOpen, setGrantsOpen] = useState(false);
  const [line, setLine] = useState("");

  const load = useCallback(
    async (force: boolean) => {
      let info: { loggedIn?: boolean; email?: string } | null = null;
      try {
        info = await api.getSaaSSessionInfo();
      } catch (e) {
        console.error("GetSaaSSessionInfo failed:", e);
      }
      const inside = !!info?.loggedIn;
      setSignedIn(inside);
      const key = overviewKey(info?.email, locale);
      const loadPlans = async () => {
        const cached = force ? undefined : subscriptionCache.plans.get(locale);
        if (cached) return cached;
        const raw = await api.getAvailablePlans();
        const list = (Array.isArray(raw) ? raw : ((raw as { plans?: Plan[] } | null)?.plans ?? [])) as Plan[];
        subscriptionCache.plans.set(locale, list);
        return list;
      };
      const loadOverview = async () => {
        if (!inside) return null;
        const cached = force ? undefined : subscriptionCache.overview.get(key);
        if (cached) return cached;
        const o = ((await api.getUserProfile()) ?? {}) as Overview;
        subscriptionCache.overview.set(key, o);
        return o;
      };
      const [p, o] = await Promise.allSettled([loadPlans(), loadOverview()]);
      if (p.status === "fulfilled") setPlans(p.value);
      else {
        console.error("GetAvailablePlans failed:", p.reason);
        setPlans([]);
      }
      if (o.status === "fulfilled") setOverview(o.value);
      else {
        console.error("GetUserProfile failed:", o.reason);
        setOverview(null);
      }
    },
    [locale],
  );

  useEffect(() => void load(false), [load]);

  const afterPayment = () => {
    subscriptionCache.overview.clear();
    void load(true);
  };

  const currentId = signedIn ? currentPlanId(overview, plans) : undefined;
  const current = plans.find((p) => p.id === currentId);
  const billing = overview?.billing;
  const bl = billingLine(overview);
  const records = visibleRecords(billing?.records);
  const grants = billing?.benefits?.grants ?? [];
  const usage = overview?.profile?.usage;

  const managePayment = async () => {
    setLine("");
    const c = await stripeConfig();
    if (!c?.enabled) {
      setLine(t("subscription.notConfigured"));
      return;
    }
    try {
      const url = await api.openCustomerPortal();
      if (typeof url === "string" && url) await api.openExternalURL(url);
    } catch (e) {
      setLine(`❌ ${errText(e)}`);
    }
  };

  return (
    <section className="view" data-view="subscription">
      <header className="view-head">
        <h1>{t("subscription.title")}</h1>
        <p className="muted">{t("subscription.subtitle")}</p>
      </header>
      {signedIn && overview && (
        <div className="card" data-testid="sub-account">
          <div className="muted small">{t("subscription.currentBilling")}</div>
          <div className="strong" data-testid="sub-billing-line">
            {bl.kind === "plan"
              ? bl.name
              : t(bl.kind === "payg" ? "subscription.payAsYouGo" : bl.kind === "benefits" ? "subscription.benefitPacks" : "subscription.unknownPlan")}
          </div>
          <div className="grid" data-testid="sub-figures">
            <div>
              {t("subscription.balance")}: <span data-testid="sub-balance">{usd(billing?.balance)}</span>
            </div>
            <div>
              {t("subscription.benefitBalance")}: {usd(billing?.benefitBalance)}
            </div>
            <div>
              {t("subscription.totalRecharge")}: {usd(billing?.totalRecharge)}
            </div>
            <div>
              {t("subscription.totalSpent")}: {usd(billing?.totalDeduct)}
            </div>
          </div>
          <div className="muted small">{t("subscription.usage")}</div>
          <div className="grid" data-testid="sub-usage">
            <div>
              {t("subscription.todayRequests")}: {n(usage?.today?.requests)}
            </div>
            <div>
              {t("subscription.monthRequests")}: {n(usage?.month?.requests)}
            </div>
            <div>
              {t("subscription.monthInput")}: {n(usage?.month?.input_tokens)}
            </div>
            <div>
              {t("subscription.monthOutput")}: {n(usage?.month?.output_tokens)}
            </div>
          </div>
          {billing?.benefits && (
            <div data-testid="sub-benefits">
              <div className="strong">{t("subscription.benefitPacks")}</div>
              <div className="muted small">{t("subscription.benefitNote")}</div>
              <div className="grid">
                <div>
                  {t("subscription.remainingAll")}: {usd(billing.benefits.runtimeBalances?.all ?? billing.benefits.totalRemaining)}
                </div>
                <div>
                  {t("subscription.remainingClaude")}: {usd(billing.benefits.runtimeBalances?.claude)}
                </div>
                <div>
                  {t("subscription.remainingCodex")}: {usd(billing.benefits.runtimeBalances?.codex)}
                </div>
              </div>
              <ul data-testid="sub-grants">
                {(grantsOpen ? grants : grants.slice(0, 3)).map((g, i) => (
                  <li key={String(g.id ?? i)}>
                    {String(g.name ?? g.title ?? g.id ?? "")} {g.remaining !== undefined && usd(g.remaining)}
                  </li>
                ))}
              </ul>
              {!grantsOpen && grants.length > 3 && (
                <button className="link" data-testid="sub-grants-expand" onClick={() => setGrantsOpen(true)}>
                  {t("subscription.expandAll", { count: grants.length })}
                </button>
              )}
            </div>
          )}
          <div className="row">
            <button data-testid="sub-open-recharge" onClick={() => setRecharge(true)}>
              {t("subscription.recharge")}
            </button>
            <button data-testid="sub-manage" onClick={() => void managePayment()}>
              {t("subscription.managePayment")}
            </button>
          </div>
          {line && (
            <div className="error-line" data-testid="sub-line">
              {line}
            </div>
          )}
        </div>
      )}

      <div className="card" data-testid="sub-plans">
        <div className="strong">{t(signedIn ? "subscription.choosePlan" : "subscription.plans")}</div>
        {!signedIn && <div className="muted small">{t("subscription.loginHint")}</div>}
        <div className="plan-grid">
          {plans.map((p) => {
            const action = planAction(p, signedIn, currentId, plans);
            const features = planFeatures(p);
            return (
              <div key={p.id} className="plan-card" data-testid={`plan-${p.id}`} data-action={action}>
                <div className="strong">
                  {p.name} {signedIn && p.id === currentId && <span className="badge">{t("subscription.current")}</span>}
                </div>
                {n(p.price_monthly) > 0 && (
                  <div>
                    {formatAmount(n(p.price_monthly), p.currency, false)}
                    {t("subscription.perMonth")}
                  </div>
                )}
                <ul>{(features.length ? features : [t("subscription.fullAccess")]).map((f, i) => <li key={i}>{f}</li>)}</ul>
                <PlanActionButton
                  action={action}
                  balance={usd(billing?.balance)}
                  onRecharge={() => setRecharge(true)}
                  onSelect={() => setPurchase(p)}
                  onLogin={() => onNavigate("dashboard")}
                />
              </div>
            );
          })}
        </div>
      </div>

      {signedIn && overview && (
        <div className="card" data-testid="sub-records">
          <div className="strong">{t("subscription.billingRecords")}</div>
          {records.length === 0 && <div className="muted small">{t("subscription.noRecords")}</div>}
          <table>
            <tbody>
              {records.slice(0, shownRecords).map((r, i) => {
                const amount = recordAmount(r);
                const d = recordDescription(r);
                return (
                  <tr key={String(r.id ?? i)} data-testid="sub-record">
                    <td>{"text" in d ? d.text : t(`subscription.${d.key}`)}</td>
                    <td>{formatAmount(amount, r.currency, amount < 0)}</td>
                    <td className="muted">{formatTime(r.created_at)}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
          {records.length > shownRecords && (
            <button className="link" data-testid="sub-records-more" onClick={() => setShownRecords((c) => c + 10)}>
              {t("subscription.loadMore", { count: records.length - shownRecords })}
            </button>
          )}
        </div>
      )}

      {purchase && (
        <PurchaseDialog plan={purchase} current={current} onClose={() => setPurchase(null)} onPaid={afterPayment} />
      )}
      {recharge && (
        <RechargeDialog config={overview?.profile?.recharge_config ?? null} onClose={() => setRecharge(false)} onPaid={afterPayment} />
      )}
    </section>
  );
}

function PlanActionButton(props: {
  action: ReturnType<typeof planAction>;
  balance: string;
  onRecharge: () => void;
  onSelect: () => void;
  onLogin: () => void;
}) {
  const { t } = useI18n();
  switch (props.action) {
    case "recharge":
      return (
        <div className="row">
          <span>{props.balance}</span>
          <button data-testid="plan-action" onClick={props.onRecharge}>
            {t("subscription.recharge")}
          </button>
        </div>
      );
    case "current":
      return <button data-testid="plan-action" disabled>{t("subscription.current")}</button>;
    case "free":
      return <button data-testid="plan-action" disabled>{t("subscription.free")}</button>;
    case "noDowngrade":
      return <button data-testid="plan-action" disabled>{t("subscription.noDowngrade")}</button>;
    case "login":
      return (
        <button data-testid="plan-action" onClick={props.onLogin}>
          {t("subscription.loginToPurchase")}
        </button>
      );
    default:
      return (
        <button className="primary" data-testid="plan-action" onClick={props.onSelect}>
          {t(props.action === "upgrade" ? "subscription.upgradePlan" : "subscription.selectPlan")}
        </button>
      );
  }
}

// Holds the payment form once a client secret is known and closes itself
// two seconds after a successful payment.
function usePayment(onClose: () => void, onPaid: () => void) {
  const [payment, setPayment] = useState<Payment | null>(null);
  const [paid, setPaid] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const succeeded = () => {
    setPaid(true);
    setPayment(null);
    timer.current = setTimeout(() => {
      onClose();
      onPaid();
    }, CLOSE_AFTER_SUCCESS_MS);
  };
  return { payment, setPayment, paid, succeeded };
}

function PurchaseDialog({ plan, current, onClose, onPaid }: { plan: Plan; current?: Plan; onClose: () => void; onPaid: () => void }) {
  const { t } = useI18n();
  const { payment, setPayment, paid, succeeded } = usePayment(onClose, onPaid);
  const [line, setLine] = useState("");
  const price = n(plan.price_monthly);
  const priceText = price > 0 ? `${formatAmount(price, plan.currency, false)}${t("subscription.perMonth")}` : "";

  const confirm = async () => {
    setLine("");
    const c = await stripeConfig();
    if (!c?.enabled) {
      setLine(t("subscription.notConfigured"));
      return;
    }
    try {
      const r = await api.createPaymentIntent(plan.id, (plan.currency || "usd").toLowerCase());
      const secret = r?.clientSecret || r?.client_secret;
      if (!secret) throw new Error(t("stripe.initFailed"));
      setPayment({ clientSecret: secret, stripe: c });
    } catch (e) {
      setLine(`❌ ${errText(e)}`);
    }
  };

  return (
    <div className="dialog-backdrop">
      <div className="dialog wide" role="dialog" data-testid="purchase-dialog">
        <div className="strong">{t("subscription.confirmPurchase")}</div>
        <div>{plan.name}</div>
        {plan.description && <div className="muted small">{plan.description}</div>}
        <div>
          {plan.type === "free" ? t("subscription.free") : price > 0 ? `${t("subscription.monthly")} ${priceText}` : t("subscription.payAsYouGo")}
        </div>
        {current && current.id !== plan.id && (
          <div className="muted small" data-testid="purchase-notice">
            {t("subscription.switchNotice", { current: current.name ?? "", new: plan.name ?? "" })}
          </div>
        )}
        {paid && <div data-testid="purchase-success">{t("subscription.paymentSuccess")}</div>}
        {line && (
          <div className="error-line" data-testid="purchase-line">
            {line}
          </div>
        )}
        {payment ? (
          <StripePaymentForm
            clientSecret={payment.clientSecret}
            publishableKey={payment.stripe.publishableKey ?? ""}
            returnUrl={payment.stripe.returnUrl}
            onSuccess={succeeded}
            onCancel={() => setPayment(null)}
          />
        ) : (
          !paid && (
            <div className="row">
              <button data-testid="purchase-cancel" onClick={onClose}>
                {t("common.cancel")}
              </button>
              <button className="primary" data-testid="purchase-confirm" onClick={() => void confirm()}>
                {price > 0 ? `${t("subscription.confirmPayment")} ${priceText}` : t("subscription.confirmSubscription")}
              </button>
            </div>
          )
        )}
      </div>
    </div>
  );
}

function RechargeDialog({ config, onClose, onPaid }: { config: RechargeConfig | null; onClose: () => void; onPaid: () => void }) {
  const { t } = useI18n();
  const options = useMemo(() => rechargeOptions(config), [config]);
  const limits = customLimits(config);
  const cur = useMemo(() => paymentCurrency(config), [config]);
  const [chosen, setChosen] = useState(0);
  const [custom, setCustom] = useState("");
  const [line, setLine] = useState("");
  const { payment, setPayment, paid, succeeded } = usePayment(onClose, onPaid);

  const useCustom = limits.enabled && custom.trim() !== "";
  const customValue = Number(custom);
  const check = useCustom ? checkCustomAmount(customValue, limits) : "ok";
  const credit = useCustom ? customValue : n(options[chosen]?.amount);
  const toPay = payAmount(useCustom ? null : (options[chosen] ?? null), useCustom ? customValue : null, cur);
  const rate = rateLine(cur);

  const confirm = async () => {
    setLine("");
    if (check !== "ok") return;
    const c = await stripeConfig();
    if (!c?.enabled) {
      setLine(t("subscription.notConfigured"));
      return;
    }
    try {
      const r = await api.createRechargeIntent(credit, cur.currency);
      const secret = r?.clientSecret || r?.client_secret;
      if (!secret) throw new Error(t("stripe.initFailed"));
      setPayment({ clientSecret: secret, stripe: c });
    } catch (e) {
      setLine(`❌ ${errText(e)}`);
    }
  };

  return (
    <div className="dialog-backdrop">
      <div className="dialog wide" role="dialog" data-testid="recharge-dialog">
        <div className="strong">{t("subscription.rechargeBalance")}</div>
        <div className="muted small">{t("subscription.chooseAmount")}</div>
        <div className="row wrap" data-testid="recharge-options">
          {options.map((o, i) => (
            <button
              key={i}
              className={!useCustom && i === chosen ? "chip active" : "chip"}
              aria-pressed={!useCustom && i === chosen}
              data-testid={`recharge-option-${o.amount}`}
              onClick={() => {
                setChosen(i);
                setCustom("");
              }}
            >
              {usd(o.amount)}
            </button>
          ))}
        </div>
        {limits.enabled ? (
          <label>
            <span>{t("subscription.customAmount")}</span>
            <input type="number" data-testid="recharge-custom" value={custom} onChange={(e) => setCustom(e.target.value)} />
          </label>
        ) : (
          <div className="muted small" data-testid="recharge-fixed-only">
            {t("subscription.fixedOnly")}
          </div>
        )}
        {check === "min" && <div className="error-line" data-testid="recharge-limit">{`${t("subscription.minimum")} ${usd(limits.min)}`}</div>}
        {check === "max" && <div className="error-line" data-testid="recharge-limit">{`${t("subscription.maximum")} ${usd(limits.max)}`}</div>}
        <div data-testid="recharge-pay">
          {t("subscription.toPay")}: {cur.symbol}
          {toPay.toFixed(2)}
        </div>
        {rate && (
          <div className="muted small" data-testid="recharge-rate">
            {rate}
          </div>
        )}
        {paid && <div data-testid="recharge-success">{t("subscription.rechargeSuccess")}</div>}
        {line && (
          <div className="error-line" data-testid="recharge-line">
            {line}
          </div>
        )}
        {payment ? (
          <StripePaymentForm
            clientSecret={payment.clientSecret}
            publishableKey={payment.stripe.publishableKey ?? ""}
            returnUrl={payment.stripe.returnUrl}
            onSuccess={succeeded}
            onCancel={() => setPayment(null)}
          />
        ) : (
          !paid && (
            <div className="row">
              <button data-testid="recharge-cancel" onClick={onClose}>
                {t("common.cancel")}
              </button>
              <button className="primary" data-testid="recharge-confirm" disabled={check !== "ok"} onClick={() => void confirm()}>
                {t("subscription.confirmRecharge")}
              </button>
            </div>
          )
        )}
      </div>
    </div>
  );
}
