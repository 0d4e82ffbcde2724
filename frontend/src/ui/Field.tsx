// A form field: a visible label tied to its control, a hint, and an error
// shown in place beneath it (and announced). The control comes from the
// render function, which gets the id and the ARIA links to spread on it.
import { useId, type ReactNode, type InputHTMLAttributes, type SelectHTMLAttributes, type TextareaHTMLAttributes, forwardRef } from "react";
import { cx } from "./cx";

export interface ControlProps {
  id: string;
  "aria-describedby"?: string;
  "aria-invalid"?: boolean;
}

interface FieldProps {
  label: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
  className?: string;
  // The label beside the control instead of above it (check boxes).
  inline?: boolean;
  children: (control: ControlProps) => ReactNode;
  testId?: string;
  errorTestId?: string;
}

export function Field({ label, hint, error, className, inline, children, testId, errorTestId }: FieldProps) {
  const id = useId();
  const hintId = hint ? `${id}-hint` : "";
  const errorId = error ? `${id}-error` : "";
  const described = [hintId, errorId].filter(Boolean).join(" ") || undefined;
  return (
    <div className={cx("ui-field", inline && "ui-field-inline", className)} data-testid={testId}>
      {!inline && (
        <label className="ui-label" htmlFor={id}>
          {label}
        </label>
      )}
      {inline ? (
        <div className="ui-field-inline-row">
          {children({ id, "aria-describedby": described, "aria-invalid": error ? true : undefined })}
          <label className="ui-label" htmlFor={id}>
            {label}
          </label>
        </div>
      ) : (
        children({ id, "aria-describedby": described, "aria-invalid": error ? true : undefined })
      )}
      {hint && (
        <p className="ui-hint" id={hintId}>
          {hint}
        </p>
      )}
      {error ? (
        <ErrorText id={errorId} testId={errorTestId}>
          {error}
        </ErrorText>
      ) : null}
    </div>
  );
}

// An error line in place, announced when it appears.
export function ErrorText({ id, children, testId }: { id?: string; children: ReactNode; testId?: string }) {
  return (
    <p className="ui-error-text" id={id} role="alert" data-testid={testId}>
      {children}
    </p>
  );
}

export const Input = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(function Input({ className, ...rest }, ref) {
  return <input ref={ref} className={cx("ui-input", className)} {...rest} />;
});

export const TextArea = forwardRef<HTMLTextAreaElement, TextareaHTMLAttributes<HTMLTextAreaElement>>(function TextArea(
  { className, ...rest },
  ref,
) {
  return <textarea ref={ref} className={cx("ui-input", "ui-textarea", className)} {...rest} />;
});

export const Select = forwardRef<HTMLSelectElement, SelectHTMLAttributes<HTMLSelectElement>>(function Select({ className, ...rest }, ref) {
  return <select ref={ref} className={cx("ui-input", "ui-select", className)} {...rest} />;
});

// An on/off switch with its label and explanation (a check box underneath).
export function SwitchField({
  label,
  hint,
  checked,
  onChange,
  testId,
  disabled,
}: {
  label: ReactNode;
  hint?: ReactNode;
  checked: boolean;
  onChange: (checked: boolean) => void;
  testId?: string;
  disabled?: boolean;
}) {
  const id = useId();
  return (
    <div className="ui-switch-field">
      <label className="ui-switch-text" htmlFor={id}>
        <span className="ui-switch-label">{label}</span>
        {hint && <span className="ui-hint">{hint}</span>}
      </label>
      <input
        id={id}
        type="checkbox"
        role="switch"
        className="ui-switch"
        data-testid={testId}
        checked={checked}
        disabled={disabled}
        onChange={(e) => onChange(e.target.checked)}
      />
    </div>
  );
}
