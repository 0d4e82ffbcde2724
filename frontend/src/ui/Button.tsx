// The page's one button. Variants: primary (the view's main action),
// secondary (the default), danger (removes or rewrites something), quiet (a
// borderless toolbar action) and link (reads as a link). A busy button is
// disabled, keeps its width and shows a spinner beside its label.
import { forwardRef, type ButtonHTMLAttributes, type ReactNode } from "react";
import { cx } from "./cx";
import { Tooltip } from "./Tooltip";

export type ButtonVariant = "primary" | "secondary" | "danger" | "quiet" | "link";
export type ButtonSize = "sm" | "md";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  busy?: boolean;
  icon?: ReactNode;
  testId?: string;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "secondary", size = "md", busy = false, icon, testId, className, disabled, children, type, ...rest },
  ref,
) {
  return (
    <button
      ref={ref}
      type={type ?? "button"}
      className={cx("ui-btn", `ui-btn-${variant}`, size === "sm" && "ui-btn-sm", busy && "ui-btn-busy", className)}
      disabled={disabled || busy}
      aria-busy={busy || undefined}
      data-testid={testId}
      {...rest}
    >
      {busy ? <span className="ui-spinner" aria-hidden="true" /> : icon}
      {children !== undefined && children !== null && children !== false && <span className="ui-btn-label">{children}</span>}
    </button>
  );
});

// A button that shows only an icon: its name is given by `label`, read by
// screen readers and shown as a tooltip on hover and keyboard focus.
export const IconButton = forwardRef<HTMLButtonElement, Omit<ButtonProps, "children"> & { label: string; tooltip?: boolean; children?: ReactNode }>(
  function IconButton({ label, className, variant = "quiet", size = "sm", tooltip = true, children, ...rest }, ref) {
    const button = (
      <Button ref={ref} variant={variant} size={size} className={cx("ui-icon-btn", className)} aria-label={label} icon={children} {...rest} />
    );
    return tooltip ? <Tooltip content={label}>{button}</Tooltip> : button;
  },
);
