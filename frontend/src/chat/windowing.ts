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

// Row positions kept from one render to the next: after a change only the
// rows from the first changed one on are summed again. Positions are held as
// the sum of the measured heights and the count of rows not measured yet
// before each row, so a new estimate moves nothing but arithmetic. It also
// holds the measured heights (by row key) and each key's row.
export class RowLayout<T> {
  private items: readonly T[] = [];
  private keys: string[] = [];
  private index = new Map<string, number>();
  private heights = new Map<string, number>();
  private sum = 0;
  // measured[i]: measured heights of rows before i; unmeasured[i]: how many
  // rows before i have no height yet. Both hold n + 1 entries in use.
  private measured = new Float64Array(1);
  private unmeasured = new Int32Array(1);
  // The first row whose height changed since the last sync.
  private dirty = Infinity;

  get length(): number {
    return this.keys.length;
  }

  key(i: number): string {
    return this.keys[i];
  }

  estimate(fallback: number): number {
    return this.heights.size > 0 ? this.sum / this.heights.size : fallback;
  }

  // Records a row's height; true when it changed (the estimate at least).
  setHeight(key: string, h: number): boolean {
    const old = this.heights.get(key);
    if (old === h) return false;
    this.sum += h - (old ?? 0);
    this.heights.set(key, h);
    const row = this.index.get(key);
    if (row !== undefined && row < this.dirty) this.dirty = row;
    return true;
  }

  // Brings the layout to `items` (the same list or a changed copy of it).
  sync(items: readonly T[], keyOf: (item: T) => string): void {
    const prev = this.items;
    const n = items.length;
    let from = 0;
    if (items === prev) from = n;
    else {
      const common = Math.min(n, prev.length);
      while (from < common && items[from] === prev[from]) from++;
    }
    from = Math.min(from, this.dirty, n, prev.length);
    this.dirty = Infinity;
    this.items = items;
    if (from === n && n === prev.length) return;

    const keys = this.keys;
    for (let i = from; i < keys.length; i++) if (this.index.get(keys[i]) === i) this.index.delete(keys[i]);
    keys.length = n;
    for (let i = from; i < n; i++) {
      const k = keyOf(items[i]);
      keys[i] = k;
      this.index.set(k, i);
    }
    if (this.measured.length < n + 1) {
      const cap = Math.max(n + 1, this.measured.length * 2);
      const m = new Float64Array(cap);
      m.set(this.measured.subarray(0, from + 1));
      const u = new Int32Array(cap);
      u.set(this.unmeasured.subarray(0, from + 1));
      this.measured = m;
      this.unmeasured = u;
    }
    const m = this.measured;
    const u = this.unmeasured;
    let sum = m[from];
    let count = u[from];
    for (let i = from; i < n; i++) {
      const h = this.heights.get(keys[i]);
      if (h === undefined) count++;
      else sum += h;
      m[i + 1] = sum;
      u[i + 1] = count;
    }
    // Forget the heights of rows that left the list.
    if (this.heights.size > n + 256) {
      for (const [k, h] of this.heights) {
        if (this.index.has(k)) continue;
        this.heights.delete(k);
        this.sum -= h;
      }
    }
  }

  // The top of row i (i = length: the height of all rows).
  offset(i: number, estimate: number): number {
    return this.measured[i] + this.unmeasured[i] * estimate;
  }

  // The index of the row that holds position y (clamped to the rows).
  rowAt(y: number, estimate: number): number {
    const n = this.keys.length;
    if (n <= 0) return 0;
    let lo = 0;
    let hi = n - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.offset(mid, estimate) <= y) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  // The rows [start, end) that cover [top, bottom], with `overscan` pixels more on both sides.
  visibleRange(top: number, bottom: number, overscan: number, estimate: number): [number, number] {
    const n = this.keys.length;
    if (n <= 0) return [0, 0];
    const start = this.rowAt(Math.max(0, top - overscan), estimate);
    const end = this.rowAt(Math.max(0, bottom + overscan), estimate) + 1;
    return [start, Math.min(n, Math.max(end, start + 1))];
  }
}
