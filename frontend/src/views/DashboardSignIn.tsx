// The two-step e-mail code sign-in dialog. The e-mail field has the focus
// when it opens, the code field once it shows; Enter submits each step, and
// what goes wrong shows beside the field it concerns. The address, the
// session id and the code go only to the two sign-in calls; nothing of them
// or of the result (which carries the account's tokens) is written to the
// console.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { api } from "../api";
import { useI18n } from "../i18n/I18n";
import { errorText, useToast } from "../toast";
import { Button, ButtonGroup, Dialog, Field, Input } from "../ui";
import {
  checkEmail,
  isServerUnreachable,
  loginError,
  loginSucceeded,
  serverReasonText,
  sessionIdOf,
  type ServerConnection,
} from "./dashboardLogic";

interface Props {
  open: boolean;
  connection: ServerConnection | null;
  onClose: () => void;
  // Runs after a successful sign-in with the result (for its pop-up).
  onSignedIn: (result: unknown) => void;
}

export function SignInDialog({ open, connection, onClose, onSignedIn }: Props) {
  const { t, tb } = useI18n();
  const notify = useToast();
  const [step, setStep] = useState<"email" | "code">("email");
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [sessionId, setSessionId] = useState("");
  const [busy, setBusy] = useState(false);
  const [emailError, setEmailError] = useState("");
  const [codeError, setCodeError] = useState("");
  const emailRef = useRef<HTMLInputElement>(null);
  const codeRef = useRef<HTMLInputElement>(null);

  // The fields are empty whenever the dialog opens.
  useEffect(() => {
    if (!open) return;
    setEmail("");
    setCode("");
    setSessionId("");
    setStep("email");
    setEmailError("");
    setCodeError("");
  }, [open]);

  // The code field takes the focus when its step shows.
  useEffect(() => {
    if (open && step === "code") codeRef.current?.focus();
    if (open && step === "email") emailRef.current?.focus();
  }, [open, step]);

  const unreachableText = () => {
    const detail = serverReasonText(connection?.reason, connection?.httpStatus);
    const serverURL = connection?.serverURL ?? "";
    return detail
      ? t("dashboard.unreachable", { serverURL, detail: t(detail.key, detail.params) })
      : t("dashboard.unreachableNoDetail", { serverURL });
  };

  const close = () => {
    setEmail("");
    setCode("");
    setSessionId("");
    setStep("email");
    setEmailError("");
    setCodeError("");
    onClose();
  };

  const send = async (e?: FormEvent) => {
    e?.preventDefault();
    if (busy) return;
    const check = checkEmail(email);
    if (check === "empty") return setEmailError(t("dashboard.enterEmail"));
    if (check === "invalid") return setEmailError(t("dashboard.invalidEmail"));
    setEmailError("");
    setBusy(true);
    try {
      const reply = await api.initiateEmailCodeAuth(email.trim());
      setSessionId(sessionIdOf(reply));
      setCode("");
      setCodeError("");
      setStep("code");
    } catch (err) {
      const message = errorText(err);
      setEmailError(`${t("dashboard.sendCodeFailed")}: ${isServerUnreachable(message) ? unreachableText() : tb(message)}`);
    } finally {
      setBusy(false);
    }
  };

  const login = async (e?: FormEvent) => {
    e?.preventDefault();
    if (busy) return;
    if (code.trim() === "") return setCodeError(t("dashboard.enterCode"));
    setCodeError("");
    setBusy(true);
    try {
      const result = await api.completeEmailCodeAuth(sessionId, code.trim());
      if (loginSucceeded(result)) {
        notify("success", t("dashboard.loginSuccess"));
        close();
        onSignedIn(result);
      } else {
        setCodeError(`${t("dashboard.loginFailed")}: ${tb(loginError(result)) || t("dashboard.unknownError")}`);
        codeRef.current?.select();
      }
    } catch (err) {
      setCodeError(`${t("dashboard.loginFailed")}: ${tb(errorText(err)) || t("dashboard.unknownError")}`);
    } finally {
      setBusy(false);
    }
  };

  const formId = `signin-${step}`;
  return (
    <Dialog
      open={open}
      onClose={close}
      size="sm"
      testId="signin-dialog"
      data={{ "data-step": step }}
      title={step === "email" ? t("dashboard.emailLoginTitle") : t("dashboard.enterCodeTitle")}
      initialFocus={emailRef}
      footer={
        step === "email" ? (
          <ButtonGroup align="end">
            <Button data-testid="signin-cancel" onClick={close}>
              {t("common.cancel")}
            </Button>
            <Button type="submit" form={formId} variant="primary" data-testid="signin-send" busy={busy}>
              {t("dashboard.sendCode")}
            </Button>
          </ButtonGroup>
        ) : (
          <ButtonGroup align="between">
            <Button
              variant="quiet"
              data-testid="signin-resend"
              disabled={busy}
              onClick={() => {
                setCode("");
                setCodeError("");
                setStep("email");
              }}
            >
              {t("dashboard.resend")}
            </Button>
            <ButtonGroup>
              <Button data-testid="signin-cancel" onClick={close}>
                {t("common.cancel")}
              </Button>
              <Button type="submit" form={formId} variant="primary" data-testid="signin-login" busy={busy}>
                {t("dashboard.login")}
              </Button>
            </ButtonGroup>
          </ButtonGroup>
        )
      }
    >
      {step === "email" ? (
        <form id={formId} className="form-stack" onSubmit={(e) => void send(e)} noValidate>
          <Field label={t("dashboard.emailLabel")} error={emailError} errorTestId="signin-email-error">
            {(p) => (
              <Input
                {...p}
                ref={emailRef}
                data-testid="signin-email"
                type="email"
                autoComplete="off"
                placeholder={t("dashboard.emailPlaceholder")}
                value={email}
                onChange={(e) => {
                  setEmail(e.target.value);
                  setEmailError("");
                }}
              />
            )}
          </Field>
        </form>
      ) : (
        <form id={formId} className="form-stack" onSubmit={(e) => void login(e)} noValidate>
          <p>
            {t("dashboard.codeSentTo")} <span className="strong">{email.trim()}</span>
          </p>
          <Field label={t("dashboard.codeLabel")} hint={t("dashboard.checkEmail")} error={codeError} errorTestId="signin-code-error">
            {(p) => (
              <Input
                {...p}
                ref={codeRef}
                data-testid="signin-code"
                inputMode="numeric"
                autoComplete="one-time-code"
                placeholder={t("dashboard.codePlaceholder")}
                value={code}
                onChange={(e) => {
                  setCode(e.target.value);
                  setCodeError("");
                }}
              />
            )}
          </Field>
        </form>
      )}
    </Dialog>
  );
}
