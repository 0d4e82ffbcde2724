// Number formats shared by the views.

// A whole count with its thousands grouped ("1,200,000"), the same in both
// languages; a count that is not a finite number shows as 0. Fractions are
// rounded to the nearest whole number.
export function groupNumber(value: unknown): string {
  const n = typeof value === "number" ? value : Number(value);
  const v = Number.isFinite(n) ? Math.round(n) : 0;
  return new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 }).format(v);
}
