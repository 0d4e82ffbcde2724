// Notifications: a stack in the bottom-right corner; each kind stays for its
// own time and can be closed earlier by hand.
import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from "react";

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
        {toasts.map((t) => (
          <div key={t.id} className={`toast toast-${t.kind}`} role="status" data-kind={t.kind}>
            <span className="toast-text">{t.message}</span>
            <button className="toast-close" aria-label="×" onClick={() => close(t.id)}>
              ×
            </button>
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
