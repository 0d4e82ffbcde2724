import { useCallback, useEffect, useRef, useState } from "react";
import { api, type ExtRecord } from "../api";
import { on } from "../bridge";
import { Markdown } from "../chat/Markdown";
import { useI18n } from "../i18n/I18n";
import { errorText } from "../toast";
import {
  appendNew,
  badgeKey,
  buttonKey,
  excerpt,
  formatEnv,
  groupByType,
  installSummary,
  isInstallable,
  isShown,
  mcpLink,
  packColor,
  packProgress,
  parseEnv,
  refusal,
  safeExternal,
  splitArgs,
  splitRoles,
  type CatalogItem,
  type ItemType,
  type Target,
} from "./extensionsRules";

export type ExtTab = "recommended" | "agents" | "commands" | "skills" | "mcp" | "plugins";
export const EXT_TABS: ExtTab[] = ["recommended", "agents", "commands", "skills", "mcp", "plugins"];
const BOTH_TARGETS: ExtTab[] = ["recommended", "skills", "mcp"];
const TAB_TYPE: Record<ExtTab, ItemType> = {
  recommended: "skill",
  agents: "agent",
  commands: "command",
  skills: "skill",
  mcp: "mcp",
  plugins: "plugin",
};
const MCP_PAGE = 30;
const MESSAGE_MS = 3000;
const NARROW_PX = 1180;

type Sub = "installed" | "market";
type MarketKind = "skills" | "agents" | "commands";

