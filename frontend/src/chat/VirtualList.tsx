// A windowed, vertically scrolling list: only the rows near the visible part
// are in the document; the rest is held by padding of the estimated height.
// Row heights are measured with a ResizeObserver as rows render (rows may
// have any height). While pinned to the end (after `endToken` changes, and
// until the user scrolls away from the end) every change of the content
// scrolls to the end again once its layout is known.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { rowOffsets, visibleRange } from "./windowing";

const OVERSCAN = 600;
const END_SLACK = 24;
const DEFAULT_ESTIMATE = 64;
// The viewport assumed before the first measurement.
const FALLBACK_VIEWPORT = 800;

interface RowProps<T> {
  item: T;
  rowKey: string;
  render: (item: T) => ReactNode;
  observe: (el: Element | null) => (() => void) | void;
}

function RowInner<T>({ item, rowKey, render, observe }: RowProps<T>) {
  return (
    <div className="vrow" data-key={rowKey} ref={observe}>
      {render(item)}
    </div>
  );
}
// A row renders again only when its item (or the renderer) changes.
const Row = memo(RowInner) as typeof RowInner;

export interface VirtualListProps<T> {
  items: readonly T[];
  keyOf: (item: T) => string;
  render: (item: T) => ReactNode;
  header?: ReactNode;
  footer?: ReactNode;
  // A new value pins the list to its end.
  endToken: unknown;
  // False while an ancestor hides the list (no layout to measure).
  visible: boolean;
  className?: string;
  testId?: string;
}

interface Measures {
  heights: ReadonlyMap<string, number>;
  sum: number;
}

function estimateOf(m: Measures): number {
  return m.heights.size > 0 ? m.sum / m.heights.size : DEFAULT_ESTIMATE;
}

// `m` with the heights of `changes` (0 means forget the row).
function measureWith(m: Measures, changes: ReadonlyMap<string, number>): Measures {
  let heights: Map<string, number> | null = null;
  let sum = m.sum;
  for (const [key, h] of changes) {
    const old = (heights ?? m.heights).get(key);
    if (old === h || (h === 0 && old === undefined)) continue;
    if (!heights) heights = new Map(m.heights);
    sum += h - (old ?? 0);
    if (h === 0) heights.delete(key);
    else heights.set(key, h);
  }
  return heights ? { heights, sum } : m;
}

export function VirtualList<T>({ items, keyOf, render, header, footer, endToken, visible, className, testId }: VirtualListProps<T>) {
  const scroller = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const head = useRef<HTMLDivElement>(null);
  const foot = useRef<HTMLDivElement>(null);
  const pinned = useRef(true);
  const [measures, setMeasures] = useState<Measures>(() => ({ heights: new Map(), sum: 0 }));
  const [view, setView] = useState({ top: 0, height: 0 });

  const keys = useMemo(() => items.map(keyOf), [items, keyOf]);
  const offsets = useMemo(() => rowOffsets(keys, measures.heights, estimateOf(measures)), [keys, measures]);

  // One observer measures every row in the document.
  const [rows] = useState(() =>
    typeof ResizeObserver === "undefined"
      ? null
      : new ResizeObserver((entries) => {
          const changes = new Map<string, number>();
          for (const e of entries) {
            const key = (e.target as HTMLElement).dataset.key;
            const h = e.borderBoxSize?.[0]?.blockSize ?? e.contentRect.height;
            // A hidden list measures 0: keep what was measured while shown.
            if (key && h > 0) changes.set(key, h);
          }
          if (changes.size > 0) setMeasures((m) => measureWith(m, changes));
        }),
  );
  useEffect(() => () => rows?.disconnect(), [rows]);

  const observe = useCallback(
    (el: Element | null) => {
      if (!el || !rows) return;
      rows.observe(el);
      return () => rows.unobserve(el);
    },
    [rows],
  );

  // Forget the heights of rows that left the list.
  useEffect(() => {
    if (measures.heights.size <= keys.length + 256) return;
    const live = new Set(keys);
    const gone = new Map<string, number>();
    for (const k of measures.heights.keys()) if (!live.has(k)) gone.set(k, 0);
    setMeasures((m) => measureWith(m, gone));
  }, [keys, measures]);

  const readView = useCallback(() => {
    const el = scroller.current;
    if (!el || el.clientHeight === 0) return;
    const top = el.scrollTop - (list.current?.offsetTop ?? 0);
    setView((v) => (v.top === top && v.height === el.clientHeight ? v : { top, height: el.clientHeight }));
  }, []);

  const toEnd = useCallback(() => {
    const el = scroller.current;
    if (!el || el.clientHeight === 0) return;
    el.scrollTop = el.scrollHeight;
  }, []);

  // The scroller's own size and the header and footer (notices, the
  // permission card) change what is visible and where the end is.
  useEffect(() => {
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => {
      if (pinned.current) toEnd();
      readView();
    });
    for (const el of [scroller.current, head.current, foot.current]) if (el) ro.observe(el);
    return () => ro.disconnect();
  }, [readView, toEnd]);

  // A new session record, and showing the list again, go to the end.
  useLayoutEffect(() => {
    pinned.current = true;
  }, [endToken, visible]);

  // After every commit: while pinned, the end of what was just laid out.
  useLayoutEffect(() => {
    if (!visible) return;
    if (pinned.current) toEnd();
    readView();
  });

  const onScroll = () => {
    const el = scroller.current;
    if (!el || el.clientHeight === 0) return;
    pinned.current = el.scrollHeight - el.scrollTop - el.clientHeight <= END_SLACK;
    readView();
  };

  const total = offsets[keys.length];
  const height = view.height || FALLBACK_VIEWPORT;
  const top = pinned.current ? Math.max(0, total - height) : view.top;
  const [start, end] = visibleRange(offsets, top, top + height, OVERSCAN);
  const shown = items.slice(start, end);

  return (
    <div className={className} ref={scroller} onScroll={onScroll} data-testid={testId}>
      <div className="vhead" ref={head}>
        {header}
      </div>
      <div className="vlist" ref={list} style={{ paddingTop: offsets[start], paddingBottom: Math.max(0, total - offsets[end]) }}>
        {shown.map((item, i) => (
          <Row key={keys[start + i]} item={item} rowKey={keys[start + i]} render={render} observe={observe} />
        ))}
      </div>
      <div className="vfoot" ref={foot}>
        {footer}
      </div>
    </div>
  );
}
