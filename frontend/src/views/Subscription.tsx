import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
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
import { Badge, Button, ButtonGroup, Card, Dialog, ErrorNotice, ErrorText, Field, Input, Page, ToggleChip } from "../ui";
import { groupNumber } from "../ui-logic/format";

// A line under an action: a refusal of the page's own, or a failed call
// (shown as its sentence with the error behind Details).
type Line = string | { failure: unknown };

function LineView({ line, testId }: { line: Line; testId: string }) {
  if (line === "") return null;
  if (typeof line === "string") return <ErrorText testId={testId}>{line}</ErrorText>;
  return <ErrorNotice error={line.failure} context="❌" testId={testId} />;
}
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
  const [line, setLine] = useState<Line>("");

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
      setLine({ failure: e });
    }
  };

  return (
    <Page view="subscription" title={t("subscription.title")} subtitle={t("subscription.subtitle")}>
      {signedIn && overview && (
        <Card data-testid="sub-account">
          <div className="form-stack tight">
            <div className="muted small">{t("subscription.currentBilling")}</div>
            <div className="sub-billing-line" data-testid="sub-billing-line">
              {bl.kind === "plan"
                ? bl.name
                : t(bl.kind === "payg" ? "subscription.payAsYouGo" : bl.kind === "benefits" ? "subscription.benefitPacks" : "subscription.unknownPlan")}
            </div>
          </div>
          <dl className="figure-grid" data-testid="sub-figures">
            <Figure label={t("subscription.balance")} value={<span data-testid="sub-balance">{usd(billing?.balance)}</span>} />
            <Figure label={t("subscription.benefitBalance")} value={usd(billing?.benefitBalance)} />
            <Figure label={t("subscription.totalRecharge")} value={usd(billing?.totalRecharge)} />
            <Figure label={t("subscription.totalSpent")} value={usd(billing?.totalDeduct)} />
          </dl>
          <div className="form-stack tight">
            <div className="muted small">{t("subscription.usage")}</div>
            <dl className="figure-grid" data-testid="sub-usage">
              <Figure label={t("subscription.todayRequests")} value={groupNumber(usage?.today?.requests)} />
              <Figure label={t("subscription.monthRequests")} value={groupNumber(usage?.month?.requests)} />
              <Figure label={t("subscription.monthInput")} value={groupNumber(usage?.month?.input_tokens)} />
              <Figure label={t("subscription.monthOutput")} value={groupNumber(usage?.month?.output_tokens)} />
            </dl>
          </div>
          {billing?.benefits && (
            <Card as="section" tone="subtle" className="tight-card" data-testid="sub-benefits" title={t("subscription.benefitPacks")} description={t("subscription.benefitNote")}>
              <dl className="figure-grid">
                <Figure label={t("subscription.remainingAll")} value={usd(billing.benefits.runtimeBalances?.all ?? billing.benefits.totalRemaining)} />
                <Figure label={t("subscription.remainingClaude")} value={usd(billing.benefits.runtimeBalances?.claude)} />
                <Figure label={t("subscription.remainingCodex")} value={usd(billing.benefits.runtimeBalances?.codex)} />
              </dl>
              <ul className="grant-list" data-testid="sub-grants">
                {(grantsOpen ? grants : grants.slice(0, 3)).map((g, i) => (
                  <li key={String(g.id ?? i)}>
                    <span>{String(g.name ?? g.title ?? g.id ?? "")}</span> {g.remaining !== undefined && <span className="strong">{usd(g.remaining)}</span>}
                  </li>
                ))}
              </ul>
              {!grantsOpen && grants.length > 3 && (
                <div>
                  <Button variant="link" data-testid="sub-grants-expand" onClick={() => setGrantsOpen(true)}>
                    {t("subscription.expandAll", { count: grants.length })}
                  </Button>
                </div>
              )}
            </Card>
          )}
          <ButtonGroup>
            <Button variant="primary" data-testid="sub-open-recharge" onClick={() => setRecharge(true)}>
              {t("subscription.recharge")}
            </Button>
            <Button data-testid="sub-manage" onClick={() => void managePayment()}>
              {t("subscription.managePayment")}
            </Button>
          </ButtonGroup>
          <LineView line={line} testId="sub-line" />
        </Card>
      )}

      <Card
        data-testid="sub-plans"
        title={t(signedIn ? "subscription.choosePlan" : "subscription.plans")}
        description={!signedIn ? t("subscription.loginHint") : undefined}
      >
        {plans.length > 0 && (
          <div className="plan-grid">
            {plans.map((p) => {
              const action = planAction(p, signedIn, currentId, plans);
              const features = planFeatures(p);
              const mine = signedIn && p.id === currentId;
              return (
                <div key={p.id} className={mine ? "plan-card plan-card-current" : "plan-card"} data-testid={`plan-${p.id}`} data-action={action}>
                  <div className="plan-name">
                    <span>{p.name}</span>
                    {mine && <Badge tone="accent">{t("subscription.current")}</Badge>}
                  </div>
                  {n(p.price_monthly) > 0 && (
                    <div className="plan-price">
                      {formatAmount(n(p.price_monthly), p.currency, false)}
                      <span className="muted small">{t("subscription.perMonth")}</span>
                    </div>
                  )}
                  <ul className="plan-features">{(features.length ? features : [t("subscription.fullAccess")]).map((f, i) => <li key={i}>{f}</li>)}</ul>
                  <div className="plan-action">
                    <PlanActionButton
                      action={action}
                      balance={usd(billing?.balance)}
                      onRecharge={() => setRecharge(true)}
                      onSelect={() => setPurchase(p)}
                      onLogin={() => onNavigate("dashboard")}
                    />
                  </div>
                </div>
              );
            })}
          </div>
        )}
      </Card>

      {signedIn && overview && (
        <Card data-testid="sub-records" title={t("subscription.billingRecords")}>
          {records.length === 0 && <div className="muted small">{t("subscription.noRecords")}</div>}
          {records.length > 0 && (
            <div className="table-scroll">
              <table className="records-table">
                <tbody>
                  {records.slice(0, shownRecords).map((r, i) => {
                    const amount = recordAmount(r);
                    const d = recordDescription(r);
                    return (
                      <tr key={String(r.id ?? i)} data-testid="sub-record">
                        <td>{"text" in d ? d.text : t(`subscription.${d.key}`)}</td>
                        <td className={amount < 0 ? "records-amount" : "records-amount records-credit"}>{formatAmount(amount, r.currency, amount < 0)}</td>
                        <td className="muted records-time">{formatTime(r.created_at)}</td>
                      </tr>
                    );
                  })}
                </tbody>
              </table>
            </div>
          )}
          {records.length > shownRecords && (
            <div>
              <Button variant="link" data-testid="sub-records-more" onClick={() => setShownRecords((c) => c + 10)}>
                {t("subscription.loadMore", { count: records.length - shownRecords })}
              </Button>
            </div>
          )}
        </Card>
      )}

      {purchase && (
        <PurchaseDialog plan={purchase} current={current} onClose={() => setPurchase(null)} onPaid={afterPayment} />
      )}
      {recharge && (
        <RechargeDialog config={overview?.profile?.recharge_config ?? null} onClose={() => setRecharge(false)} onPaid={afterPayment} />
      )}
    </Page>
  );
}