interface Message {
  text: string;
  error: boolean;
}
interface Confirm {
  text: string;
  run: () => Promise<void>;
}
interface AgentForm {
  original: string | null;
  name: string;
  description: string;
  model: string;
  content: string;
}
interface McpForm {
  original: string | null;
  name: string;
  command: string;
  args: string;
  env: string;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const list = (v: unknown): ExtRecord[] => (Array.isArray(v) ? (v as ExtRecord[]) : []);
const typed = (r: ExtRecord, type: ItemType): CatalogItem => ({ ...r, type: str(r.type) || type });

function matches(r: ExtRecord, q: string, extra: string[] = []): boolean {
  if (!q) return true;
  const hay = [str(r.name), str(r.description), ...extra].join("\n").toLowerCase();
  return hay.includes(q.toLowerCase());
}

function useNarrow(): boolean {
  const [narrow, setNarrow] = useState(() => typeof window !== "undefined" && window.innerWidth < NARROW_PX);
  useEffect(() => {
    const update = () => setNarrow(window.innerWidth < NARROW_PX);
    window.addEventListener("resize", update);
    return () => window.removeEventListener("resize", update);
  }, []);
  return narrow;
}

export function ExtensionsView() {
  const { t } = useI18n();
  const narrow = useNarrow();
  const [tab, setTab] = useState<ExtTab>("recommended");
  const [target, setTarget] = useState<Target>("claude");
  const [sub, setSub] = useState<Sub>("installed");
  const [search, setSearch] = useState("");
  const [selected, setSelected] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<Message | null>(null);
  const [confirm, setConfirm] = useState<Confirm | null>(null);
  const [focused, setFocused] = useState(false);

  const [packs, setPacks] = useState<ExtRecord[]>([]);
  const [role, setRole] = useState("");
  const [agents, setAgents] = useState<ExtRecord[]>([]);
  const [commands, setCommands] = useState<ExtRecord[]>([]);
  const [skills, setSkills] = useState<ExtRecord[]>([]);
  const [mcps, setMcps] = useState<ExtRecord[]>([]);
  const [plugins, setPlugins] = useState<ExtRecord[]>([]);
  const pluginsLoaded = useRef(false);

  const [market, setMarket] = useState<Record<MarketKind, ExtRecord[]>>({ skills: [], agents: [], commands: [] });
  const [marketLoading, setMarketLoading] = useState<Record<MarketKind, boolean>>({ skills: false, agents: false, commands: false });
  const marketSkillsFor = useRef<Target | null>(null);
  const [mcpMarket, setMcpMarket] = useState<ExtRecord[]>([]);
  // Where the next market page starts: the entries fetched so far, repeats
  // included (the list itself drops the repeated names).
  const mcpFetched = useRef(0);
  const [mcpQuery, setMcpQuery] = useState("");
  const [pluginMarket, setPluginMarket] = useState<ExtRecord[]>([]);
  const pluginMarketLoaded = useRef(false);

  const [agentForm, setAgentForm] = useState<AgentForm | null>(null);
  const [mcpForm, setMcpForm] = useState<McpForm | null>(null);

  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const show = useCallback((text: string, error = false) => {
    if (timer.current) clearTimeout(timer.current);
    setMessage({ text, error });
    timer.current = setTimeout(() => setMessage(null), MESSAGE_MS);
  }, []);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const fail = useCallback((key: string, e: unknown) => show(`${t(`extensions.fail.${key}`)}: ${errorText(e)}`, true), [show, t]);

  // Runs one call with the view's actions disabled.
  const run = useCallback(async (body: () => Promise<void>, failKey: string) => {
    setBusy(true);
    try {
      await body();
    } catch (e) {
      fail(failKey, e);
    } finally {
      setBusy(false);
    }
  }, [fail]);

  const loadPacks = useCallback((rt: Target) => api.listWorkflowPacksForRuntime(rt).then((r) => setPacks(list(r))), []);
  const loadAgents = useCallback(() => api.listAgents().then((r) => setAgents(list(r))), []);
  const loadCommands = useCallback(() => api.listCommands().then((r) => setCommands(list(r))), []);
  const loadSkills = useCallback((rt: Target) => api.listSkillsForRuntime(rt).then((r) => setSkills(list(r))), []);
  const loadMcps = useCallback((rt: Target) => api.listMCPServersForRuntime(rt).then((r) => setMcps(list(r))), []);
  const loadPlugins = useCallback(() => api.listPlugins().then((r) => {
    pluginsLoaded.current = true;
    setPlugins(list(r));
  }), []);

  const loadMarketSkills = useCallback((rt: Target) => {
    setMarketLoading((m) => ({ ...m, skills: true }));
    return api
      .discoverSkillsForRuntime(rt)
      .then((r) => {
        marketSkillsFor.current = rt;
        setMarket((m) => ({ ...m, skills: list(r) }));
      })
      .finally(() => setMarketLoading((m) => ({ ...m, skills: false })));
  }, []);

  const searchMcp = useCallback((query: string, offset: number, rt: Target) =>
    api.searchMCPMarketForRuntime(query, MCP_PAGE, offset, rt).then((r) => {
      const page = list(r);
      mcpFetched.current = offset + page.length;
      setMcpMarket((cur) => (offset === 0 ? appendNew([], page) : appendNew(cur, page)));
    }), []);

  // Opening the view.
  useEffect(() => {
    const kinds: MarketKind[] = ["skills", "agents", "commands"];
    const offs = kinds.map((kind) =>
      on(`market:${kind}:updated`, (payload) => {
        if (Array.isArray(payload)) setMarket((m) => ({ ...m, [kind]: payload as ExtRecord[] }));
        setMarketLoading((m) => ({ ...m, [kind]: false }));
      }),
    );
    loadPacks("claude").catch((e) => fail("load", e));
    // A market opened before this first answer shows its loading line; the
    // answer ends it as an update event would.
    const fill = (kind: MarketKind) => (r: ExtRecord[] | null) => {
      if (Array.isArray(r) && r.length > 0) {
        setMarket((m) => ({ ...m, [kind]: r }));
        setMarketLoading((m) => ({ ...m, [kind]: false }));
      }
    };
    api.discoverSkillsForRuntime("claude").then((r) => {
      if (Array.isArray(r) && r.length > 0) marketSkillsFor.current = "claude";
      fill("skills")(r);
    }).catch(() => {});
    api.discoverAgents().then(fill("agents")).catch(() => {});
    api.discoverCommands().then(fill("commands")).catch(() => {});
    return () => offs.forEach((off) => off());
  }, [loadPacks, fail]);

  const loadInstalled = (which: ExtTab, rt: Target): Promise<unknown> => {
    switch (which) {
      case "recommended":
        return loadPacks(rt);
      case "agents":
        return loadAgents();
      case "commands":
        return loadCommands();
      case "skills":
        return loadSkills(rt);
      case "mcp":
        return loadMcps(rt);
      case "plugins":
        return pluginsLoaded.current ? Promise.resolve() : loadPlugins();
    }
  };

  const openTab = (next: ExtTab) => {
    const rt: Target = BOTH_TARGETS.includes(next) ? target : "claude";
    setTab(next);
    setTarget(rt);
    setSelected(null);
    setSearch("");
    setSub("installed");
    setAgentForm(null);
    setMcpForm(null);
    setFocused(false);
    loadInstalled(next, rt).catch((e) => fail("load", e));
  };

  const openMarket = () => {
    setSub("market");
    setSelected(null);
    const miss = (e: unknown) => fail("load", e);
    if (tab === "skills") {
      if (!(target === "claude" && marketSkillsFor.current === "claude")) loadMarketSkills(target).catch(miss);
    } else if (tab === "agents" || tab === "commands") {
      if (market[tab].length === 0) setMarketLoading((m) => ({ ...m, [tab]: true }));
    } else if (tab === "mcp") {
      searchMcp(mcpQuery, 0, target).catch((e) => fail("search", e));
    } else if (tab === "plugins" && !pluginMarketLoaded.current) {
      api.listMarketplacePlugins().then((r) => {
        pluginMarketLoaded.current = true;
        setPluginMarket(list(r));
      }).catch(miss);
    }
  };

  const changeTarget = (rt: Target) => {
    if (!BOTH_TARGETS.includes(tab) || rt === target) return;
    setTarget(rt);
    setSelected(null);
    const miss = (e: unknown) => fail("load", e);
    if (tab === "recommended") loadPacks(rt).catch(miss);
    if (tab === "skills") {
      loadSkills(rt).catch(miss);
      if (sub === "market") loadMarketSkills(rt).catch(miss);
    }
    if (tab === "mcp") {
      loadMcps(rt).catch(miss);
      if (sub === "market") searchMcp(mcpQuery, 0, rt).catch((e) => fail("search", e));
    }
  };

  const refresh = () => {
    if (tab === "skills") void run(() => loadMarketSkills(target), "load");
    if (tab === "agents" || tab === "commands") {
      setMarketLoading((m) => ({ ...m, [tab]: true }));
      api.refreshMarketData(tab).catch((e) => {
        setMarketLoading((m) => ({ ...m, [tab]: false }));
        fail("load", e);
      });
    }
  };

  // ---- installs ---------------------------------------------------------

  const marketInstall = (item: ExtRecord) => {
    const type = TAB_TYPE[tab];
    const no = refusal(typed(item, type), type, target);
    if (no) {
      show(no, true);
      return;
    }
    const name = str(item.name);
    void run(async () => {
      if (tab === "skills") {
        await api.installSkillFromRepoForRuntime(item, target);
        await loadSkills(target);
        setMarket((m) => ({ ...m, skills: m.skills.map((s) => (s === item ? { ...s, installed: true } : s)) }));
      } else if (tab === "agents" || tab === "commands") {
        if (tab === "agents") {
          await api.installAgentFromRepo(item);
          await loadAgents();
        } else {
          await api.installCommandFromRepo(item);
          await loadCommands();
        }
        const kind = tab;
        setMarket((m) => ({ ...m, [kind]: m[kind].map((s) => (s === item ? { ...s, installed: true } : s)) }));
        setSub("installed");
        setSelected(name);
        startEdit(kind, name);
      } else if (tab === "mcp") {
        if (!str(item.package)) {
          show(t("extensions.mcpNoPackage"), true);
          return;
        }
        await api.installMCPFromMarketForRuntime(item, target);
        await loadMcps(target);
        setMcpMarket((cur) => cur.map((s) => (s === item ? { ...s, installed: true } : s)));
      } else if (tab === "plugins") {
        await api.installPlugin(`${name}@${str(item.marketplace)}`);
        pluginsLoaded.current = false;
        await loadPlugins();
        setPluginMarket((cur) => cur.map((s) => (s === item ? { ...s, installed: true } : s)));
      }
      show(t("extensions.installed", { name }));
    }, "install");
  };

  const installPack = (pack: ExtRecord) => {
    const items = list(pack.items).map((i) => i as CatalogItem);
    if (!items.some((i) => isInstallable(i, target))) {
      show("当前推荐包没有可安装内容。", true);
      return;
    }
    void run(async () => {
      const r = await api.installWorkflowPackForRuntime(pack, target);
      const summary = installSummary(str(pack.name), r);
      show(summary.text, summary.error);
      const types = new Set(items.map((i) => i.type));
      const reloads: Array<Promise<unknown>> = [loadPacks(target)];
      if (types.has("skill")) reloads.push(loadSkills(target));
      if (types.has("agent")) reloads.push(loadAgents());
      if (types.has("command")) reloads.push(loadCommands());
      if (types.has("mcp")) reloads.push(loadMcps(target));
      if (types.has("plugin")) reloads.push(loadPlugins());
      await Promise.all(reloads);
    }, "install");
  };

  // ---- agents and commands -------------------------------------------------

  function startEdit(kind: "agents" | "commands", name: string | null, from?: ExtRecord) {
    const rec = from ?? (kind === "agents" ? agents : commands).find((a) => str(a.name) === name);
    setAgentForm({
      original: name,
      name: name ?? "",
      description: str(rec?.description),
      model: str(rec?.model) || "sonnet",
      content: str(rec?.content),
    });
  }

  const saveEntry = () => {
    if (!agentForm) return;
    const name = agentForm.name.trim();
    if (!name) {
      show(t("extensions.nameRequired"), true);
      return;
    }
    void run(async () => {
      if (tab === "agents") {
        await api.saveAgent({ name, description: agentForm.description, model: agentForm.model, content: agentForm.content });
        show(t("extensions.agentSaved"));
        await loadAgents();
      } else {
        await api.saveCommand({ name, content: agentForm.content });
        show(t("extensions.commandSaved"));
        await loadCommands();
      }
      setSelected(name);
      setAgentForm((f) => (f ? { ...f, original: name, name } : f));
    }, "save");
  };

  const deleteEntry = (name: string) => {
    const isAgent = tab === "agents";
    setConfirm({
      text: t(isAgent ? "extensions.confirmDeleteAgent" : "extensions.confirmDeleteCommand", { name }),
      run: () =>
        run(async () => {
          if (isAgent) {
            await api.deleteAgent(name);
            show(t("extensions.agentDeleted"));
            await loadAgents();
          } else {
            await api.deleteCommand(name);
            show(t("extensions.commandDeleted"));
            await loadCommands();
          }
          setSelected(null);
          setAgentForm(null);
        }, "delete"),
    });
  };

  // ---- skills -----------------------------------------------------------------

  const deleteSkill = (name: string) =>
    setConfirm({
      text: t("extensions.confirmDeleteSkill", { name }),
      run: () =>
        run(async () => {
          await api.deleteSkillForRuntime(name, target);
          show(t("extensions.skillDeleted"));
          setSelected(null);
          await loadSkills(target);
        }, "delete"),
    });

  // ---- MCP servers --------------------------------------------------------------

  const editMcp = (rec: ExtRecord | null) =>
    setMcpForm(
      rec
        ? {
            original: str(rec.name),
            name: str(rec.name),
            command: str(rec.command),
            args: (Array.isArray(rec.args) ? (rec.args as unknown[]).map(String) : []).join(" "),
            env: formatEnv(rec.env),
          }
        : { original: null, name: "", command: "npx", args: "", env: "" },
    );

  const saveMcp = () => {
    if (!mcpForm) return;
    const name = mcpForm.name.trim();
    const command = mcpForm.command.trim();
    if (!name || !command) {
      show(t("extensions.mcpRequired"), true);
      return;
    }
    const server = { name, command, args: splitArgs(mcpForm.args), env: parseEnv(mcpForm.env) };
    if (!server.env) delete server.env;
    void run(async () => {
      if (mcpForm.original === null) await api.addMCPServerForRuntime(server, target);
      else await api.updateMCPServerForRuntime(mcpForm.original, server, target);
      show(t("extensions.mcpSaved"));
      await loadMcps(target);
      setSelected(name);
      setMcpForm((f) => (f ? { ...f, original: name } : f));
    }, "save");
  };

  const deleteMcp = (name: string) =>
    setConfirm({
      text: t("extensions.confirmDeleteMcp", { name }),
      run: () =>
        run(async () => {
          await api.removeMCPServerForRuntime(name, target);
          show(t("extensions.mcpDeleted"));
          setSelected(null);
          setMcpForm(null);
          await loadMcps(target);
        }, "delete"),
    });

  const openMcpItem = (item: ExtRecord) => {
    setSelected(str(item.name));
    if (!str(item.description) && str(item.homepage)) {
      api
        .fetchMCPDetail(item)
        .then((d) => {
          if (!d) return;
          setMcpMarket((cur) =>
            cur.map((s) =>
              s === item ? { ...s, description: str(d.description) || s.description, repository: str(d.repository) || s.repository } : s,
            ),
          );
        })
        .catch((e) => fail("load", e));
    }
  };

  const openLink = (url: string) => {
    if (safeExternal(url)) api.window.openURL(url).catch((e) => fail("load", e));
  };

  // ---- plugins ----------------------------------------------------------------

  const pluginAction = (p: ExtRecord, action: "enable" | "disable" | "update") => {
    const id = str(p.id) || str(p.name);
    void run(async () => {
      if (action === "enable") await api.enablePlugin(id);
      else if (action === "disable") await api.disablePlugin(id);
      else await api.updatePlugin(id);
      show(t(`extensions.plugin.${action}d`));
      await loadPlugins();
    }, "update");
  };

  const uninstallPlugin = (p: ExtRecord) =>
    setConfirm({
      text: t("extensions.confirmUninstallPlugin", { name: str(p.name) }),
      run: () =>
        run(async () => {
          await api.uninstallPlugin(str(p.id) || str(p.name));
          show(t("extensions.plugin.uninstalled"));
          await loadPlugins();
        }, "delete"),
    });

  // ---- rendering ----------------------------------------------------------------

  const installedList: ExtRecord[] = { recommended: packs, agents, commands, skills, mcp: mcps, plugins }[tab];
  const marketList: ExtRecord[] = {
    recommended: [],
    agents: market.agents,
    commands: market.commands,
    skills: market.skills,
    mcp: mcpMarket,
    plugins: pluginMarket,
  }[tab];
  const loading = tab === "skills" || tab === "agents" || tab === "commands" ? marketLoading[tab] : false;

  const filterRows = (rows: ExtRecord[], market: boolean) =>
    rows
      .filter((r) => !market || isShown(typed(r, TAB_TYPE[tab]), target))
      .filter((r) => (tab === "mcp" && market) || matches(r, search, tab === "skills" ? [str(r.directory)] : []));

  const badge = (r: ExtRecord) => {
    const item = typed(r, TAB_TYPE[tab]);
    return <span className={`ext-badge ext-${badgeKey(item)}`}>{t(`extensions.${badgeKey(item)}`)}</span>;
  };

  const marketRow = (r: ExtRecord, i: number) => {
    const item = typed(r, TAB_TYPE[tab]);
    const key = buttonKey(item, target);
    const name = str(r.name);
    const link = tab === "mcp" ? mcpLink(item) : "";
    return (
      <div
        key={`${name}-${i}`}
        className={`ext-row${selected === name ? " selected" : ""}`}
        data-testid="ext-market-row"
        data-name={name}
        onClick={() => (tab === "mcp" ? openMcpItem(r) : setSelected(name))}
      >
        <div className="ext-row-main">
          <span className="strong">{tab === "plugins" && str(r.marketplace) ? `${name}@${str(r.marketplace)}` : name}</span>
          {badge(r)}
          {r.installed === true && <span className="ext-installed small">{t("extensions.installedMark")}</span>}
        </div>
        <div className="muted small ext-desc">{excerpt(r.description)}</div>
        {selected === name && str(r.description) && <Markdown className="ext-md small" text={str(r.description)} />}
        <div className="ext-row-actions">
          {link && safeExternal(link) && (
            <button className="btn small ghost" data-testid="ext-link" onClick={(e) => (e.stopPropagation(), openLink(link))}>
              {t("extensions.link")}
            </button>
          )}
          <button
            className={`btn small${key === "install" ? " primary" : ""}`}
            data-testid="ext-install"
            disabled={busy}
            onClick={(e) => {
              e.stopPropagation();
              marketInstall(r);
            }}
          >
            {t(`extensions.${key}`)}
          </button>
        </div>
      </div>
    );
  };

  const installedRow = (r: ExtRecord, i: number) => {
    const name = str(r.name);
    const onPick = () => {
      setSelected(name);
      if (tab === "agents" || tab === "commands") startEdit(tab, name, r);
      if (tab === "mcp") editMcp(r);
    };
    return (
      <div
        key={`${name}-${i}`}
        className={`ext-row${selected === name ? " selected" : ""}`}
        data-testid="ext-installed-row"
        data-name={name}
        onClick={onPick}
      >
        <div className="ext-row-main">
          <span className="strong">{name}</span>
          {tab === "plugins" && (
            <span className="small muted">{r.enabled === true ? t("extensions.plugin.on") : t("extensions.plugin.off")}</span>
          )}
        </div>
        {str(r.description) && <div className="muted small ext-desc">{excerpt(r.description)}</div>}
        {tab === "plugins" && (
          <div className="ext-row-actions">
            <button className="btn small" data-testid="plugin-toggle" disabled={busy} onClick={(e) => (e.stopPropagation(), pluginAction(r, r.enabled === true ? "disable" : "enable"))}>
              {r.enabled === true ? t("extensions.plugin.disable") : t("extensions.plugin.enable")}
            </button>
            <button className="btn small" data-testid="plugin-update" disabled={busy} onClick={(e) => (e.stopPropagation(), pluginAction(r, "update"))}>
              {t("extensions.plugin.update")}
            </button>
            <button className="btn small danger" data-testid="plugin-uninstall" disabled={busy} onClick={(e) => (e.stopPropagation(), uninstallPlugin(r))}>
              {t("extensions.plugin.uninstall")}
            </button>
          </div>
        )}
      </div>
    );
  };

  const editor = () => {
    if ((tab === "agents" || tab === "commands") && agentForm) {
      const f = agentForm;
      const set = (patch: Partial<AgentForm>) => setAgentForm({ ...f, ...patch });
      return (
        <div className="card ext-editor" data-testid="ext-editor">
          <input className="input" data-testid="ext-name" placeholder={tab === "agents" ? "agent-name" : "command-name"} value={f.name} onChange={(e) => set({ name: e.target.value })} />
          {tab === "agents" && (
            <>
              <input className="input" data-testid="ext-description" placeholder={t("extensions.description")} value={f.description} onChange={(e) => set({ description: e.target.value })} />
              <select className="input" data-testid="ext-model" value={f.model} onChange={(e) => set({ model: e.target.value })}>
                {["opus", "sonnet", "haiku"].map((m) => (
                  <option key={m} value={m}>{m}</option>
                ))}
              </select>
            </>
          )}
          <textarea className="input ext-content" data-testid="ext-content" placeholder={t("extensions.content")} value={f.content} onChange={(e) => set({ content: e.target.value })} />
          <div className="ext-row-actions">
            <button className="btn primary" data-testid="ext-save" disabled={busy} onClick={saveEntry}>{t("common.save")}</button>
            {f.original && (
              <button className="btn danger" data-testid="ext-delete" disabled={busy} onClick={() => deleteEntry(f.original!)}>{t("extensions.delete")}</button>
            )}
          </div>
        </div>
      );
    }
    if (tab === "mcp" && sub === "installed" && mcpForm) {
      const f = mcpForm;
      const set = (patch: Partial<McpForm>) => setMcpForm({ ...f, ...patch });
      return (
        <div className="card ext-editor" data-testid="ext-editor">
          <input className="input" data-testid="mcp-name" placeholder="server-name" value={f.name} onChange={(e) => set({ name: e.target.value })} />
          <input className="input" data-testid="mcp-command" placeholder="npx" value={f.command} onChange={(e) => set({ command: e.target.value })} />
          <input className="input" data-testid="mcp-args" placeholder={t("extensions.mcpArgs")} value={f.args} onChange={(e) => set({ args: e.target.value })} />
          <textarea className="input" data-testid="mcp-env" placeholder="KEY=VALUE" value={f.env} onChange={(e) => set({ env: e.target.value })} />
          <div className="ext-row-actions">
            <button className="btn primary" data-testid="mcp-save" disabled={busy} onClick={saveMcp}>{t("common.save")}</button>
            {f.original && (
              <button className="btn danger" data-testid="mcp-delete" disabled={busy} onClick={() => deleteMcp(f.original!)}>{t("extensions.delete")}</button>
            )}
          </div>
        </div>
      );
    }
    if (tab === "skills" && sub === "installed" && selected) {
      const s = skills.find((k) => str(k.name) === selected);
      if (!s) return null;
      return (
        <div className="card ext-editor" data-testid="skill-details">
          <div className="strong">{str(s.name)}</div>
          {str(s.description) && <Markdown className="ext-md small" text={str(s.description)} />}
          <div className="small">{t("extensions.folder")}: {str(s.directory)}</div>
          <div className="small">{t("extensions.path")}: {str(s.filePath)}</div>
          {str(s.license) && <div className="small">{t("extensions.license")}: {str(s.license)}</div>}
          {s.isSymlink === true && <div className="small">{t("extensions.symlink")}</div>}
          <div className="ext-row-actions">
            <button className="btn" disabled={busy} onClick={() => void run(() => api.openSkillDirForRuntime(str(s.directory), target), "load")}>{t("extensions.openDirectory")}</button>
            <button className="btn danger" data-testid="skill-delete" disabled={busy} onClick={() => deleteSkill(str(s.name))}>{t("extensions.delete")}</button>
          </div>
        </div>
      );
    }
    return null;
  };

  // Workflow packs.
  const shownPacks = packs
    .map((p) => ({ pack: p, items: list(p.items).map((i) => i as CatalogItem).filter((i) => isShown(i, target)) }))
    .filter((p) => p.items.length > 0);
  const roles = Array.from(new Set(shownPacks.flatMap((p) => splitRoles(p.pack.audience)))).sort();
  const filteredPacks = shownPacks.filter(({ pack }) => {
    if (role && !splitRoles(pack.audience).includes(role)) return false;
    return matches(pack, search, [...splitRoles(pack.audience), str(pack.goal)]);
  });
  const current = filteredPacks.find((p) => str(p.pack.id) === selected) ?? filteredPacks[0];

  const packDetail = (p: { pack: ExtRecord; items: CatalogItem[] }) => {
    const progress = packProgress(p.items, target);
    return (
      <div className={`card ext-pack-detail ext-color-${packColor(p.pack.color)}`} data-testid="pack-detail">
        <div className="strong">{str(p.pack.name)}</div>
        <Markdown className="ext-md" text={str(p.pack.description)} />
        {str(p.pack.goal) && <div className="small">{t("extensions.goal")}: {str(p.pack.goal)}</div>}
        <div className="small muted">{splitRoles(p.pack.audience).join(" · ")}</div>
        {groupByType(p.items).map((g) => (
          <div key={g.type} className="ext-pack-group" data-testid={`pack-group-${g.type}`}>
            <div className="small strong">{t(`extensions.type.${g.type}`)}</div>
            {g.items.map((i, n) => (
              <div key={`${str(i.name)}-${n}`} className="ext-pack-item small">
                <span>{str(i.name)}</span> {i.installed === true ? <span className="ext-installed">{t("extensions.installedMark")}</span> : <span className="muted">{t(`extensions.${buttonKey(i, target)}`)}</span>}
              </div>
            ))}
          </div>
        ))}
        <div className="small" data-testid="pack-progress">{t("extensions.packProgress", progress)}</div>
        <button className="btn primary" data-testid="pack-install" disabled={busy} onClick={() => installPack(p.pack)}>{t("extensions.installPack")}</button>
        {narrow && <button className="btn" data-testid="pack-close" onClick={() => setFocused(false)}>{t("common.close")}</button>}
      </div>
    );
  };

  const packsView = () => (
    <div className="ext-packs">
      <div className="strong">{t("extensions.packsHeading")}</div>
      <div className="small muted" data-testid="pack-counts">
        {t("extensions.packCounts", {
          packs: shownPacks.length,
          roles: roles.length,
          featured: shownPacks.filter((p) => p.pack.featured === true).length,
          items: shownPacks.reduce((n, p) => n + p.items.length, 0),
        })}
      </div>
      <div className="ext-toolbar">
        <select className="input" data-testid="pack-role" value={role} onChange={(e) => setRole(e.target.value)}>
          <option value="">{t("extensions.allRoles")}</option>
          {roles.map((r) => (
            <option key={r} value={r}>{r}</option>
          ))}
        </select>
      </div>
      <div className="ext-split">
        {!(narrow && focused) && (
          <div className="ext-list" data-testid="pack-list">
            {filteredPacks.map((p) => (
              <div
                key={str(p.pack.id)}
                className={`ext-row ext-color-${packColor(p.pack.color)}${current === p ? " selected" : ""}`}
                data-testid="pack-row"
                data-id={str(p.pack.id)}
                onClick={() => {
                  setSelected(str(p.pack.id));
                  setFocused(true);
                }}
              >
                <span className="strong">{str(p.pack.name)}</span>
                <div className="muted small ext-desc">{excerpt(p.pack.description)}</div>
              </div>
            ))}
          </div>
        )}
        {current && (!narrow || focused) && packDetail(current)}
      </div>
    </div>
  );

  const canBoth = BOTH_TARGETS.includes(tab);
  const shownInstalled = filterRows(installedList, false);
  const shownMarket = filterRows(marketList, true);

  return (
    <section className="view ext-view" data-view="extensions">
      <header className="view-head">
        <h1>{t("extensions.viewTitle")}</h1>
        <p className="muted">{t("extensions.viewSubtitle")}</p>
      </header>
      <div className="tabs ext-tabs" role="tablist">
        {EXT_TABS.map((k) => (
          <button key={k} className={`tab${tab === k ? " active" : ""}`} data-testid={`ext-tab-${k}`} onClick={() => openTab(k)}>
            {t(`extensions.tab.${k}`)}
          </button>
        ))}
      </div>
      <div className="ext-target">
        <span className="small strong">{t("extensions.installTarget")}</span>
        {(["claude", "codex"] as Target[]).map((rt) => (
          <button
            key={rt}
            className={`btn small${target === rt ? " primary" : ""}`}
            data-testid={`ext-target-${rt}`}
            aria-pressed={target === rt}
            disabled={!canBoth && rt === "codex"}
            onClick={() => changeTarget(rt)}
          >
            {rt === "claude" ? "Claude" : "Codex"}
          </button>
        ))}
        <span className="small muted" data-testid="ext-target-hint">{t(target === "claude" ? "extensions.hintClaude" : "extensions.hintCodex")}</span>
      </div>
      {message && (
        <div className={`ext-message${message.error ? " error" : ""}`} data-testid="ext-message" role="status">
          {message.text}
        </div>
      )}
      <div className="ext-toolbar">
        <input className="input" data-testid="ext-search" placeholder={t("extensions.search")} value={tab === "mcp" && sub === "market" ? mcpQuery : search}
          onChange={(e) => (tab === "mcp" && sub === "market" ? setMcpQuery(e.target.value) : setSearch(e.target.value))}
          onKeyDown={(e) => {
            if (e.key === "Enter" && tab === "mcp" && sub === "market") void run(() => searchMcp(mcpQuery, 0, target), "search");
          }}
        />
        {tab === "mcp" && sub === "market" && (
          <button className="btn small" data-testid="mcp-search" disabled={busy} onClick={() => void run(() => searchMcp(mcpQuery, 0, target), "search")}>{t("extensions.searchButton")}</button>
        )}
        {tab !== "recommended" && sub === "market" && (tab === "skills" || tab === "agents" || tab === "commands") && (
          <button className="btn small" data-testid="ext-refresh" disabled={busy} onClick={refresh}>{t("extensions.refresh")}</button>
        )}
        {sub === "installed" && (tab === "agents" || tab === "commands") && (
          <>
            <button className="btn small" data-testid="ext-new" onClick={() => { setSelected(null); startEdit(tab, null, {}); }}>+</button>
            <button className="btn small" onClick={() => void run(() => (tab === "agents" ? api.openAgentsDir() : api.openCommandsDir()), "load")}>{t("extensions.open")}</button>
          </>
        )}
        {sub === "installed" && tab === "skills" && (
          <button className="btn small" onClick={() => void run(() => api.openSkillsDirForRuntime(target), "load")}>{t("extensions.openSkillsDir")}</button>
        )}
        {sub === "installed" && tab === "mcp" && (
          <>
            <button className="btn small" data-testid="mcp-new" onClick={() => { setSelected(null); editMcp(null); }}>+</button>
            <button className="btn small" onClick={() => void run(() => api.openMCPConfigForRuntime(target), "load")}>{t("extensions.openConfig")}</button>
          </>
        )}
      </div>
      {tab === "recommended" ? (
        packsView()
      ) : (
        <>
          <div className="tabs ext-sub">
            <button className={`tab${sub === "installed" ? " active" : ""}`} data-testid="ext-sub-installed" onClick={() => { setSub("installed"); setSelected(null); }}>
              {t("extensions.installedTab")} <span data-testid="ext-count-installed">{installedList.length}</span>
            </button>
            <button className={`tab${sub === "market" ? " active" : ""}`} data-testid="ext-sub-market" onClick={openMarket}>
              {t("extensions.market")} <span data-testid="ext-count-market">{marketList.length}</span>
            </button>
          </div>
          <div className="ext-split">
            <div className="ext-list" data-testid={`ext-list-${sub}`}>
              {sub === "market" && loading ? (
                <div className="muted small" data-testid="ext-loading">{t("common.loading")}</div>
              ) : sub === "market" ? (
                shownMarket.map(marketRow)
              ) : (
                shownInstalled.map(installedRow)
              )}
              {sub === "market" && tab === "mcp" && mcpMarket.length > 0 && (
                <button className="btn small" data-testid="mcp-more" disabled={busy} onClick={() => void run(() => searchMcp(mcpQuery, mcpFetched.current, target), "search")}>
                  {t("extensions.more")}
                </button>
              )}
            </div>
            {editor()}
          </div>
        </>
      )}
      {confirm && (
        <div className="modal-backdrop" data-testid="ext-confirm">
          <div className="modal card">
            <div>{confirm.text}</div>
            <div className="ext-row-actions">
              <button className="btn small" onClick={() => setConfirm(null)}>{t("common.cancel")}</button>
              <button
                className="btn small primary"
                data-testid="ext-confirm-ok"
                onClick={() => {
                  const c = confirm;
                  setConfirm(null);
                  void c.run();
                }}
              >
                {t("common.confirm")}
              </button>
            </div>
          </div>
        </div>
      )}
    </section>
  );
}
