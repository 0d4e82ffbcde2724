// A drop-down menu on Radix's menu primitives (arrow keys, type-ahead,
// Escape, a click outside closes it). `RadioMenu` offers one choice of
// several, the current one checked. The menu is not modal: a modal one
// marks the rest of the page aria-hidden while its controls stay
// focusable.
import * as Menu from "@radix-ui/react-dropdown-menu";
import type { ReactElement, ReactNode } from "react";

export interface RadioChoice {
  value: string;
  label: ReactNode;
  testId?: string;
  // The language of the label when it is not the page's (a language's own name).
  lang?: string;
}

export function RadioMenu({
  trigger,
  value,
  choices,
  onChoose,
  label,
  testId,
  side = "right",
}: {
  trigger: ReactElement;
  value: string;
  choices: RadioChoice[];
  onChoose: (value: string) => void;
  label: string;
  testId?: string;
  side?: "top" | "right" | "bottom" | "left";
}) {
  return (
    <Menu.Root modal={false}>
      <Menu.Trigger asChild>{trigger}</Menu.Trigger>
      <Menu.Portal>
        <Menu.Content className="ui-menu" side={side} align="end" sideOffset={6} collisionPadding={8} data-testid={testId} aria-label={label}>
          <Menu.RadioGroup value={value} onValueChange={onChoose}>
            {choices.map((c) => (
              <Menu.RadioItem key={c.value} value={c.value} className="ui-menu-item" data-testid={c.testId} lang={c.lang}>
                <Menu.ItemIndicator className="ui-menu-check">✓</Menu.ItemIndicator>
                {c.label}
              </Menu.RadioItem>
            ))}
          </Menu.RadioGroup>
        </Menu.Content>
      </Menu.Portal>
    </Menu.Root>
  );
}
