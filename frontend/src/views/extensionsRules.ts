// Pure rules of the extensions view: which agent an item belongs to, whether
// it can be installed there, the texts of its badge and button, and the small
// parsers and summaries the view uses. No React and no calls here.

export type Target = "claude" | "codex";
export type ItemType = "skill" | "agent" | "command" | "mcp" | "plugin";

export interface CatalogItem {
  type?: string;
  name?: string;
  description?: string;
  key?: string;
  installed?: boolean;
  runtimeTargets?: unknown;
  runtime_targets?: unknown;
  installAdapter?: unknown;
  install_adapter?: unknown;
  [field: string]: unknown;
}

export const TYPE_ORDER: ItemType[] = ["skill", "agent", "command", "mcp", "plugin"];

// The agents an item can go to; without a list, skills go to both and every
// other type to Claude only.
export function itemTargets(item: CatalogItem): Target[] {
  const listed = Array.isArray(item.runtimeTargets)
    ? item.runtimeTargets
    : Array.isArray(item.runtime_targets)
      ? item.runtime_targets
      : [];
  const out: Target[] = [];
  for (const raw of listed) {
    const v = typeof raw === "string" ? raw.trim().toLowerCase() : "";
    if ((v === "claude" || v === "codex") && !out.includes(v)) out.push(v);
  }
  if (out.length > 0) return out;
  return item.type === "skill" ? ["claude", "codex"] : ["claude"];
}

export function itemAdapter(item: CatalogItem): string {
  const given = typeof item.installAdapter === "string" ? item.installAdapter : typeof item.install_adapter === "string" ? item.install_adapter : "";
  if (given.trim()) return given.trim().toLowerCase();
  const targets = itemTargets(item);
  const both = targets.includes("claude") && targets.includes("codex");
  const codexOnly = targets.length === 1 && targets[0] === "codex";
  switch (item.type) {
    case "skill":
      return both ? "shared-skill" : codexOnly ? "codex-skill" : "claude-skill";
    case "agent":
      return "claude-agent";
    case "command":
      return "claude-command";
    case "mcp":
      return both ? "shared-mcp" : codexOnly ? "codex-mcp" : "claude-mcp";
    case "plugin":
      return "claude-plugin";
    default:
      return "";
  }
}

export function isShown(item: CatalogItem, target: Target): boolean {
  return itemTargets(item).includes(target);
}

export function isInstallable(item: CatalogItem, target: Target): boolean {
  if (!isShown(item, target)) return false;
  const adapter = itemAdapter(item);
  return adapter.startsWith("shared-") || adapter.startsWith(`${target}-`);
}

// Keys under "extensions." of the badge and the install button.
export function badgeKey(item: CatalogItem): "badgeShared" | "badgeCodex" | "badgeClaude" {
  const targets = itemTargets(item);
  if (targets.length >= 2) return "badgeShared";
  return targets[0] === "codex" ? "badgeCodex" : "badgeClaude";
}

export function buttonKey(item: CatalogItem, target: Target): "install" | "comingSoon" | "claudeOnly" | "codexOnly" {
  if (isInstallable(item, target)) return "install";
  if (isShown(item, target)) return "comingSoon";
  return itemTargets(item)[0] === "codex" ? "codexOnly" : "claudeOnly";
}

const TYPE_LABEL: Record<string, string> = { skill: "Skill", agent: "Agent", command: "Command", mcp: "MCP", plugin: "Plugin" };

// The sentence that refuses an install before any call; null when allowed.
export function refusal(item: CatalogItem, type: ItemType, target: Target): string | null {
  const typed: CatalogItem = { ...item, type: item.type ?? type };
  if (isInstallable(typed, target)) return null;
  const label = TYPE_LABEL[type] ?? type;
  if (target === "codex" && (type === "agent" || type === "command" || type === "plugin")) {
    return `${label} 当前仅支持安装到 Claude。`;
  }
  return `当前运行时暂不支持该 ${label} 安装。`;
}

// Roles of a pack's audience, split at "/", ",", "|", "，" and "、".
export function splitRoles(audience: unknown): string[] {
  if (typeof audience !== "string") return [];
  return audience
    .split(/[/,|，、]/)
    .map((r) => r.trim())
    .filter(Boolean);
}