function Figure({ label, value }: { label: string; value: ReactNode }) {
  return (
    <div className="figure">
      <dt className="muted small">{label}</dt>
      <dd>{value}</dd>
    </div>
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
        <ButtonGroup align="between">
          <span className="strong">{props.balance}</span>
          <Button data-testid="plan-action" onClick={props.onRecharge}>
            {t("subscription.recharge")}
          </Button>
        </ButtonGroup>
      );
    case "current":
      return (
        <Button data-testid="plan-action" disabled>
          {t("subscription.current")}
        </Button>
      );
    case "free":
      return (
        <Button data-testid="plan-action" disabled>
          {t("subscription.free")}
        </Button>
      );
    case "noDowngrade":
      return (
        <Button data-testid="plan-action" disabled>
          {t("subscription.noDowngrade")}
        </Button>
      );
    case "login":
      return (
        <Button data-testid="plan-action" onClick={props.onLogin}>
          {t("subscription.loginToPurchase")}
        </Button>
      );
    default:
      return (
        <Button variant="primary" data-testid="plan-action" onClick={props.onSelect}>
          {t(props.action === "upgrade" ? "subscription.upgradePlan" : "subscription.selectPlan")}
        </Button>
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
  const [line, setLine] = useState<Line>("");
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
      setLine({ failure: e });
    }
  };

  return (
    <Dialog
      open
      onClose={onClose}
      size="md"
      testId="purchase-dialog"
      title={t("subscription.confirmPurchase")}
      footer={
        !payment &&
        !paid && (
          <ButtonGroup align="end">
            <Button data-testid="purchase-cancel" onClick={onClose}>
              {t("common.cancel")}
            </Button>
            <Button variant="primary" data-testid="purchase-confirm" onClick={() => void confirm()}>
              {price > 0 ? `${t("subscription.confirmPayment")} ${priceText}` : t("subscription.confirmSubscription")}
            </Button>
          </ButtonGroup>
        )
      }
    >
      <div className="form-stack">
        <div className="form-stack tight">
          <div className="plan-name">{plan.name}</div>
          {plan.description && <div className="muted small">{plan.description}</div>}
          <div>
            {plan.type === "free" ? t("subscription.free") : price > 0 ? `${t("subscription.monthly")} ${priceText}` : t("subscription.payAsYouGo")}
          </div>
        </div>
        {current && current.id !== plan.id && (
          <div className="inline-notice" data-testid="purchase-notice">
            {t("subscription.switchNotice", { current: current.name ?? "", new: plan.name ?? "" })}
          </div>
        )}
        {paid && (
          <div className="success-line" role="status" data-testid="purchase-success">
            {t("subscription.paymentSuccess")}
          </div>
        )}
        <LineView line={line} testId="purchase-line" />
        {payment && (
          <StripePaymentForm
            clientSecret={payment.clientSecret}
            publishableKey={payment.stripe.publishableKey ?? ""}
            returnUrl={payment.stripe.returnUrl}
            onSuccess={succeeded}
            onCancel={() => setPayment(null)}
          />
        )}
      </div>
    </Dialog>
  );
}

