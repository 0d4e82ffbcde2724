// What a market item's action shows, held against what is installed on
// disk: an installed item shows Installed (and Update when the market
// offers a newer version of it), anything else the install rules of
// views/extensionsRules.
import { buttonKey, type CatalogItem, type Target } from "../views/extensionsRules";
import { isNewerVersion } from "./version";

export type MarketAction = "installed" | "update" | "install" | "comingSoon" | "claudeOnly" | "codexOnly";

const str = (v: unknown): string => (typeof v === "string" ? v.trim() : "");

// The installed record that is this market item: a plugin by its id (name
// "@" marketplace), anything else by name, a skill also by its folder.
export function installedRecordOf(item: CatalogItem, installed: readonly CatalogItem[] | null | undefined): CatalogItem | undefined {
  const list = installed ?? [];
  const name = str(item.name);
  const marketplace = str(item.marketplace);
  if (marketplace) {
    const id = `${name}@${marketplace}`;
    const plugin = list.find((r) => str(r.id) === id || (str(r.name) === name && str(r.marketplace) === marketplace));
    if (plugin) return plugin;
    return undefined;
  }
  const dir = str(item.directory);
  return list.find((r) => (name !== "" && str(r.name) === name) || (dir !== "" && (str(r.directory) === dir || str(r.name) === dir)));
}

export function marketAction(item: CatalogItem, target: Target, installed?: readonly CatalogItem[] | null): MarketAction {
  const record = installedRecordOf(item, installed);
  if (record || item.installed === true) {
    const have = str(record?.version);
    return have && isNewerVersion(str(item.version), have) ? "update" : "installed";
  }
  return buttonKey(item, target);
}
