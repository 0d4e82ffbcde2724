// The one version order of the page: every "update available" decision (the
// agent programs on the dashboard and in the setup dialogs) goes through
// isNewerVersion. It is the same order the program uses for its own updates:
// surrounding blanks, one leading "v" or "V" and build metadata ("+...") do
// not count; dot parts compare as numbers (a missing part counts as 0); a
// pre-release ("-rc.1") is older than its release; a text that does not
// read as a version is never newer than anything.

export interface ParsedVersion {
  numbers: bigint[];
  prerelease: string[];
}

export function normalizeVersion(v: string): string {
  let s = v.trim();
  if (s.startsWith("v") || s.startsWith("V")) s = s.slice(1);
  const plus = s.indexOf("+");
  if (plus >= 0) s = s.slice(0, plus);
  return s;
}

const INT64_MAX = 9223372036854775807n;

// The numeric parts and pre-release identifiers of a normalised version, or
// null when it does not read as one (empty, a part that is not a plain
// decimal number, a number past the signed 64-bit range).
export function parseVersion(normalized: string): ParsedVersion | null {
  if (normalized === "") return null;
  const dash = normalized.indexOf("-");
  const core = dash >= 0 ? normalized.slice(0, dash) : normalized;
  const pre = dash >= 0 ? normalized.slice(dash + 1) : "";
  const numbers: bigint[] = [];
  for (const part of core.split(".")) {
    if (!/^[0-9]+$/.test(part)) return null;
    const n = BigInt(part);
    if (n > INT64_MAX) return null;
    numbers.push(n);
  }
  return { numbers, prerelease: pre === "" ? [] : pre.split(".") };
}

function numericIdentifier(s: string): bigint | null {
  if (!/^[+-]?[0-9]+$/.test(s)) return null;
  const n = BigInt(s);
  return n > INT64_MAX || n < -INT64_MAX - 1n ? null : n;
}

function comparePrerelease(a: string[], b: string[]): number {
  for (let i = 0; ; i++) {
    if (i >= a.length && i >= b.length) return 0;
    if (i >= a.length) return -1;
    if (i >= b.length) return 1;
    if (a[i] === b[i]) continue;
    const na = numericIdentifier(a[i]);
    const nb = numericIdentifier(b[i]);
    if (na !== null && nb !== null) return na < nb ? -1 : 1;
    if (na !== null) return -1;
    if (nb !== null) return 1;
    return a[i] < b[i] ? -1 : 1;
  }
}

// -1 when a is older than b, 0 for the same release, +1 when a is newer;
// null when either does not read as a version.
export function compareVersions(a: string, b: string): -1 | 0 | 1 | null {
  const pa = parseVersion(normalizeVersion(a));
  const pb = parseVersion(normalizeVersion(b));
  if (!pa || !pb) return null;
  const n = Math.max(pa.numbers.length, pb.numbers.length);
  for (let i = 0; i < n; i++) {
    const x = pa.numbers[i] ?? 0n;
    const y = pb.numbers[i] ?? 0n;
    if (x !== y) return x < y ? -1 : 1;
  }
  const hasA = pa.prerelease.length > 0;
  const hasB = pb.prerelease.length > 0;
  if (!hasA && !hasB) return 0;
  if (hasA && !hasB) return -1;
  if (!hasA && hasB) return 1;
  const c = comparePrerelease(pa.prerelease, pb.prerelease);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Whether `offered` is a newer release than `installed`. Texts that do not
// read as versions (an empty or unknown installed version included) never
// make an offer, except that a development build ("dev") is older than every
// release.
export function isNewerVersion(offered: unknown, installed: unknown): boolean {
  if (typeof offered !== "string" || typeof installed !== "string") return false;
  if (installed === "dev") return parseVersion(normalizeVersion(offered)) !== null;
  return compareVersions(offered, installed) === 1;
}
