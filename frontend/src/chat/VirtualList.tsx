// A windowed, vertically scrolling list: only the rows near the visible part
// are in the document; the rest is held by padding of the estimated height.
// Row heights are measured with a ResizeObserver as rows render (rows may
// have any height). While pinned to the end (after `endToken` changes, and
// until the user scrolls away from the end) every change of the content
// scrolls to the end again once its layout is known.
import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { RowLayout } from "./windowing";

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

export function VirtualList<T>({ items, keyOf, render, header, footer, endToken, visible, className, testId }: VirtualListProps<T>) {
  const scroller = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const head = useRef<HTMLDivElement>(null);
  const foot = useRef<HTMLDivElement>(null);
  const pinned = useRef(true);
  // Row positions and measured heights, kept between renders; a new
  // measurement counts up `measured` to render again.
  const [layout] = useState(() => new RowLayout<T>());
  const [, setMeasured] = useState(0);
  const [view, setView] = useState({ top: 0, height: 0 });

  layout.sync(items, keyOf);

  // One observer measures every row in the document.
  const [rows] = useState(() =>
    typeof ResizeObserver === "undefined"
      ? null
      : new ResizeObserver((entries) => {
          let changed = false;
          for (const e of entries) {
            const key = (e.target as HTMLElement).dataset.key;
            const h = e.borderBoxSize?.[0]?.blockSize ?? e.contentRect.height;
            // A hidden list measures 0: keep what was measured while shown.
            if (key && h > 0 && layout.setHeight(key, h)) changed = true;
          }
          if (changed) setMeasured((n) => n + 1);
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

  const estimate = layout.estimate(DEFAULT_ESTIMATE);
  const total = layout.offset(layout.length, estimate);
  const height = view.height || FALLBACK_VIEWPORT;
  const top = pinned.current ? Math.max(0, total - height) : view.top;
  const [start, end] = layout.visibleRange(top, top + height, OVERSCAN, estimate);
  const shown: ReactNode[] = [];
  for (let i = start; i < end; i++) {
    const key = layout.key(i);
    shown.push(<Row key={key} item={items[i]} rowKey={key} render={render} observe={observe} />);
  }

  return (
    <div className={className} ref={scroller} onScroll={onScroll} data-testid={testId}>
      <div className="vhead" ref={head}>
        {header}
      </div>
      <div className="vlist" ref={list} style={{ paddingTop: layout.offset(start, estimate), paddingBottom: Math.max(0, total - layout.offset(end, estimate)) }}>
        {shown}
      </div>
      <div className="vfoot" ref={foot}>
        {footer}
      </div>
    </div>
  );
}