function RechargeDialog({ config, onClose, onPaid }: { config: RechargeConfig | null; onClose: () => void; onPaid: () => void }) {
  const { t } = useI18n();
  const options = useMemo(() => rechargeOptions(config), [config]);
  const limits = customLimits(config);
  const cur = useMemo(() => paymentCurrency(config), [config]);
  const [chosen, setChosen] = useState(0);
  const [custom, setCustom] = useState("");
  const [line, setLine] = useState<Line>("");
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
      setLine({ failure: e });
    }
  };

  const limitText =
    check === "min" ? `${t("subscription.minimum")} ${usd(limits.min)}` : check === "max" ? `${t("subscription.maximum")} ${usd(limits.max)}` : "";
  return (
    <Dialog
      open
      onClose={onClose}
      size="md"
      testId="recharge-dialog"
      title={t("subscription.rechargeBalance")}
      footer={
        !payment &&
        !paid && (
          <ButtonGroup align="end">
            <Button data-testid="recharge-cancel" onClick={onClose}>
              {t("common.cancel")}
            </Button>
            <Button variant="primary" data-testid="recharge-confirm" disabled={check !== "ok"} onClick={() => void confirm()}>
              {t("subscription.confirmRecharge")}
            </Button>
          </ButtonGroup>
        )
      }
    >
      <div className="form-stack">
        <div className="form-stack tight">
          <div className="muted small" id="recharge-options-label">
            {t("subscription.chooseAmount")}
          </div>
          <div className="chip-row" role="group" aria-labelledby="recharge-options-label" data-testid="recharge-options">
            {options.map((o, i) => (
              <ToggleChip
                key={i}
                pressed={!useCustom && i === chosen}
                data-testid={`recharge-option-${o.amount}`}
                onClick={() => {
                  setChosen(i);
                  setCustom("");
                }}
              >
                {usd(o.amount)}
              </ToggleChip>
            ))}
          </div>
        </div>
        {limits.enabled ? (
          <Field label={t("subscription.customAmount")} error={limitText} errorTestId="recharge-limit">
            {(p) => <Input {...p} type="number" inputMode="decimal" data-testid="recharge-custom" value={custom} onChange={(e) => setCustom(e.target.value)} />}
          </Field>
        ) : (
          <div className="muted small" data-testid="recharge-fixed-only">
            {t("subscription.fixedOnly")}
          </div>
        )}
        <div className="pay-line">
          <div className="strong" data-testid="recharge-pay">
            {t("subscription.toPay")}: {cur.symbol}
            {toPay.toFixed(2)}
          </div>
          {rate && (
            <div className="muted small" data-testid="recharge-rate">
              {rate}
            </div>
          )}
        </div>
        {paid && (
          <div className="success-line" role="status" data-testid="recharge-success">
            {t("subscription.rechargeSuccess")}
          </div>
        )}
        <LineView line={line} testId="recharge-line" />
        {payment && (
          <StripePaymentForm
            clientSecret={payment.clientSecret}
            publishableKey={payment.stripe.publishableKey ?? ""}
            returnUrl={payment.stripe.returnUrl}
            onSuccess={succeeded}
            onCancel={() => setPayment(null)}
          />
        )}
      </div>
    </Dialog>
  );
}
