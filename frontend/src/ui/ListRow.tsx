// One row of a list: a title with meta beneath and actions at the right.
// With `onSelect` the title and meta form one button that selects the row
// (the actions stay separate buttons, never nested in it). A selected row
// carries data-selected="true".
import { Children, Fragment, isValidElement, type HTMLAttributes, type ReactElement, type ReactNode } from "react";
import { cx } from "./cx";

// The badges one by one (fragments opened), so that a space can stand
// between them: the row's text and its accessible name then read
// "pdf Shared Installed", not "pdfSharedInstalled".
function spaced(nodes: ReactNode): ReactNode[] {
  const out: ReactNode[] = [];
  const walk = (n: ReactNode) => {
    Children.forEach(n, (c) => {
      if (c === null || c === undefined || c === false || c === true || c === "") return;
      if (isValidElement(c) && c.type === Fragment) walk((c as ReactElement<{ children?: ReactNode }>).props.children);
      else out.push(c);
    });
  };
  walk(nodes);
  return out.flatMap((c, i) => [" ", <Fragment key={i}>{c}</Fragment>]);
}

export interface ListRowProps extends Omit<HTMLAttributes<HTMLDivElement>, "title" | "onSelect"> {
  title: ReactNode;
  meta?: ReactNode;
  badges?: ReactNode;
  actions?: ReactNode;
  // Shown beneath the row while it is selected.
  details?: ReactNode;
  selected?: boolean;
  onSelect?: () => void;
  selectLabel?: string;
}

export function ListRow({ title, meta, badges, actions, details, selected, onSelect, selectLabel, className, ...rest }: ListRowProps) {
  const main = (
    <>
      <span className="ui-row-title">
        <span className="ui-row-title-text">{title}</span>
        {spaced(badges)}
      </span>
      {meta && (
        <>
          {" "}
          <span className="ui-row-meta">{meta}</span>
        </>
      )}
    </>
  );
  return (
    <div className={cx("ui-row", selected && "ui-row-selected", className)} data-selected={selected ? "true" : undefined} {...rest}>
      <div className="ui-row-line">
        {onSelect ? (
          <button type="button" className="ui-row-main" aria-pressed={selected} aria-label={selectLabel} onClick={onSelect}>
            {main}
          </button>
        ) : (
          <div className="ui-row-main">{main}</div>
        )}
        {actions && <div className="ui-row-actions">{actions}</div>}
      </div>
      {details && <div className="ui-row-details">{details}</div>}
    </div>
  );
}

export function List({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div className={cx("ui-list", className)} {...rest} />;
}
