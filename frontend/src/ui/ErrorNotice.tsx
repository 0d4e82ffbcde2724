// A failure shown where it happened (a dialog, a card, a row): one sentence
// of what happened and what to do, and the error as it came behind
// "Details" with a button that copies it. An optional context names the
// action ("Failed to install"); Retry and a close button when given.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { api } from "../api";
import { useI18n } from "../i18n/I18n";
import { errorSentence, presentError, type PresentedError } from "../ui-logic/errorPresenter";
import { Button, IconButton } from "./Button";
import { cx } from "./cx";

const COPIED_MS = 1600;

function isPresented(v: unknown): v is PresentedError {
  return Boolean(v && typeof v === "object" && "kind" in v && "key" in v && "raw" in v);
}

// The sentence of a failure in the page's language, for a toast or a line:
// the same words an ErrorNotice shows.
export function useErrorSentence(): (error: unknown, context?: string) => string {
  const { t, tb } = useI18n();
  return useCallback(
    (error: unknown, context?: string) => {
      const p = isPresented(error) ? error : presentError(error);
      const sentence = errorSentence(p, t, tb);
      return context ? `${context}: ${sentence}` : sentence;
    },
    [t, tb],
  );
}

export interface ErrorNoticeProps {
  // The failure: a rejection, an error text, or an already presented one.
  error: unknown;
  // The failed action, said before the sentence.
  context?: ReactNode;
  testId?: string;
  onRetry?: () => void;
  retryBusy?: boolean;
  onDismiss?: () => void;
  // How the details are copied (the shell's clipboard when not given).
  copy?: (text: string) => Promise<unknown>;
  // The copy button's label and test id (default "Copy details", <testId>-copy).
  copyLabel?: ReactNode;
  copyTestId?: string;
  className?: string;
  // Content shown after the sentence (what to do next, a button).
  children?: ReactNode;
  // Data attributes for the notice's element.
  data?: Record<`data-${string}`, string | undefined>;
}

export function ErrorNotice({ error, context, testId, onRetry, retryBusy, onDismiss, copy, copyLabel, copyTestId, className, children, data }: ErrorNoticeProps) {
  const { t, tb } = useI18n();
  const p = isPresented(error) ? error : presentError(error);
  const sentence = errorSentence(p, t, tb);
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const copyDetails = () => {
    const run = copy ?? ((text: string) => api.window.setClipboard(text));
    run(p.raw).then(
      () => {
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      (e: unknown) => console.error("copying the error failed:", e),
    );
  };
  const part = (name: string) => (testId ? `${testId}-${name}` : undefined);
  return (
    <div className={cx("ui-error-notice", className)} role="alert" data-testid={testId} data-kind={p.kind} {...data}>
      <div className="ui-error-notice-line">
        <p className="ui-error-sentence" data-testid={part("sentence")}>
          {context ? <>{context}: </> : null}
          {sentence}
        </p>
        {onDismiss && (
          <IconButton label={t("common.close")} tooltip={false} className="ui-error-dismiss" data-testid={part("dismiss")} onClick={onDismiss}>
            <svg viewBox="0 0 24 24" width="14" height="14" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round">
              <path d="M6 6l12 12M18 6L6 18" />
            </svg>
          </IconButton>
        )}
      </div>
      {children}
      {(p.raw || onRetry) && (
        <div className="ui-error-notice-actions">
          {p.raw && (
            <details className="ui-error-details" data-testid={part("details")}>
              <summary>{t("common.errors.details")}</summary>
              {/* A long error scrolls: it takes the focus so that keys scroll it. */}
              <pre className="ui-error-raw" data-testid={part("raw")} tabIndex={0}>
                {tb(p.raw)}
              </pre>
            </details>
          )}
          {onRetry && (
            <Button size="sm" data-testid={part("retry")} busy={retryBusy} onClick={onRetry}>
              {t("common.errors.retry")}
            </Button>
          )}
          {p.raw && (
            <Button size="sm" variant="quiet" data-testid={copyTestId ?? part("copy")} onClick={copyDetails}>
              {copied ? t("common.errors.copied") : (copyLabel ?? t("common.errors.copyDetails"))}
            </Button>
          )}
        </div>
      )}
    </div>
  );
}
