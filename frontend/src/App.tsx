// The page's frame: navigation, language menu, views and notifications.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { api, type UpdateInfo } from "./api";
import { on } from "./bridge";
import { ChatView } from "./chat/ChatView";
import { I18nProvider, useI18n } from "./i18n/I18n";
import { icons } from "./icons";
import { ToastProvider, useToast } from "./toast";
import { RadioMenu, TooltipProvider, useErrorSentence } from "./ui";
import { AboutView } from "./views/About";
import { DashboardView } from "./views/Dashboard";
import { ExtensionsView } from "./views/Extensions";
import { CliToolsView } from "./views/CliTools";
import { SubscriptionView } from "./views/Subscription";
import { SettingsView } from "./views/Settings";

export const VIEWS = ["dashboard", "chat", "subscription", "extensions", "claudeCode", "settings", "about"] as const;
export type ViewId = (typeof VIEWS)[number];

// Each language is named in itself (and marked as such).
const LANGUAGES: Array<{ code: string; label: string }> = [
  { code: "zh", label: "中文" },
  { code: "en", label: "English" },
];

// Creates the chat view when the browser is next idle (at the latest after
// 1200 ms), or after 300 ms without idle callbacks.
function scheduleIdle(fn: () => void): () => void {
  const w = window as Window & {
    requestIdleCallback?: (cb: () => void, opts?: { timeout: number }) => number;
    cancelIdleCallback?: (id: number) => void;
  };
  if (typeof w.requestIdleCallback === "function") {
    const id = w.requestIdleCallback(fn, { timeout: 1200 });
    return () => w.cancelIdleCallback?.(id);
  }
  const id = setTimeout(fn, 300);
  return () => clearTimeout(id);
}

function LanguageMenu() {
  const { t, locale, setLocale } = useI18n();
  return (
    <div className="lang">
      <RadioMenu
        label={t("nav.language")}
        testId="language-menu"
        value={locale}
        onChoose={setLocale}
        choices={LANGUAGES.map((l) => ({ value: l.code, label: l.label, lang: l.code, testId: `language-${l.code}` }))}
        trigger={
          <button type="button" className="nav-btn nav-lang" title={t("nav.language")} aria-label={t("nav.language")} data-testid="language-button">
            {icons.language()}
          </button>
        }
      />
    </div>
  );
}

function Frame() {
  const { t } = useI18n();
  const [view, setView] = useState<ViewId>("dashboard");
  const [chatCreated, setChatCreated] = useState(false);
  const [update, setUpdate] = useState<UpdateInfo | null>(null);

  useEffect(() => {
    api.getAppUpdateInfo()
      .then((info) => setUpdate(info))
      .catch((e) => console.error("GetAppUpdateInfo failed:", e));
  }, []);

  useEffect(() => scheduleIdle(() => setChatCreated(true)), []);

  // Failures of the program's start-up (a configuration file set aside)
  // and its first failed write while it runs, shown once as error notices.
  const notify = useToast();
  const sentence = useErrorSentence();
  const sentenceRef = useRef(sentence);
  sentenceRef.current = sentence;
  useEffect(() => {
    const take = () =>
      api.takeStartupErrors()
        .then((list) => (list ?? []).forEach((text) => notify("error", sentenceRef.current(text))))
        .catch(() => {});
    void take();
    return on("app:startup-errors", () => void take());
  }, [notify]);

  const show = (next: string) => {
    if (!(VIEWS as readonly string[]).includes(next)) return;
    if (next === "chat") setChatCreated(true);
    setView(next as ViewId);
  };

  let current: ReactNode = null;
  switch (view) {
    case "dashboard":
      current = <DashboardView onNavigate={show} />;
      break;
    case "subscription":
      current = <SubscriptionView onNavigate={show} />;
      break;
    case "extensions":
      current = <ExtensionsView />;
      break;
    case "claudeCode":
      current = <CliToolsView />;
      break;
    case "settings":
      current = <SettingsView />;
      break;
    case "about":
      current = <AboutView />;
      break;
    default:
      break;
  }

  return (
    <div className="frame">
      <nav className="nav" aria-label="main">
        <div className="nav-items">
          {VIEWS.map((id) => (
            <button
              key={id}
              type="button"
              className={view === id ? "nav-btn active" : "nav-btn"}
              aria-current={view === id ? "page" : undefined}
              data-testid={`nav-${id}`}
              onClick={() => show(id)}
            >
              {icons[id]()}
              <span className="nav-label">{t(`nav.${id}`)}</span>
              {id === "chat" && (
                <span className="nav-badge beta" title={t("nav.betaHint")}>
                  {t("nav.beta")}
                </span>
              )}
              {id === "about" && update?.hasUpdate && (
                <span
                  className="nav-badge dot"
                  data-testid="about-badge"
                  title={t("nav.updateBadge", { latest: update.latestVersion ?? "", current: update.currentVersion ?? "" })}
                />
              )}
            </button>
          ))}
        </div>
        <LanguageMenu />
      </nav>
      <main className="main">
        {chatCreated && (
          <div className="view-host" hidden={view !== "chat"}>
            <ChatView visible={view === "chat"} />
          </div>
        )}
        {view !== "chat" && <div className="view-host">{current}</div>}
      </main>
    </div>
  );
}

export function App() {
  return (
    <I18nProvider>
      <TooltipProvider>
        <ToastProvider>
          <Frame />
        </ToastProvider>
      </TooltipProvider>
    </I18nProvider>
  );
}
