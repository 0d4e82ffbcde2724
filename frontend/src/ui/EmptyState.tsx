// What a list or pane shows while it has nothing: a title, a hint and an
// optional action.
import type { ReactNode } from "react";
import { cx } from "./cx";

export function EmptyState({
  title,
  hint,
  action,
  className,
  testId,
}: {
  title: ReactNode;
  hint?: ReactNode;
  action?: ReactNode;
  className?: string;
  testId?: string;
}) {
  return (
    <div className={cx("ui-empty", className)} data-testid={testId}>
      <p className="ui-empty-title">{title}</p>
      {hint && <p className="ui-empty-hint">{hint}</p>}
      {action && <div className="ui-empty-action">{action}</div>}
    </div>
  );
}
