// Arithmetic of the windowed message list: where each row starts, given the
// measured heights and an estimate for rows not measured yet, and which rows
// cover a part of the list.

// offsets[i] is the top of row i; offsets[n] the height of all rows.
export function rowOffsets(keys: readonly string[], heights: ReadonlyMap<string, number>, estimate: number): Float64Array {
  const out = new Float64Array(keys.length + 1);
  let y = 0;
  for (let i = 0; i < keys.length; i++) {
    out[i] = y;
    y += heights.get(keys[i]) ?? estimate;
  }
  out[keys.length] = y;
  return out;
}

// The index of the row that holds position y (clamped to the rows).
export function rowAt(offsets: Float64Array, y: number): number {
  const n = offsets.length - 1;
  if (n <= 0) return 0;
  let lo = 0;
  let hi = n - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (offsets[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

// The rows [start, end) that cover [top, bottom] of the list, with
// `overscan` pixels more on both sides.
export function visibleRange(offsets: Float64Array, top: number, bottom: number, overscan: number): [number, number] {
  const n = offsets.length - 1;
  if (n <= 0) return [0, 0];
  const start = rowAt(offsets, Math.max(0, top - overscan));
  const end = rowAt(offsets, Math.max(0, bottom + overscan)) + 1;
  return [start, Math.min(n, Math.max(end, start + 1))];
}
