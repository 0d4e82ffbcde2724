// The two-step e-mail code sign-in dialog. The address, the session id and
// the code go only to the two sign-in calls; nothing of them or of the
// result (which carries the account's tokens) is written to the console.
import { useState } from "react";
import { api } from "../api";
import { useI18n } from "../i18n/I18n";
import { errorText, useToast } from "../toast";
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
  connection: ServerConnection | null;
  onClose: () => void;
  // Runs after a successful sign-in with the result (for its pop-up).
  onSignedIn: (result: unknown) => void;
}

export function SignInDialog({ connection, onClose, onSignedIn }: Props) {
  const { t } = useI18n();
  const notify = useToast();
  const [step, setStep] = useState<"email" | "code">("email");
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [sessionId, setSessionId] = useState("");
  const [busy, setBusy] = useState(false);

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
    onClose();
  };

  const send = async () => {
    const check = checkEmail(email);
    if (check === "empty") return notify("warning", t("dashboard.enterEmail"));
    if (check === "invalid") return notify("warning", t("dashboard.invalidEmail"));
    setBusy(true);
    try {
      const reply = await api.initiateEmailCodeAuth(email.trim());
      setSessionId(sessionIdOf(reply));
      setStep("code");
    } catch (e) {
      const message = errorText(e);
      notify("error", `${t("dashboard.sendCodeFailed")}: ${isServerUnreachable(message) ? unreachableText() : message}`);
    } finally {
      setBusy(false);
    }
  };

  const login = async () => {
    if (code.trim() === "") return notify("warning", t("dashboard.enterCode"));
    setBusy(true);
    try {
      const result = await api.completeEmailCodeAuth(sessionId, code.trim());
      if (loginSucceeded(result)) {
        notify("success", t("dashboard.loginSuccess"));
        close();
        onSignedIn(result);
      } else {
        notify("error", `${t("dashboard.loginFailed")}: ${loginError(result) || t("dashboard.unknownError")}`);
      }
    } catch (e) {
      notify("error", `${t("dashboard.loginFailed")}: ${errorText(e) || t("dashboard.unknownError")}`);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="dialog-backdrop">
      <div className="dialog" role="dialog" data-testid="signin-dialog" data-step={step}>
        {step === "email" ? (
          <>
            <div className="strong">{t("dashboard.emailLoginTitle")}</div>
            <input
              data-testid="signin-email"
              type="email"
              autoComplete="off"
              placeholder={t("dashboard.emailPlaceholder")}
              value={email}
              onChange={(e) => setEmail(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") void send();
              }}
            />
            <div className="row">
              <button className="btn" data-testid="signin-cancel" onClick={close}>
                {t("common.cancel")}
              </button>
              <button className="btn primary" data-testid="signin-send" disabled={busy} onClick={() => void send()}>
                {t("dashboard.sendCode")}
              </button>
            </div>
          </>
        ) : (
          <>
            <div className="strong">{t("dashboard.enterCodeTitle")}</div>
            <div className="small">
              {t("dashboard.codeSentTo")} <span className="strong">{email.trim()}</span>
            </div>
            <div className="muted small">{t("dashboard.checkEmail")}</div>
            <input
              data-testid="signin-code"
              inputMode="numeric"
              autoComplete="one-time-code"
              placeholder={t("dashboard.codePlaceholder")}
              value={code}
              onChange={(e) => setCode(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") void login();
              }}
            />
            <div className="row">
              <button
                className="btn"
                data-testid="signin-resend"
                onClick={() => {
                  setCode("");
                  setStep("email");
                }}
              >
                {t("dashboard.resend")}
              </button>
              <button className="btn" data-testid="signin-cancel" onClick={close}>
                {t("common.cancel")}
              </button>
              <button className="btn primary" data-testid="signin-login" disabled={busy} onClick={() => void login()}>
                {t("dashboard.login")}
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
