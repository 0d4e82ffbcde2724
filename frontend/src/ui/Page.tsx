// A view of the page: its title and subtitle, actions at the right of the
// title, and its content in a column that stays readable on wide windows.
import type { ReactNode } from "react";
import { cx } from "./cx";

export function Page({
  view,
  title,
  subtitle,
  actions,
  children,
  className,
  wide = false,
}: {
  view: string;
  title: ReactNode;
  subtitle?: ReactNode;
  actions?: ReactNode;
  children?: ReactNode;
  className?: string;
  // Uses the whole width (lists with a details pane beside them).
  wide?: boolean;
}) {
  return (
    <section className={cx("view", className)} data-view={view}>
      <div className={cx("view-column", wide && "view-column-wide")}>
        <header className="view-head">
          <div className="view-titles">
            <h1>{title}</h1>
            {subtitle && <p className="view-subtitle">{subtitle}</p>}
          </div>
          {actions && <div className="view-actions">{actions}</div>}
        </header>
        {children}
      </div>
    </section>
  );
}
