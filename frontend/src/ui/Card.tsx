// A panel of related content: an optional title row (title, description,
// actions at the right), the body, and an error shown in place at its foot.
import { forwardRef, type HTMLAttributes, type ReactNode } from "react";
import { cx } from "./cx";
import { ErrorText } from "./Field";

export interface CardProps extends Omit<HTMLAttributes<HTMLDivElement>, "title"> {
  title?: ReactNode;
  description?: ReactNode;
  actions?: ReactNode;
  error?: ReactNode;
  // "section" is a card's sub-part: no frame of its own.
  tone?: "default" | "subtle" | "notice" | "danger";
  as?: "div" | "section";
}

export const Card = forwardRef<HTMLDivElement, CardProps>(function Card(
  { title, description, actions, error, tone = "default", className, children, as = "div", ...rest },
  ref,
) {
  const Tag = as;
  return (
    <Tag ref={ref} className={cx("ui-card", tone !== "default" && `ui-card-${tone}`, className)} {...rest}>
      {(title || description || actions) && (
        <div className="ui-card-head">
          <div className="ui-card-titles">
            {title && <h2 className="ui-card-title">{title}</h2>}
            {description && <p className="ui-card-desc">{description}</p>}
          </div>
          {actions && <div className="ui-card-actions">{actions}</div>}
        </div>
      )}
      {children}
      {error ? <ErrorText>{error}</ErrorText> : null}
    </Tag>
  );
});
