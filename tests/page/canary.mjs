// The canary secrets of tests/support/canary.h for the browser tests, read
// from that header so there is one list: CANARY.kAccessToken, ...
import { readFileSync } from "node:fs";
import path from "node:path";

const header = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../support/canary.h");

export const CANARY = Object.freeze(
  Object.fromEntries(
    [...readFileSync(header, "utf8").matchAll(/\b(k\w+)\s*=\s*"([^"\\]*)"/g)].map((m) => [m[1], m[2]]),
  ),
);

for (const name of ["kPrefix", "kAccessToken"]) {
  if (!CANARY[name]) throw new Error(`${header}: no ${name}`);
}