// Plain-text excerpt of Markdown for list entries.
export function excerpt(markdown: unknown): string {
  if (typeof markdown !== "string") return "";
  let s = markdown.replace(/!\[([^\]]*)\]\([^)]*\)/g, "$1").replace(/\[([^\]]*)\]\([^)]*\)/g, "$1");
  s = s.replace(/[`>#*_~\-\r\n]/g, " ").replace(/\s+/g, " ").trim();
  const chars = Array.from(s);
  return chars.length > 140 ? `${chars.slice(0, 139).join("")}...` : s;
}

export function splitArgs(text: string): string[] {
  return text.split(/\s+/).filter(Boolean);
}

// One KEY=VALUE a line, split at the first "="; lines without a name are dropped.
export function parseEnv(text: string): Record<string, string> | undefined {
  const env: Record<string, string> = {};
  let any = false;
  for (const line of text.split(/\r?\n/)) {
    const at = line.indexOf("=");
    const name = (at < 0 ? line : line.slice(0, at)).trim();
    if (!name) continue;
    env[name] = at < 0 ? "" : line.slice(at + 1).trim();
    any = true;
  }
  return any ? env : undefined;
}

export function formatEnv(env: unknown): string {
  if (!env || typeof env !== "object") return "";
  return Object.entries(env as Record<string, unknown>)
    .map(([k, v]) => `${k}=${String(v ?? "")}`)
    .join("\n");
}

export interface PackInstallResult {
  installedCount?: number;
  skippedCount?: number;
  failedItems?: unknown[] | null;
}

// The summary of a pack install and whether it reads as an error.
// What a pack install reports: a dictionary key (extensions.pack.*) with its
// values; with failed items it is an error.
export function installSummary(
  name: string,
  r: PackInstallResult | null | undefined,
): { key: string; params: Record<string, string | number>; error: boolean } {
  const installed = r?.installedCount ?? 0;
  const skipped = r?.skippedCount ?? 0;
  const failed = Array.isArray(r?.failedItems) ? r!.failedItems!.length : 0;
  if (failed > 0) return { key: "extensions.pack.installedFailed", params: { name, installed, skipped, failed }, error: true };
  if (skipped > 0) return { key: "extensions.pack.installedSkipped", params: { name, installed, skipped }, error: false };
  return { key: "extensions.pack.installed", params: { name, count: installed }, error: false };
}

export function groupByType(items: CatalogItem[]): Array<{ type: ItemType; items: CatalogItem[] }> {
  return TYPE_ORDER.map((type) => ({ type, items: items.filter((i) => i.type === type) })).filter((g) => g.items.length > 0);
}

// "Installed {installed}/{total}" over the installable items of a pack.
export function packProgress(items: CatalogItem[], target: Target): { installed: number; total: number } {
  const installable = items.filter((i) => isInstallable(i, target));
  const installed = installable.filter((i) => i.installed === true).length;
  return { installed: Math.min(installed, installable.length), total: installable.length };
}

export const PACK_COLORS = ["blue", "emerald", "amber", "rose", "slate"];
export function packColor(color: unknown): string {
  return typeof color === "string" && PACK_COLORS.includes(color) ? color : "blue";
}

// Appends the items of a further market page whose names are not listed yet.
export function appendNew<T extends { name?: unknown }>(cur: T[], more: T[]): T[] {
  const seen = new Set(cur.map((i) => String(i.name ?? "")));
  const out = [...cur];
  for (const i of more) {
    const n = String(i.name ?? "");
    if (seen.has(n)) continue;
    seen.add(n);
    out.push(i);
  }
  return out;
}

// The link of a market MCP server: repository, else homepage, else for the
// Glama directory its server list page.
export function mcpLink(item: CatalogItem): string {
  for (const k of ["repository", "homepage"]) {
    const v = item[k];
    if (typeof v === "string" && v.trim()) return v.trim();
  }
  const source = String(item.source ?? "").toLowerCase();
  return source.includes("glama") ? "https://glama.ai/mcp/servers" : "";
}

export function safeExternal(url: string): boolean {
  return /^https?:\/\//i.test(url.trim());
}
