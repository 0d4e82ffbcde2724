// Tabs on Radix's tab primitives (roving focus, arrow keys, the tab roles):
// a list of triggers with a visible selected state and the panels they
// control. `Tabs` takes the choices and draws the list; each `TabPanel`
// holds the content of one value (rendered only while selected, unless
// `keepMounted`, which keeps it in the document and hides it).
import * as RadixTabs from "@radix-ui/react-tabs";
import { useRef, type ReactNode } from "react";
import { cx } from "./cx";

export interface TabItem<V extends string> {
  value: V;
  label: ReactNode;
  testId?: string;
  disabled?: boolean;
}

interface TabsProps<V extends string> {
  value: V;
  onValueChange: (value: V) => void;
  items: ReadonlyArray<TabItem<V>>;
  label: string;
  // "line" underlines the selected tab (a view's sections); "pill" draws a
  // small segmented switch (a card's choice).
  look?: "line" | "pill";
  className?: string;
  listClassName?: string;
  // Drawn before and after the triggers, inside the same row.
  leading?: ReactNode;
  trailing?: ReactNode;
  rowClassName?: string;
  children?: ReactNode;
}

export function Tabs<V extends string>({
  value,
  onValueChange,
  items,
  label,
  look = "line",
  className,
  listClassName,
  leading,
  trailing,
  rowClassName,
  children,
}: TabsProps<V>) {
  // Radix reports a click twice (mouse down, then the focus it brings)
  // before the new value renders: the second report is dropped.
  const shown = useRef(value);
  shown.current = value;
  const change = (v: string) => {
    if (v === shown.current) return;
    shown.current = v as V;
    onValueChange(v as V);
  };
  return (
    <RadixTabs.Root className={cx("ui-tabs", className)} value={value} onValueChange={change}>
      <div className={cx("ui-tabs-row", rowClassName)}>
        {leading}
        <RadixTabs.List className={cx("ui-tab-list", `ui-tab-list-${look}`, listClassName)} aria-label={label}>
          {items.map((item) => (
            <RadixTabs.Trigger key={item.value} value={item.value} className="ui-tab" data-testid={item.testId} disabled={item.disabled}>
              {item.label}
            </RadixTabs.Trigger>
          ))}
        </RadixTabs.List>
        {trailing}
      </div>
      {children}
    </RadixTabs.Root>
  );
}

export function TabPanel({
  value,
  keepMounted = false,
  className,
  children,
  ...rest
}: {
  value: string;
  keepMounted?: boolean;
  className?: string;
  children?: ReactNode;
  "data-testid"?: string;
}) {
  return (
    <RadixTabs.Content value={value} forceMount={keepMounted ? true : undefined} className={cx("ui-tab-panel", className)} {...rest}>
      {children}
    </RadixTabs.Content>
  );
}
