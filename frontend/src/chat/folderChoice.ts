// Choosing the working folder of a new agent session: what to ask the
// folder listing for the typed text, and the suggestions (this runtime's
// recent session folders first, then the listed folders).

export interface FolderQuery {
  // The folder to list ("" = the home folder) and the text its entries
  // must contain.
  path: string;
  query: string;
}

// The listing that completes `text`: an absolute path lists its parent
// with its last part as the query; a path ending in "/" lists that folder;
// a relative text is looked up in the home folder. Blank text asks nothing.
export function folderQuery(text: string): FolderQuery | null {
  const value = text.trim();
  if (!value) return null;
  const cut = value.lastIndexOf("/");
  if (cut < 0) return { path: "", query: value };
  const folder = value.slice(0, cut);
  return { path: folder === "" ? "/" : folder, query: value.slice(cut + 1) };
}

export interface FolderSource {
  workingDir?: string;
  updatedAt?: string;
}

// Distinct folders of the sessions, the most recently changed first.
export function recentFolders(sessions: readonly FolderSource[], limit = 5): string[] {
  const ordered = [...sessions].sort((a, b) => (Date.parse(b.updatedAt ?? "") || 0) - (Date.parse(a.updatedAt ?? "") || 0));
  const out: string[] = [];
  for (const s of ordered) {
    const dir = (s.workingDir ?? "").trim();
    if (dir && !out.includes(dir)) out.push(dir);
    if (out.length >= limit) break;
  }
  return out;
}

export interface FolderSuggestion {
  path: string;
  recent: boolean;
}

const strip = (p: string) => (p.length > 1 && p.endsWith("/") ? p.slice(0, -1) : p);

// The recent folders that hold the typed text (all of them for a blank
// text), then the listed folders that are not among them.
export function folderSuggestions(recent: readonly string[], listed: ReadonlyArray<{ path: string; isDir: boolean }>, text: string): FolderSuggestion[] {
  const typed = strip(text.trim()).toLowerCase();
  const mine = recent.filter((r) => !typed || (r.toLowerCase().includes(typed) && strip(r).toLowerCase() !== typed));
  const out: FolderSuggestion[] = mine.map((path) => ({ path, recent: true }));
  for (const e of listed) {
    if (!e.isDir || !e.path) continue;
    const path = strip(e.path);
    if (!out.some((s) => strip(s.path) === path)) out.push({ path, recent: false });
  }
  return out;
}
