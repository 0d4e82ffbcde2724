// The browser tests' stand-in for the payment library: served by the test at
// the library's address, it offers the surface the payment form uses and is
// steered through window.__payment (set by the test):
//   confirm:  the status confirmPayment reports ("succeeded", "requires_action")
//   next:     the next action's address of a wallet confirmation
//   statuses: the statuses retrievePaymentIntent reports, one a call (the
//             last one repeats)
// and records what it was asked in window.__payment.seen.
(() => {
  const ctl = (window.__payment = Object.assign(
    { confirm: "succeeded", next: "https://wallet.example.test/pay", statuses: ["succeeded"] },
    window.__payment || {},
  ));
  ctl.seen = { keys: [], elements: [], created: [], confirms: [], retrieves: 0 };

  function paymentElement(options) {
    const handlers = {};
    let root = null;
    return {
      mount(el) {
        root = document.createElement("div");
        root.dataset.testid = "stand-in-element";
        for (const type of ["card", "alipay", "wechat_pay"]) {
          const b = document.createElement("button");
          b.type = "button";
          b.textContent = type;
          b.dataset.testid = `stand-in-${type}`;
          b.onclick = () => (handlers.change || []).forEach((fn) => fn({ value: { type } }));
          root.appendChild(b);
        }
        el.appendChild(root);
      },
      on(ev, fn) {
        (handlers[ev] = handlers[ev] || []).push(fn);
      },
      destroy() {
        root?.remove();
      },
      options,
    };
  }

  const wallet = (method) => (secret, data, options) => {
    ctl.seen.confirms.push({ method, secret, data, options });
    return Promise.resolve({
      paymentIntent: {
        status: "requires_action",
        next_action: { type: `${method}_handle_redirect`, alipay_handle_redirect: { url: ctl.next }, wechat_pay_display_qr_code: { hosted_instructions_url: ctl.next } },
      },
    });
  };

  window.Stripe = (key) => {
    ctl.seen.keys.push(key);
    return {
      elements(options) {
        ctl.seen.elements.push(options);
        return {
          create(kind, options) {
            ctl.seen.created.push({ kind, options });
            return paymentElement(options);
          },
        };
      },
      confirmPayment(options) {
        ctl.seen.confirms.push({ method: "card", redirect: options.redirect, returnUrl: options.confirmParams?.return_url });
        return Promise.resolve({ paymentIntent: { status: ctl.confirm } });
      },
      confirmAlipayPayment: wallet("alipay"),
      confirmWechatPayPayment: wallet("wechat_pay"),
      retrievePaymentIntent() {
        ctl.seen.retrieves++;
        const status = ctl.statuses.length > 1 ? ctl.statuses.shift() : ctl.statuses[0];
        return Promise.resolve({ paymentIntent: { status } });
      },
    };
  };
})();
