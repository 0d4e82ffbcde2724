// The chat view: created once and kept alive. Two tabs, each created the
// first time it is opened and then kept (hidden while the other shows).
import { useCallback, useEffect, useState } from "react";
import { api } from "../api";
import { useI18n } from "../i18n/I18n";
import { icons } from "../icons";
import { AgentTab } from "./AgentTab";
import { ChatTab } from "./ChatTab";

type Tab = "chat" | "agent";

export function ChatView({ visible }: { visible: boolean }) {
  const { t } = useI18n();
  const [tab, setTab] = useState<Tab>("agent");
  const [created, setCreated] = useState<Record<Tab, boolean>>({ chat: false, agent: true });
  const [maximised, setMaximised] = useState(false);

  const refreshMaximised = useCallback(() => {
    api.window
      .isMaximised()
      .then((m) => setMaximised(Boolean(m)))
      .catch(() => {});
  }, []);

  useEffect(() => {
    refreshMaximised();
    window.addEventListener("resize", refreshMaximised);
    return () => window.removeEventListener("resize", refreshMaximised);
  }, [refreshMaximised]);

  const toggle = () => {
    api.window
      .toggleMaximise()
      .catch((e) => console.error("toggle maximise failed:", e))
      .finally(() => setTimeout(refreshMaximised, 150));
  };

  const open = (next: Tab) => {
    setCreated((c) => ({ ...c, [next]: true }));
    setTab(next);
  };

  const group = tab === "chat" ? "chat" : "agent";
  return (
    <section className="view chat-view" data-view="chat">
      <header className="chat-head">
        <div className="chat-titles">
          <div className="chat-title-row">
            <h1 data-testid="chat-title">{t(`${group}.title`)}</h1>
            <span className="badge" title={t("chat.betaHint")}>
              {t("chat.beta")}
            </span>
          </div>
          <p className="muted small" data-testid="chat-subtitle">
            {t(`${group}.subtitle`)}
          </p>
        </div>
        <div className="tabs" role="tablist">
          {(["chat", "agent"] as Tab[]).map((id) => (
            <button
              key={id}
              role="tab"
              aria-selected={tab === id}
              className={tab === id ? "tab active" : "tab"}
              data-testid={`chat-tab-${id}`}
              onClick={() => open(id)}
            >
              {id === "chat" ? t("chat.tabChat") : t("chat.tabAgent")}
            </button>
          ))}
        </div>
        <button className="btn ghost" data-testid="maximise-toggle" onClick={toggle}>
          {maximised ? icons.restore() : icons.expand()}
          <span>{maximised ? t("chat.restore") : t("chat.expand")}</span>
        </button>
      </header>
      <div className="chat-body">
        {created.chat && (
          <div className="tab-pane" hidden={tab !== "chat"} data-testid="chat-pane">
            <ChatTab visible={visible && tab === "chat"} />
          </div>
        )}
        {created.agent && (
          <div className="tab-pane" hidden={tab !== "agent"} data-testid="agent-pane">
            <AgentTab visible={visible && tab === "agent"} />
          </div>
        )}
      </div>
    </section>
  );
}
