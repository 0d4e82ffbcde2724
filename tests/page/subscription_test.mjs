// Browser tests of the subscription view and the page's policy for the
// payment library; every request that leaves 127.0.0.1 is aborted.
import { assertEqual, eventually, run, withPage } from "./harness.mjs";

async function offline(page) {
  await page.context().route("**/*", (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === "127.0.0.1" || url.protocol === "data:") return route.continue();
    return route.abort();
  });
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
        assertEqual(head.split("\n").slice(0, 2), ["Plans", "Login to choose and switch plans"], "plans heading");
        assertEqual(await page.locator('[data-testid="sub-records"]').count(), 0, "no billing records");
      }),
  ],
];

await run(tests);
