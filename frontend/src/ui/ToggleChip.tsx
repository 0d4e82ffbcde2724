// A small on/off choice among many (aria-pressed): a field of the status
// line, a filter. Reads as chosen by its fill and a check mark, not by
// colour alone.
import { forwardRef, type ButtonHTMLAttributes } from "react";
import { cx } from "./cx";

export const ToggleChip = forwardRef<HTMLButtonElement, ButtonHTMLAttributes<HTMLButtonElement> & { pressed: boolean }>(function ToggleChip(
  { pressed, className, children, type, ...rest },
  ref,
) {
  return (
    <button ref={ref} type={type ?? "button"} aria-pressed={pressed} className={cx("ui-chip", pressed && "ui-chip-on", className)} {...rest}>
      {pressed && (
        <svg className="ui-chip-check" viewBox="0 0 24 24" width="12" height="12" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="3" strokeLinecap="round" strokeLinejoin="round">
          <path d="M5 12.5l4.5 4.5L19 7.5" />
        </svg>
      )}
      {children}
    </button>
  );
});
