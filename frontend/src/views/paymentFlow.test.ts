import { describe, expect, it } from "vitest";
import { POLL_LIMIT_MS, confirmOutcome, nextActionUrl, pollOutcome, withBound, type Timers } from "./paymentFlow";

function fakeTimers() {
  const list: Array<{ fn: () => void; at: number; id: number }> = [];
  let now = 0;
  let next = 1;
  const timers: Timers = {
    setTimeout: (fn, ms) => {
      list.push({ fn, at: now + ms, id: next });
      return next++;
    },
    clearTimeout: (id) => {
      const i = list.findIndex((t) => t.id === id);
      if (i >= 0) list.splice(i, 1);
    },
  };
  const advance = (ms: number) => {
    now += ms;
    for (const t of list.filter((x) => x.at <= now)) {
      list.splice(list.indexOf(t), 1);
      t.fn();
    }
  };
  return { timers, advance, pending: () => list.length };
}

describe("bounded load", () => {
  it("resolves with the answer and clears the bound", async () => {
    const f = fakeTimers();
    const p = withBound<number>((ok) => ok(7), 15_000, f.timers);
    await expect(p).resolves.toBe(7);
    expect(f.pending()).toBe(0);
  });

  it("rejects on the library's error", async () => {
    const f = fakeTimers();
    await expect(withBound((_ok, fail) => fail(new Error("load error")), 15_000, f.timers)).rejects.toThrow("load error");
  });

  it("rejects once the bound passes and ignores a late answer", async () => {
    const f = fakeTimers();
    let late: ((v: number) => void) | undefined;
    const p = withBound<number>((ok) => (late = ok), 15_000, f.timers);
    f.advance(14_999);
    f.advance(1);
    await expect(p).rejects.toThrow("timeout");
    late?.(1);
  });
});

describe("payment outcomes", () => {
  it.each([
    [{ redirect_to_url: { url: "https://a" } }, "https://a"],
    [{ alipay_handle_redirect: { url: "https://b" } }, "https://b"],
    [{ wechat_pay_display_qr_code: { hosted_instructions_url: "https://c" } }, "https://c"],
    [{ url: "https://d" }, "https://d"],
    [{}, undefined],
    [null, undefined],
  ])("next action %#", (action, want) => {
    expect(nextActionUrl(action)).toBe(want);
  });

  it.each([
    ["succeeded", 0, "success"],
    ["requires_payment_method", 0, "cancelled"],
    ["canceled", 10, "cancelled"],
    ["processing", POLL_LIMIT_MS - 1, "continue"],
    ["requires_action", POLL_LIMIT_MS, "timeout"],
    ["succeeded", POLL_LIMIT_MS, "success"],
  ])("poll %s at %d", (status, elapsed, want) => {
    expect(pollOutcome(status, elapsed)).toBe(want);
  });

  it.each([
    ["succeeded", "success"],
    ["requires_action", "verify"],
    ["processing", "unexpected"],
    [undefined, "unexpected"],
  ])("confirm %s", (status, want) => {
    expect(confirmOutcome(status)).toBe(want);
  });
});
