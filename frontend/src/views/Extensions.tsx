import { useCallback, useEffect, useRef, useState } from "react";
import { api, type ExtRecord } from "../api";
import { on } from "../bridge";
import { Markdown } from "../chat/Markdown";
import { useI18n } from "../i18n/I18n";
import { marketAction, type MarketAction } from "../ui-logic/extensionState";
import {
  Badge,
  Button,
  ButtonGroup,
  Card,
  ConfirmDialog,
  ErrorNotice,
  Field,
  Input,
  List,
  ListRow,
  Page,
  Segmented,
  Select,
  TabPanel,
  Tabs,
  TextArea,
  useMediaQuery,
} from "../ui";
import {
  appendNew,
  badgeKey,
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

// A success line (gone after a while), a refusal of the page's own, or a
// failed call with its error (both stay until the next action).
interface Message {
  text: string;
  error: boolean;
  failure?: { error: unknown };
}
interface Confirm {
  // The dialog's title and action button, the question, and what changes
  // (a file or folder, or the plugin's id).
  title: string;
  action: string;
  text: string;
  subject?: string;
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

function skillFolder(skill: ExtRecord): string {
  const file = str(skill.filePath);
  return (/\.md$/i.test(file) ? file.replace(/\/[^/]*$/, "") : file) || str(skill.directory);
}

function matches(r: ExtRecord, q: string, extra: string[] = []): boolean {
  if (!q) return true;
  const hay = [str(r.name), str(r.description), ...extra].join("\n").toLowerCase();
  return hay.includes(q.toLowerCase());
}

// Below this width a pack opens in a focused panel instead of beside the list.
const NARROW = `(max-width: ${NARROW_PX - 1}px)`;

export function ExtensionsView() {
  const { t, tb } = useI18n();
  const narrow = useMediaQuery(NARROW);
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
  // Which markets have answered at least once: their count shows from then on.
  const [marketLoaded, setMarketLoaded] = useState<Partial<Record<ExtTab, boolean>>>({});
  const loadedMarket = useCallback((which: ExtTab) => setMarketLoaded((m) => (m[which] ? m : { ...m, [which]: true })), []);

  const [agentForm, setAgentForm] = useState<AgentForm | null>(null);
  const [mcpForm, setMcpForm] = useState<McpForm | null>(null);

  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const show = useCallback((text: string, error = false) => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setMessage({ text, error });
    if (!error) timer.current = setTimeout(() => setMessage(null), MESSAGE_MS);
  }, []);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const fail = useCallback((key: string, e: unknown) => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setMessage({ text: t(`extensions.fail.${key}`), error: true, failure: { error: e } });
  }, [t]);

  // Runs one call with the view's actions disabled.
  const run = useCallback(async (body: () => Promise<void>, failKey: string) => {
    setBusy(true);
    setMessage((m) => (m?.error ? null : m));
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
        loadedMarket("skills");
      })
      .finally(() => setMarketLoading((m) => ({ ...m, skills: false })));
  }, [loadedMarket]);

  const searchMcp = useCallback((query: string, offset: number, rt: Target) =>
    api.searchMCPMarketForRuntime(query, MCP_PAGE, offset, rt).then((r) => {
      const page = list(r);
      mcpFetched.current = offset + page.length;
      setMcpMarket((cur) => (offset === 0 ? appendNew([], page) : appendNew(cur, page)));
      loadedMarket("mcp");
    }), [loadedMarket]);

  // Opening the view.
  useEffect(() => {
    const kinds: MarketKind[] = ["skills", "agents", "commands"];
    const offs = kinds.map((kind) =>
      on(`market:${kind}:updated`, (payload) => {
        if (Array.isArray(payload)) {
          setMarket((m) => ({ ...m, [kind]: payload as ExtRecord[] }));
          loadedMarket(kind);
        }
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
        loadedMarket(kind);
      }
    };
    api.discoverSkillsForRuntime("claude").then((r) => {
      if (Array.isArray(r) && r.length > 0) marketSkillsFor.current = "claude";
      fill("skills")(r);
    }).catch(() => {});
    api.discoverAgents().then(fill("agents")).catch(() => {});
    api.discoverCommands().then(fill("commands")).catch(() => {});
    return () => offs.forEach((off) => off());
  }, [loadPacks, fail, loadedMarket]);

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
    // An editor belongs to the installed list.
    setAgentForm(null);
    setMcpForm(null);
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
        loadedMarket("plugins");
      }).catch(miss);
    }
  };

  const changeTarget = (rt: Target) => {
    if (!BOTH_TARGETS.includes(tab) || rt === target) return;
    setTarget(rt);
    setSelected(null);
    // The list under an open editor is now the other target's.
    setMcpForm(null);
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
      show(tb(no), true);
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
        const id = `${name}@${str(item.marketplace)}`;
        if (marketAction(typed(item, "plugin"), target, plugins) === "update") await api.updatePlugin(id);
        else await api.installPlugin(id);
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
      show(tb("当前推荐包没有可安装内容。"), true);
      return;
    }
    void run(async () => {
      const r = await api.installWorkflowPackForRuntime(pack, target);
      const summary = installSummary(str(pack.name), r);
      show(t(summary.key, summary.params), summary.error);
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
      title: t("extensions.delete"),
      action: t("extensions.delete"),
      text: t(isAgent ? "extensions.confirmDeleteAgent" : "extensions.confirmDeleteCommand", { name }),
      subject: `~/.claude/${isAgent ? "agents" : "commands"}/${name}.md`,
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

  const deleteSkill = (skill: ExtRecord) => {
    const name = str(skill.name);
    setConfirm({
      title: t("extensions.delete"),
      action: t("extensions.delete"),
      text: t("extensions.confirmDeleteSkill", { name }),
      // The folder that goes (the listing's path is the folder or its SKILL.md).
      subject: skillFolder(skill) || name,
      run: () =>
        run(async () => {
          await api.deleteSkillForRuntime(name, target);
          show(t("extensions.skillDeleted"));
          setSelected(null);
          await loadSkills(target);
        }, "delete"),
    });
  };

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
      title: t("extensions.delete"),
      action: t("extensions.delete"),
      text: t("extensions.confirmDeleteMcp", { name }),
      subject: target === "claude" ? "~/.claude/.mcp.json" : "~/.codex/config.toml",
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
      title: t("extensions.plugin.uninstall"),
      action: t("extensions.plugin.uninstall"),
      text: t("extensions.confirmUninstallPlugin", { name: str(p.name) }),
      subject: str(p.id) || str(p.name),
      run: () =>
        run(async () => {
          await api.uninstallPlugin(str(p.id) || str(p.name));
          show(t("extensions.plugin.uninstalled"));
          await loadPlugins();
        }, "delete"),
    });

  // An editor of an item that is no longer in the list under it (deleted,
  // renamed, or the list reloaded for another target) closes.
  useEffect(() => {
    if (busy) return;
    if (agentForm?.original && (tab === "agents" || tab === "commands")) {
      const names = (tab === "agents" ? agents : commands).map((a) => str(a.name));
      if (!names.includes(agentForm.original)) setAgentForm(null);
    }
    if (mcpForm?.original && !mcps.some((m) => str(m.name) === mcpForm.original)) setMcpForm(null);
  }, [agents, commands, mcps, busy, tab, agentForm, mcpForm]);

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
    const key = badgeKey(item);
    return (
      <Badge tone={key === "badgeShared" ? "accent" : key === "badgeCodex" ? "success" : "neutral"} className="ext-badge">
        {t(`extensions.${key}`)}
      </Badge>
    );
  };

  // What a market item's button says, held against the installed list.
  const actionLabel = (action: MarketAction) =>
    action === "installed" ? t("extensions.installedMark") : action === "update" ? t("extensions.marketUpdate") : t(`extensions.${action}`);

  const marketRow = (r: ExtRecord, i: number) => {
    const item = typed(r, TAB_TYPE[tab]);
    const action = marketAction(item, target, installedList as CatalogItem[]);
    const name = str(r.name);
    const link = tab === "mcp" ? mcpLink(item) : "";
    const shownName = tab === "plugins" && str(r.marketplace) ? `${name}@${str(r.marketplace)}` : name;
    return (
      <ListRow
        key={`${name}-${i}`}
        data-testid="ext-market-row"
        data-name={name}
        data-action={action}
        selected={selected === name}
        onSelect={() => (tab === "mcp" ? openMcpItem(r) : setSelected(name))}
        title={<span data-user-content="">{shownName}</span>}
        badges={
          <>
            {badge(r)}
            {action === "update" && (
              <Badge tone="success" data-testid="ext-installed-badge">
                {t("extensions.installedMark")}
              </Badge>
            )}
          </>
        }
        meta={<span data-user-content="">{excerpt(r.description)}</span>}
        details={selected === name && str(r.description) ? <Markdown className="ext-md small" text={str(r.description)} userContent /> : undefined}
        actions={
          <>
            {link && safeExternal(link) && (
              <Button size="sm" variant="quiet" data-testid="ext-link" onClick={() => openLink(link)}>
                {t("extensions.link")}
              </Button>
            )}
            <Button
              size="sm"
              variant={action === "install" || action === "update" ? "primary" : "secondary"}
              data-testid="ext-install"
              disabled={busy || action === "installed"}
              onClick={() => marketInstall(r)}
            >
              {actionLabel(action)}
            </Button>
          </>
        }
      />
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
      <ListRow
        key={`${name}-${i}`}
        data-testid="ext-installed-row"
        data-name={name}
        selected={selected === name}
        onSelect={onPick}
        title={<span data-user-content="">{name}</span>}
        badges={
          tab === "plugins" ? (
            <Badge tone={r.enabled === true ? "success" : "neutral"}>{r.enabled === true ? t("extensions.plugin.on") : t("extensions.plugin.off")}</Badge>
          ) : undefined
        }
        meta={str(r.description) ? <span data-user-content="">{excerpt(r.description)}</span> : undefined}
        actions={
          tab === "plugins" ? (
            <>
              <Button size="sm" data-testid="plugin-toggle" disabled={busy} onClick={() => pluginAction(r, r.enabled === true ? "disable" : "enable")}>
                {r.enabled === true ? t("extensions.plugin.disable") : t("extensions.plugin.enable")}
              </Button>
              <Button size="sm" data-testid="plugin-update" disabled={busy} onClick={() => pluginAction(r, "update")}>
                {t("extensions.plugin.update")}
              </Button>
              <Button size="sm" variant="danger" data-testid="plugin-uninstall" disabled={busy} onClick={() => uninstallPlugin(r)}>
                {t("extensions.plugin.uninstall")}
              </Button>
            </>
          ) : undefined
        }
      />
    );
  };

  const editor = () => {
    if ((tab === "agents" || tab === "commands") && agentForm) {
      const f = agentForm;
      const set = (patch: Partial<AgentForm>) => setAgentForm({ ...f, ...patch });
      return (
        <Card className="ext-editor" data-testid="ext-editor" title={f.original ? <span data-user-content="">{f.original}</span> : t(tab === "agents" ? "extensions.newAgent" : "extensions.newCommand")}>
          <form
            className="form-stack"
            noValidate
            onSubmit={(e) => {
              e.preventDefault();
              saveEntry();
            }}
          >
            <Field label={t("extensions.name")}>
              {(p) => (
                <Input {...p} className="mono" data-testid="ext-name" placeholder={tab === "agents" ? "agent-name" : "command-name"} value={f.name} onChange={(e) => set({ name: e.target.value })} />
              )}
            </Field>
            {tab === "agents" && (
              <>
                <Field label={t("extensions.description")}>
                  {(p) => <Input {...p} data-testid="ext-description" value={f.description} onChange={(e) => set({ description: e.target.value })} />}
                </Field>
                <Field label={t("extensions.model")}>
                  {(p) => (
                    <Select {...p} data-testid="ext-model" value={f.model} onChange={(e) => set({ model: e.target.value })}>
                      {["opus", "sonnet", "haiku"].map((m) => (
                        <option key={m} value={m}>
                          {m}
                        </option>
                      ))}
                    </Select>
                  )}
                </Field>
              </>
            )}
            <Field label={t("extensions.content")}>
              {(p) => <TextArea {...p} className="ext-content mono" data-testid="ext-content" value={f.content} onChange={(e) => set({ content: e.target.value })} />}
            </Field>
            <ButtonGroup>
              <Button type="submit" variant="primary" data-testid="ext-save" disabled={busy}>
                {t("common.save")}
              </Button>
              {f.original && (
                <Button variant="danger" data-testid="ext-delete" disabled={busy} onClick={() => deleteEntry(f.original!)}>
                  {t("extensions.delete")}
                </Button>
              )}
            </ButtonGroup>
          </form>
        </Card>
      );
    }
    if (tab === "mcp" && sub === "installed" && mcpForm) {
      const f = mcpForm;
      const set = (patch: Partial<McpForm>) => setMcpForm({ ...f, ...patch });
      return (
        <Card className="ext-editor" data-testid="ext-editor" title={f.original ? <span data-user-content="">{f.original}</span> : t("extensions.newMcp")}>
          <form
            className="form-stack"
            noValidate
            onSubmit={(e) => {
              e.preventDefault();
              saveMcp();
            }}
          >
            <Field label={t("extensions.name")}>
              {(p) => <Input {...p} className="mono" data-testid="mcp-name" placeholder="server-name" value={f.name} onChange={(e) => set({ name: e.target.value })} />}
            </Field>
            <Field label={t("extensions.command")}>
              {(p) => <Input {...p} className="mono" data-testid="mcp-command" placeholder="npx" value={f.command} onChange={(e) => set({ command: e.target.value })} />}
            </Field>
            <Field label={t("extensions.arguments")} hint={t("extensions.mcpArgs")}>
              {(p) => <Input {...p} className="mono" data-testid="mcp-args" value={f.args} onChange={(e) => set({ args: e.target.value })} />}
            </Field>
            <Field label={t("extensions.env")} hint={t("extensions.envHint")}>
              {(p) => <TextArea {...p} className="mono" data-testid="mcp-env" placeholder="KEY=VALUE" value={f.env} onChange={(e) => set({ env: e.target.value })} />}
            </Field>
            <ButtonGroup>
              <Button type="submit" variant="primary" data-testid="mcp-save" disabled={busy}>
                {t("common.save")}
              </Button>
              {f.original && (
                <Button variant="danger" data-testid="mcp-delete" disabled={busy} onClick={() => deleteMcp(f.original!)}>
                  {t("extensions.delete")}
                </Button>
              )}
            </ButtonGroup>
          </form>
        </Card>
      );
    }
    if (tab === "skills" && sub === "installed" && selected) {
      const s = skills.find((k) => str(k.name) === selected);
      if (!s) return null;
      return (
        <Card className="ext-editor" data-testid="skill-details" title={<span data-user-content="">{str(s.name)}</span>}>
          {str(s.description) && <Markdown className="ext-md small" text={str(s.description)} userContent />}
          <dl className="facts small">
            <dt>{t("extensions.folder")}</dt>
            <dd className="mono ext-path" data-user-content="">{str(s.directory)}</dd>
            <dt>{t("extensions.path")}</dt>
            <dd className="mono ext-path" data-user-content="">{str(s.filePath)}</dd>
            {str(s.license) && (
              <>
                <dt>{t("extensions.license")}</dt>
                <dd>{str(s.license)}</dd>
              </>
            )}
          </dl>
          {s.isSymlink === true && (
            <div>
              <Badge>{t("extensions.symlink")}</Badge>
            </div>
          )}
          <ButtonGroup>
            <Button disabled={busy} onClick={() => void run(() => api.openSkillDirForRuntime(str(s.directory), target), "load")}>
              {t("extensions.openDirectory")}
            </Button>
            <Button variant="danger" data-testid="skill-delete" disabled={busy} onClick={() => deleteSkill(s)}>
              {t("extensions.delete")}
            </Button>
          </ButtonGroup>
        </Card>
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

  // The installed list that holds items of a type (a pack mixes them).
  const installedOfType = (type: unknown): CatalogItem[] =>
    (({ skill: skills, agent: agents, command: commands, mcp: mcps, plugin: plugins } as Record<string, ExtRecord[]>)[str(type)] ?? []) as CatalogItem[];

  const packDetail = (p: { pack: ExtRecord; items: CatalogItem[] }) => {
    const progress = packProgress(p.items, target);
    return (
      <Card className={`ext-pack-detail ext-color-${packColor(p.pack.color)}`} data-testid="pack-detail" title={<span data-user-content="">{str(p.pack.name)}</span>} description={<span data-user-content="">{splitRoles(p.pack.audience).join(" · ")}</span>}>
        <Markdown className="ext-md" text={str(p.pack.description)} userContent />
        {str(p.pack.goal) && (
          <div className="small">
            <span className="strong">{t("extensions.goal")}:</span> <span data-user-content="">{str(p.pack.goal)}</span>
          </div>
        )}
        {groupByType(p.items).map((g) => (
          <div key={g.type} className="ext-pack-group" data-testid={`pack-group-${g.type}`}>
            <div className="small strong">{t(`extensions.type.${g.type}`)}</div>
            {g.items.map((i, n) => {
              const action = marketAction(i, target, installedOfType(i.type));
              return (
                <div key={`${str(i.name)}-${n}`} className="ext-pack-item small" data-testid="pack-item" data-action={action}>
                  <span className="mono" data-user-content="">{str(i.name)}</span>{" "}
                  {action === "installed" || action === "update" ? (
                    <Badge tone="success">{t("extensions.installedMark")}</Badge>
                  ) : (
                    <span className="muted">{actionLabel(action)}</span>
                  )}
                </div>
              );
            })}
          </div>
        ))}
        <div className="small strong" data-testid="pack-progress">
          {t("extensions.packProgress", progress)}
        </div>
        <ButtonGroup>
          <Button variant="primary" data-testid="pack-install" disabled={busy} onClick={() => installPack(p.pack)}>
            {t("extensions.installPack")}
          </Button>
          {narrow && (
            <Button data-testid="pack-close" onClick={() => setFocused(false)}>
              {t("common.close")}
            </Button>
          )}
        </ButtonGroup>
      </Card>
    );
  };

  const packsView = () => (
    <div className="form-stack">
      <div className="form-stack tight">
        <div className="strong">{t("extensions.packsHeading")}</div>
        <div className="small muted" data-testid="pack-counts">
          {t("extensions.packCounts", {
            packs: shownPacks.length,
            roles: roles.length,
            featured: shownPacks.filter((p) => p.pack.featured === true).length,
            items: shownPacks.reduce((n, p) => n + p.items.length, 0),
          })}
        </div>
      </div>
      <div className="ext-toolbar">
        <Select className="ext-role" aria-label={t("extensions.allRoles")} data-testid="pack-role" value={role} onChange={(e) => setRole(e.target.value)}>
          <option value="">{t("extensions.allRoles")}</option>
          {roles.map((r) => (
            <option key={r} value={r} data-user-content="">
              {r}
            </option>
          ))}
        </Select>
      </div>
      <div className={narrow ? "ext-split ext-split-narrow" : "ext-split"}>
        {!(narrow && focused) && (
          <List className="ext-list" data-testid="pack-list">
            {filteredPacks.map((p) => (
              <ListRow
                key={str(p.pack.id)}
                className={`ext-pack-row ext-color-${packColor(p.pack.color)}`}
                data-testid="pack-row"
                data-id={str(p.pack.id)}
                selected={current === p}
                onSelect={() => {
                  setSelected(str(p.pack.id));
                  setFocused(true);
                }}
                title={<span data-user-content="">{str(p.pack.name)}</span>}
                meta={<span data-user-content="">{excerpt(p.pack.description)}</span>}
              />
            ))}
          </List>
        )}
        {current && (!narrow || focused) && packDetail(current)}
      </div>
    </div>
  );

  const canBoth = BOTH_TARGETS.includes(tab);
  const shownInstalled = filterRows(installedList, false);
  const shownMarket = filterRows(marketList, true);
  const onMcpMarket = tab === "mcp" && sub === "market";
  const searchMcpNow = () => void run(() => searchMcp(mcpQuery, 0, target), "search");

  const toolbar = (
    <div className="ext-toolbar">
      <Input
        type="search"
        className="ext-search"
        aria-label={t("extensions.search")}
        data-testid="ext-search"
        placeholder={t("extensions.search")}
        value={onMcpMarket ? mcpQuery : search}
        onChange={(e) => (onMcpMarket ? setMcpQuery(e.target.value) : setSearch(e.target.value))}
        onKeyDown={(e) => {
          if (e.key === "Enter" && onMcpMarket) searchMcpNow();
        }}
      />
      {onMcpMarket && (
        <Button data-testid="mcp-search" disabled={busy} onClick={searchMcpNow}>
          {t("extensions.searchButton")}
        </Button>
      )}
      {sub === "market" && (tab === "skills" || tab === "agents" || tab === "commands") && (
        <Button data-testid="ext-refresh" disabled={busy} onClick={refresh}>
          {t("extensions.refresh")}
        </Button>
      )}
      {sub === "installed" && (tab === "agents" || tab === "commands") && (
        <>
          <Button
            data-testid="ext-new"
            icon={<span aria-hidden="true">+</span>}
            onClick={() => {
              setSelected(null);
              startEdit(tab, null, {});
            }}
          >
            {t(tab === "agents" ? "extensions.newAgent" : "extensions.newCommand")}
          </Button>
          <Button onClick={() => void run(() => (tab === "agents" ? api.openAgentsDir() : api.openCommandsDir()), "load")}>{t("extensions.open")}</Button>
        </>
      )}
      {sub === "installed" && tab === "skills" && (
        <Button onClick={() => void run(() => api.openSkillsDirForRuntime(target), "load")}>{t("extensions.openSkillsDir")}</Button>
      )}
      {sub === "installed" && tab === "mcp" && (
        <>
          <Button
            data-testid="mcp-new"
            icon={<span aria-hidden="true">+</span>}
            onClick={() => {
              setSelected(null);
              editMcp(null);
            }}
          >
            {t("extensions.newMcp")}
          </Button>
          <Button onClick={() => void run(() => api.openMCPConfigForRuntime(target), "load")}>{t("extensions.openConfig")}</Button>
        </>
      )}
    </div>
  );

  const rows = sub === "market" ? shownMarket : shownInstalled;
  const lists = (
    <Tabs
      value={sub}
      onValueChange={(next) => {
        if (next === "market") openMarket();
        else {
          setSub("installed");
          setSelected(null);
          setAgentForm(null);
          setMcpForm(null);
        }
      }}
      look="pill"
      label={t(`extensions.tab.${tab}`)}
      items={[
        {
          value: "installed",
          testId: "ext-sub-installed",
          label: (
            <>
              {t("extensions.installedTab")} <span className="ext-count" data-testid="ext-count-installed">{installedList.length}</span>
            </>
          ),
        },
        {
          value: "market",
          testId: "ext-sub-market",
          label: (
            <>
              {t("extensions.market")}
              {marketLoaded[tab] && (
                <>
                  {" "}
                  <span className="ext-count" data-testid="ext-count-market">
                    {marketList.length}
                  </span>
                </>
              )}
            </>
          ),
        },
      ]}
    >
      <TabPanel value={sub} className="form-stack">
        {toolbar}
        <div className={narrow ? "ext-split ext-split-narrow" : "ext-split"}>
          <List className="ext-list" data-testid={`ext-list-${sub}`}>
            {sub === "market" && loading ? (
              <div className="muted small ext-list-note" data-testid="ext-loading" role="status">
                {t("common.loading")}
              </div>
            ) : (
              rows.map(sub === "market" ? marketRow : installedRow)
            )}
            {sub === "market" && tab === "mcp" && mcpMarket.length > 0 && (
              <div className="ext-list-note">
                <Button size="sm" data-testid="mcp-more" disabled={busy} onClick={() => void run(() => searchMcp(mcpQuery, mcpFetched.current, target), "search")}>
                  {t("extensions.more")}
                </Button>
              </div>
            )}
          </List>
          {editor()}
        </div>
      </TabPanel>
    </Tabs>
  );

  return (
    <Page view="extensions" title={t("extensions.viewTitle")} subtitle={t("extensions.viewSubtitle")} wide>
      <Tabs
        value={tab}
        onValueChange={openTab}
        label={t("extensions.viewTitle")}
        items={EXT_TABS.map((k) => ({ value: k, label: t(`extensions.tab.${k}`), testId: `ext-tab-${k}` }))}
      >
        <div className="ext-target">
          <span className="small strong" id="ext-target-label">
            {t("extensions.installTarget")}
          </span>
          <Segmented
            value={target}
            onChange={changeTarget}
            label={t("extensions.installTarget")}
            size="sm"
            choices={(["claude", "codex"] as Target[]).map((rt) => ({
              value: rt,
              label: rt === "claude" ? "Claude" : "Codex",
              testId: `ext-target-${rt}`,
              disabled: !canBoth && rt === "codex",
            }))}
          />
          <span className="small muted ext-target-hint" data-testid="ext-target-hint">
            {t(target === "claude" ? "extensions.hintClaude" : "extensions.hintCodex")}
          </span>
        </div>
        {message?.failure ? (
          <ErrorNotice
            className="ext-message-notice"
            error={message.failure.error}
            context={message.text}
            testId="ext-message"
            data={{ "data-error": "true" }}
            onDismiss={() => setMessage(null)}
          />
        ) : (
          message && (
            <div className={message.error ? "ext-message ext-message-error" : "ext-message"} data-testid="ext-message" data-error={message.error} role={message.error ? "alert" : "status"}>
              {message.text}
            </div>
          )
        )}
        <TabPanel value={tab} className="form-stack">
          {tab === "recommended" ? (
            <>
              {toolbar}
              {packsView()}
            </>
          ) : (
            lists
          )}
        </TabPanel>
      </Tabs>
      <ConfirmDialog
        open={confirm !== null}
        testId="ext-confirm"
        okTestId="ext-confirm-ok"
        title={confirm?.title ?? ""}
        message={confirm?.text ?? ""}
        subject={confirm?.subject ? <code className="ext-path" data-user-content="">{confirm.subject}</code> : undefined}
        confirmLabel={confirm?.action ?? ""}
        onCancel={() => setConfirm(null)}
        onConfirm={() => {
          const c = confirm;
          setConfirm(null);
          if (c) void c.run();
        }}
      />
    </Page>
  );
}
