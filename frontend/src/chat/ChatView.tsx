// The chat view: created once and kept alive. Two tabs, each created the
// first time it is opened and then kept (hidden while the other shows).
import { useCallback, useEffect, useState } from "react";
import { api } from "../api";
import { useI18n } from "../i18n/I18n";
import { icons } from "../icons";
import { Badge, Button, TabPanel, Tabs, Tooltip } from "../ui";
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
      <Tabs
        className="chat-tabs"
        rowClassName="chat-head"
        look="pill"
        label={t("nav.chat")}
        value={tab}
        onValueChange={open}
        items={[
          { value: "chat", label: t("chat.tabChat"), testId: "chat-tab-chat" },
          { value: "agent", label: t("chat.tabAgent"), testId: "chat-tab-agent" },
        ]}
        leading={
          <div className="chat-titles">
            <div className="chat-title-row">
              <h1 data-testid="chat-title">{t(`${group}.title`)}</h1>
              <Tooltip content={t("chat.betaHint")}>
                <Badge tone="warning" tabIndex={0} aria-label={`${t("chat.beta")}: ${t("chat.betaHint")}`}>
                  {t("chat.beta")}
                </Badge>
              </Tooltip>
            </div>
            <p className="chat-subtitle" data-testid="chat-subtitle">
              {t(`${group}.subtitle`)}
            </p>
          </div>
        }
        trailing={
          <Button variant="quiet" size="sm" data-testid="maximise-toggle" icon={maximised ? icons.restore() : icons.expand()} onClick={toggle}>
            {maximised ? t("chat.restore") : t("chat.expand")}
          </Button>
        }
      >
        <TabPanel value="chat" keepMounted className="tab-pane" data-testid="chat-pane">
          {created.chat && <ChatTab visible={visible && tab === "chat"} />}
        </TabPanel>
        <TabPanel value="agent" keepMounted className="tab-pane" data-testid="agent-pane">
          {created.agent && <AgentTab visible={visible && tab === "agent"} />}
        </TabPanel>
      </Tabs>
    </section>
  );
}
