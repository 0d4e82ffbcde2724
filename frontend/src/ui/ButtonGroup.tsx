// A row of buttons with even spacing that wraps when the space runs out;
// `align` puts them at the start, at the end, or spreads them.
import type { HTMLAttributes } from "react";
import { cx } from "./cx";

export function ButtonGroup({
  align = "start",
  className,
  ...rest
}: HTMLAttributes<HTMLDivElement> & { align?: "start" | "end" | "between" }) {
  return <div className={cx("ui-btn-group", `ui-btn-group-${align}`, className)} {...rest} />;
}
