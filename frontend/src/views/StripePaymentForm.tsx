import { useEffect, useRef, useState } from "react";
import { api } from "../api";
import { useI18n } from "../i18n/I18n";
import { Button, ButtonGroup, ErrorText } from "../ui";
import {
  POLL_INTERVAL_MS,
  confirmOutcome,
  isWalletMethod,
  loadPaymentLibrary,
  nextActionUrl,
  pollOutcome,
  type NextAction,
} from "./paymentFlow";

/* The payment library's surface used here. */
interface PaymentIntentLike {
  status?: string;
  next_action?: NextAction | null;
}
interface ConfirmReply {
  error?: { message?: string };
  paymentIntent?: PaymentIntentLike;
}
interface ElementsLike {
  create: (kind: string, options: unknown) => { mount: (el: HTMLElement) => void; on: (ev: string, fn: (e: { value?: { type?: string } }) => void) => void; destroy?: () => void };
}
interface StripeLike {
  elements: (options: unknown) => ElementsLike;
  confirmPayment: (options: unknown) => Promise<ConfirmReply>;
  confirmAlipayPayment: (secret: string, data: unknown, options: unknown) => Promise<ConfirmReply>;
  confirmWechatPayPayment: (secret: string, data: unknown, options: unknown) => Promise<ConfirmReply>;
  retrievePaymentIntent: (secret: string) => Promise<ConfirmReply>;
}

export interface PaymentFormProps {
  clientSecret: string;
  publishableKey: string;
  returnUrl?: string;
  onSuccess: () => void;
  onCancel: () => void;
}

export function StripePaymentForm({ clientSecret, publishableKey, returnUrl, onSuccess, onCancel }: PaymentFormProps) {
  const { t } = useI18n();
  const host = useRef<HTMLDivElement>(null);
  const stripe = useRef<StripeLike | null>(null);
  const elements = useRef<ElementsLike | null>(null);
  const method = useRef("card");
  const poll = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [phase, setPhase] = useState<"loading" | "ready" | "paying" | "waiting" | "done">("loading");
  const [error, setError] = useState("");
  // The texts of the moment: a language switch must not set the form up again.
  const tr = useRef(t);
  tr.current = t;

  useEffect(() => {
    const t = (key: string) => tr.current(key);
    let alive = true;
    loadPaymentLibrary()
      .then((factory) => {
        if (!alive) return;
        try {
          const s = factory(publishableKey) as StripeLike;
          const els = s.elements({
            clientSecret,
            appearance: { theme: "stripe", variables: { colorPrimary: "#2563eb", borderRadius: "8px" } },
          });
          const el = els.create("payment", { layout: "tabs" });
          if (host.current) el.mount(host.current);
          el.on("change", (e) => {
            if (e.value?.type) method.current = e.value.type;
          });
          stripe.current = s;
          elements.current = els;
          setPhase("ready");
        } catch (e) {
          setError(e instanceof Error && e.message ? e.message : t("stripe.initFailed"));
          setPhase("done");
        }
      })
      .catch((e: unknown) => {
        if (!alive) return;
        console.error("payment library load failed:", e);
        setError(t("stripe.loadFailed"));
        setPhase("done");
      });
    return () => {
      alive = false;
      if (poll.current) clearTimeout(poll.current);
    };
  }, [clientSecret, publishableKey]);

  const stopPolling = () => {
    if (poll.current) clearTimeout(poll.current);
    poll.current = null;
  };

  const startPolling = (s: StripeLike) => {
    const started = Date.now();
    const tick = () => {
      s.retrievePaymentIntent(clientSecret)
        .then((r) => {
          if (!poll.current) return;
          const out = pollOutcome(r.paymentIntent?.status, Date.now() - started);
          if (out === "continue") {
            poll.current = setTimeout(tick, POLL_INTERVAL_MS);
            return;
          }
          stopPolling();
          setPhase("done");
          if (out === "success") onSuccess();
          else setError(t(out === "cancelled" ? "stripe.cancelled" : "stripe.timedOut"));
        })
        .catch(() => {
          if (!poll.current) return;
          if (pollOutcome(undefined, Date.now() - started) === "timeout") {
            stopPolling();
            setPhase("done");
            setError(t("stripe.timedOut"));
          } else poll.current = setTimeout(tick, POLL_INTERVAL_MS);
        });
    };
    poll.current = setTimeout(tick, POLL_INTERVAL_MS);
  };

  const pay = async () => {
    const s = stripe.current;
    if (!s || !elements.current) return;
    setError("");
    setPhase("paying");
    try {
      const m = method.current;
      if (isWalletMethod(m)) {
        const r =
          m === "alipay"
            ? await s.confirmAlipayPayment(clientSecret, { return_url: returnUrl || `${window.location.origin}/payment-complete` }, { handleActions: false })
            : await s.confirmWechatPayPayment(clientSecret, { payment_method_options: { wechat_pay: { client: "web" } } }, { handleActions: false });
        if (r.error) throw new Error(r.error.message || t("stripe.unexpected"));
        const url = nextActionUrl(r.paymentIntent?.next_action);
        if (url) {
          try {
            await api.openExternalURL(url);
          } catch {
            window.open(url, "_blank", "noopener");
          }
          setPhase("waiting");
          startPolling(s);
          return;
        }
        setPhase("done");
        if (r.paymentIntent?.status === "succeeded") onSuccess();
        else setError(t("stripe.unexpected"));
        return;
      }
      const r = await s.confirmPayment({ elements: elements.current, confirmParams: { return_url: returnUrl || window.location.origin }, redirect: "if_required" });
      if (r.error) throw new Error(r.error.message || t("stripe.unexpected"));
      const out = confirmOutcome(r.paymentIntent?.status);
      if (out === "success") {
        setPhase("done");
        onSuccess();
        return;
      }
      setPhase("ready");
      setError(t(out === "verify" ? "stripe.verify" : "stripe.unexpected"));
    } catch (e) {
      setPhase("ready");
      setError(e instanceof Error ? e.message : String(e));
    }
  };

  const cancel = () => {
    stopPolling();
    onCancel();
  };

  return (
    <div className="payment-form" data-testid="payment-form">
      {phase === "loading" && (
        <div className="muted" data-testid="payment-loading">
          {t("common.loading")}
        </div>
      )}
      <div ref={host} data-testid="payment-element" />
      {phase === "waiting" && (
        <div data-testid="payment-waiting">
          <div className="strong">{t("stripe.completeInBrowser")}</div>
          <div className="muted small">{t("stripe.autoConfirm")}</div>
        </div>
      )}
      {error && <ErrorText testId="payment-error">{error}</ErrorText>}
      <ButtonGroup align="end">
        <Button data-testid="payment-cancel" onClick={cancel}>
          {t("common.cancel")}
        </Button>
        {(phase === "ready" || phase === "paying") && (
          <Button variant="primary" data-testid="payment-pay" busy={phase === "paying"} onClick={() => void pay()}>
            {phase === "paying" ? t("stripe.processing") : t("stripe.pay")}
          </Button>
        )}
      </ButtonGroup>
    </div>
  );
}
