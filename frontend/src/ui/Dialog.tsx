// A modal dialog on Radix's dialog primitives: an overlay, focus moved in on
// open (to `initialFocus` when given) and back where it was on close, Tab
// kept inside, Escape and the close button close it, role "dialog" labelled
// by its title. A click on the overlay does not close it, so that typed
// input is never lost by a stray click. An error shows in place above the
// footer.
import * as RadixDialog from "@radix-ui/react-dialog";
import { useLayoutEffect, useRef, type ReactNode, type RefObject } from "react";
import { useI18n } from "../i18n/I18n";
import { IconButton } from "./Button";
import { cx } from "./cx";
import { ErrorText } from "./Field";

const FOCUSABLE = ':is(input, textarea, select, button, [href], [tabindex]):not([disabled]):not([tabindex="-1"])';

export interface DialogProps {
  open: boolean;
  onClose: () => void;
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  error?: ReactNode;
  size?: "sm" | "md" | "lg";
  initialFocus?: RefObject<HTMLElement | null>;
  className?: string;
  testId?: string;
  // The close button's test id (default: the dialog's followed by "-close").
  closeTestId?: string;
  // Data attributes for the dialog element (data-step and the like).
  data?: Record<`data-${string}`, string | undefined>;
  // False hides the close button (a dialog that must be answered).
  closable?: boolean;
  // Above the title (a small line that says what the dialog is about).
  eyebrow?: ReactNode;
  // Sees Escape first; preventDefault keeps the dialog open (a list of
  // suggestions inside closes instead).
  onEscapeKeyDown?: (e: KeyboardEvent) => void;
}

export function Dialog({
  open,
  onClose,
  title,
  description,
  children,
  footer,
  error,
  size = "md",
  initialFocus,
  className,
  testId,
  closeTestId,
  data,
  closable = true,
  eyebrow,
  onEscapeKeyDown,
}: DialogProps) {
  const { t } = useI18n();
  // The control that had the focus when the dialog opened: it gets it back
  // on close (Radix returns it only to its own trigger element). A layout
  // effect runs before the dialog's focus moves in.
  const opener = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    if (open) opener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  }, [open]);
  return (
    <RadixDialog.Root open={open} onOpenChange={(next) => !next && onClose()}>
      <RadixDialog.Portal>
        <RadixDialog.Overlay className="ui-overlay" />
        <RadixDialog.Content
          className={cx("ui-dialog", `ui-dialog-${size}`, className)}
          data-testid={testId}
          {...data}
          {...(description ? {} : { "aria-describedby": undefined })}
          onOpenAutoFocus={(e) => {
            // The given control, else the first control of the body, else
            // of the footer: never the close button, whose tooltip would
            // open at once.
            e.preventDefault();
            const content = e.currentTarget as HTMLElement | null;
            const first = (sel: string) => content?.querySelector<HTMLElement>(`${sel} ${FOCUSABLE}`) ?? null;
            const target = initialFocus?.current ?? first(".ui-dialog-body") ?? first(".ui-dialog-foot") ?? content;
            target?.focus();
          }}
          onCloseAutoFocus={(e) => {
            const back = opener.current;
            opener.current = null;
            if (back?.isConnected && back !== document.body) {
              e.preventDefault();
              back.focus();
            }
          }}
          onPointerDownOutside={(e) => e.preventDefault()}
          onInteractOutside={(e) => e.preventDefault()}
          onEscapeKeyDown={(e) => {
            onEscapeKeyDown?.(e);
            if (!closable) e.preventDefault();
          }}
        >
          <div className="ui-dialog-head">
            <div className="ui-dialog-titles">
              {eyebrow && <div className="ui-dialog-eyebrow">{eyebrow}</div>}
              <RadixDialog.Title className="ui-dialog-title">{title}</RadixDialog.Title>
            </div>
            {closable && (
              <RadixDialog.Close asChild>
                <IconButton label={t("common.close")} tooltip={false} data-testid={closeTestId ?? (testId ? `${testId}-close` : undefined)} className="ui-dialog-close">
                  <svg viewBox="0 0 24 24" width="16" height="16" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round">
                    <path d="M6 6l12 12M18 6L6 18" />
                  </svg>
                </IconButton>
              </RadixDialog.Close>
            )}
          </div>
          {description && <RadixDialog.Description className="ui-dialog-desc">{description}</RadixDialog.Description>}
          <div className="ui-dialog-body">{children}</div>
          {error ? <ErrorText testId={testId ? `${testId}-error` : undefined}>{error}</ErrorText> : null}
          {footer && <div className="ui-dialog-foot">{footer}</div>}
        </RadixDialog.Content>
      </RadixDialog.Portal>
    </RadixDialog.Root>
  );
}
