// A small switch between a few choices (role "radiogroup"): the runtime, a
// mode, an install target. Arrow keys move the choice.
import type { KeyboardEvent, ReactNode } from "react";
import { cx } from "./cx";

export interface SegmentedChoice<V extends string> {
  value: V;
  label: ReactNode;
  testId?: string;
  disabled?: boolean;
}

export function Segmented<V extends string>({
  value,
  choices,
  onChange,
  label,
  className,
  size = "md",
}: {
  value: V;
  choices: ReadonlyArray<SegmentedChoice<V>>;
  onChange: (value: V) => void;
  label: string;
  className?: string;
  size?: "sm" | "md";
}) {
  const enabled = choices.filter((c) => !c.disabled);
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const step = e.key === "ArrowRight" || e.key === "ArrowDown" ? 1 : e.key === "ArrowLeft" || e.key === "ArrowUp" ? -1 : 0;
    if (!step || enabled.length === 0) return;
    e.preventDefault();
    const at = enabled.findIndex((c) => c.value === value);
    const next = enabled[(at + step + enabled.length) % enabled.length];
    onChange(next.value);
    const el = e.currentTarget.querySelector<HTMLButtonElement>(`[data-value="${CSS.escape(next.value)}"]`);
    el?.focus();
  };
  return (
    <div role="radiogroup" aria-label={label} className={cx("ui-seg", size === "sm" && "ui-seg-sm", className)} onKeyDown={onKeyDown}>
      {choices.map((c) => (
        <button
          key={c.value}
          type="button"
          role="radio"
          aria-checked={c.value === value}
          tabIndex={c.value === value ? 0 : -1}
          className="ui-seg-btn"
          data-value={c.value}
          data-testid={c.testId}
          disabled={c.disabled}
          onClick={() => onChange(c.value)}
        >
          {c.label}
        </button>
      ))}
    </div>
  );
}
