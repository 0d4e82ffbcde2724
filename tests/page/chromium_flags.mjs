// The command line every Chromium of the browser tests and the page
// benchmark starts with: no sandbox or GPU (containers), none of its own
// services (sync, component updates, background requests) and no name
// look-ups at all: every host name but localhost resolves to nothing
// without a query, so the browser speaks only to the loopback addresses the
// page is served from (Debian's build would otherwise ask Google's hosts
// for autofill, optimisation hints and updates).
export const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-quic",
  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
];
