// Notifications: a stack in the top-right corner, clear of the inputs and
// send buttons; each kind stays for its own time and can be closed earlier
// by hand.
import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from "react";
import { useI18n } from "./i18n/I18n";
import { IconButton } from "./ui";

export type ToastKind = "success" | "error" | "warning" | "info";

export const TOAST_DURATIONS: Record<ToastKind, number> = {
  success: 3000,
  error: 4000,
  warning: 3500,
  info: 3000,
};

interface Toast {
  id: number;
  kind: ToastKind;
  message: string;
}

type Notify = (kind: ToastKind, message: string) => void;

const ToastContext = createContext<Notify>(() => {});

export function ToastProvider({ children }: { children: ReactNode }) {
  const { t } = useI18n();
  const [toasts, setToasts] = useState<Toast[]>([]);
  const next = useRef(1);
  const timers = useRef(new Map<number, ReturnType<typeof setTimeout>>());

  const close = useCallback((id: number) => {
    const timer = timers.current.get(id);
    if (timer) clearTimeout(timer);
    timers.current.delete(id);
    setToasts((list) => list.filter((t) => t.id !== id));
  }, []);

  const notify = useCallback<Notify>(
    (kind, message) => {
      const id = next.current++;
      setToasts((list) => [...list, { id, kind, message }]);
      timers.current.set(
        id,
        setTimeout(() => close(id), TOAST_DURATIONS[kind]),
      );
    },
    [close],
  );

  const value = useMemo(() => notify, [notify]);
  return (
    <ToastContext.Provider value={value}>
      {children}
      <div className="toasts" aria-live="polite">
        {toasts.map((toast) => (
          <div key={toast.id} className={`toast toast-${toast.kind}`} role={toast.kind === "error" ? "alert" : "status"} data-kind={toast.kind}>
            <span className="toast-text">{toast.message}</span>
            <IconButton className="toast-close" label={t("common.close")} tooltip={false} onClick={() => close(toast.id)}>
              <svg viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round">
                <path d="M6 6l12 12M18 6L6 18" />
              </svg>
            </IconButton>
          </div>
        ))}
      </div>
    </ToastContext.Provider>
  );
}

export function useToast(): Notify {
  return useContext(ToastContext);
}

// The text of a failure, with a leading "Error: " removed.
export function errorText(e: unknown): string {
  const text = e instanceof Error ? e.message : String(e ?? "");
  return text.replace(/^Error:\s*/, "");
}
