// The payment form's rules: loading the payment library with a bound, the
// next action's address and the outcome of each status check.

export const PAYMENT_LIBRARY_URL = "https://js.stripe.com/v3";
export const LIBRARY_LOAD_BOUND_MS = 15_000;
export const POLL_INTERVAL_MS = 3_000;
export const POLL_LIMIT_MS = 5 * 60_000;

export interface Timers {
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (id: unknown) => void;
}

const realTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (id) => globalThis.clearTimeout(id as ReturnType<typeof setTimeout>),
};

// Runs `start` (which calls `ok` or `fail` once) and settles with the first of
// its answer or the bound; a late answer is ignored.
export function withBound<T>(
  start: (ok: (v: T) => void, fail: (e: unknown) => void) => void,
  boundMs: number,
  timers: Timers = realTimers,
): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    let done = false;
    const timer = timers.setTimeout(() => {
      if (done) return;
      done = true;
      reject(new Error("timeout"));
    }, boundMs);
    const finish = (f: () => void) => {
      if (done) return;
      done = true;
      timers.clearTimeout(timer);
      f();
    };
    try {
      start(
        (v) => finish(() => resolve(v)),
        (e) => finish(() => reject(e)),
      );
    } catch (e) {
      finish(() => reject(e));
    }
  });
}

type StripeFactory = (key: string) => unknown;
let pending: Promise<StripeFactory> | null = null;

// Adds the library's script once; a failed or timed-out load can be retried.
export function loadPaymentLibrary(boundMs = LIBRARY_LOAD_BOUND_MS): Promise<StripeFactory> {
  const w = window as unknown as { Stripe?: StripeFactory };
  if (w.Stripe) return Promise.resolve(w.Stripe);
  if (pending) return pending;
  let script: HTMLScriptElement | null = null;
  pending = withBound<StripeFactory>((ok, fail) => {
    script = document.createElement("script");
    script.src = PAYMENT_LIBRARY_URL;
    script.async = true;
    script.onload = () => (w.Stripe ? ok(w.Stripe) : fail(new Error("missing")));
    script.onerror = () => fail(new Error("load error"));
    document.head.appendChild(script);
  }, boundMs).catch((e: unknown) => {
    pending = null;
    script?.remove();
    throw e;
  });
  return pending;
}

export interface NextAction {
  type?: string;
  redirect_to_url?: { url?: string };
  alipay_handle_redirect?: { url?: string; native_url?: string };
  wechat_pay_display_qr_code?: { hosted_instructions_url?: string };
  url?: string;
}

export function nextActionUrl(action: NextAction | null | undefined): string | undefined {
  if (!action) return undefined;
  return (
    action.redirect_to_url?.url ||
    action.alipay_handle_redirect?.url ||
    action.wechat_pay_display_qr_code?.hosted_instructions_url ||
    action.url ||
    undefined
  );
}

export type PollOutcome = "success" | "cancelled" | "timeout" | "continue";

export function pollOutcome(status: string | undefined, elapsedMs: number): PollOutcome {
  if (status === "succeeded") return "success";
  if (status === "requires_payment_method" || status === "canceled") return "cancelled";
  if (elapsedMs >= POLL_LIMIT_MS) return "timeout";
  return "continue";
}

export type ConfirmOutcome = "success" | "verify" | "unexpected";

export function confirmOutcome(status: string | undefined): ConfirmOutcome {
  if (status === "succeeded") return "success";
  if (status === "requires_action") return "verify";
  return "unexpected";
}

export const isWalletMethod = (method: string) => method === "alipay" || method === "wechat_pay";
