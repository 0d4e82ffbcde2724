import { useEffect, useState } from "react";
import { on } from "../bridge";
import { useI18n } from "../i18n/I18n";
import { Placeholder } from "./Placeholder";

type Kind = "skills" | "agents" | "commands";
const KINDS: Kind[] = ["skills", "agents", "commands"];

interface MarketList {
  loading: boolean;
  items: Array<Record<string, unknown>> | null;
}

function itemName(item: Record<string, unknown>): string {
  for (const k of ["name", "title", "id", "key"]) {
    if (typeof item[k] === "string" && item[k]) return item[k] as string;
  }
  return "";
}

export function ExtensionsView() {
  const { t } = useI18n();
  const [market, setMarket] = useState<Record<Kind, MarketList>>({
    skills: { loading: false, items: null },
    agents: { loading: false, items: null },
    commands: { loading: false, items: null },
  });

  useEffect(() => {
    // Each event carries the whole list: it replaces the market list of its
    // kind and ends that list's loading state.
    const offs = KINDS.map((kind) =>
      on(`market:${kind}:updated`, (payload) => {
        const items = Array.isArray(payload) ? (payload as Array<Record<string, unknown>>) : [];
        setMarket((cur) => ({ ...cur, [kind]: { loading: false, items } }));
      }),
    );
    return () => offs.forEach((off) => off());
  }, []);

  return (
    <Placeholder id="extensions" group="extensions">
      <div className="card">
        <div className="strong">{t("extensions.market")}</div>
        {KINDS.map((kind) => {
          const m = market[kind];
          return (
            <div key={kind} className="market-row" data-testid={`market-${kind}`}>
              <span className="market-kind">{t(`extensions.${kind}`)}</span>
              <span className="muted small" data-testid={`market-${kind}-count`}>
                {m.loading ? t("common.loading") : m.items ? t("extensions.items", { count: m.items.length }) : t("extensions.notLoaded")}
              </span>
              {m.items && m.items.length > 0 && (
                <span className="market-names small">{m.items.slice(0, 6).map(itemName).filter(Boolean).join(", ")}</span>
              )}
            </div>
          );
        })}
      </div>
    </Placeholder>
  );
}
