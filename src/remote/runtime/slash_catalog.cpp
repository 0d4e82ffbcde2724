/*
 * Builds the list of slash commands for one runtime from built-in rows and from Markdown files in
 * global, project and plugin folders. The sources are collected first, each folder is scanned into
 * entries, and a table keyed by command name keeps the entry with the highest priority. Only then
 * is the query applied and the result sorted. A missing folder is skipped and an unparsable file
 * is logged, while other folder errors fail the whole listing.
 */
#include "remote/runtime/slash_catalog.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/fs.h"
#include "base/strings.h"
#include "foundation/applog/applog.h"
#include "foundation/clientmanager/plugins.h"
#include "foundation/systempaths/systempaths.h"
#include "remote/runtime/ascii_match.h"
#include "remote/runtime/catalog.h"
#include "remote/runtime/dir_entries.h"
#include "base/syserr.h"

namespace veltrix::remote {
namespace {

using protocol::SlashCommandEntry;

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

enum class walkAction { kContinue, kSkipDir, kStop };
using walkVisitor = std::function<walkAction(const std::string& path, const std::string& name, bool isDir)>;

// Walks the tree below `folder` in lexical order; symbolic links are
// reported as entries and never followed. Returns false once a visitor
// asked to stop.
Result<bool> walkBelow(const std::string& folder, const walkVisitor& visit) {
  // A folder that cannot be read, at any depth, ends the whole walk with its error. A folder is
  // reported to the visitor before its contents, which is what lets the visitor skip it.
  auto entries = TRY(fs::ReadDir(folder));
  for (const auto& e : entries) {
    std::string path = fs::Join({folder, e.name});
    walkAction action = visit(path, e.name, e.is_dir);
    if (action == walkAction::kStop) return false;
    if (!e.is_dir || action == walkAction::kSkipDir) continue;
    bool goOn = TRY(walkBelow(path, visit));
    // A stop deep in the tree has to be passed up through every level; otherwise the parent
    // folders would go on with their remaining entries.
    if (!goOn) return false;
  }
  return true;
}

// stat of a path; the error worded as the file system reports it.
Result<struct stat> statPath(const std::string& path) {
  // stat follows symbolic links, so a link to a folder passes the callers' S_ISDIR checks,
  // although the walk does not descend into links it meets.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(syserr::PathError("stat", path, errno));
  return st;
}

bool isCommandFileName(const std::string& name) {
  std::string lower = lowerText(name);
  return strings::HasSuffix(lower, ".md") && lower != "readme.md";
}

// The extension of the last path component, dot included, or "".
std::string_view pathExt(std::string_view path) {
  // Searching backwards and stopping at the slash keeps a dot in a folder name out of the result:
  // "git/push.md" gives ".md", "v1.2/push" gives "".
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

// Display order of the sources, lower first; it is separate from the merge priority that decides
// which duplicate survives. The colon in each prefix test keeps "plugin-disabled:x" from matching
// as "plugin". An unknown source ranks with "project".
int sourceRank(std::string_view source) {
  if (source == "project") return 0;
  if (source == "global") return 1;
  if (source == "native") return 2;
  if (source == "built-in") return 3;
  if (source == "plugin" || strings::HasPrefix(source, "plugin:")) return 4;
  if (source == "plugin-disabled" || strings::HasPrefix(source, "plugin-disabled:")) return 5;
  if (source == "plugin-catalog" || strings::HasPrefix(source, "plugin-catalog:")) return 6;
  return 0;
}

// The slash is removed before the trimming and lowering, so "/Dep " becomes "dep" and a lone "/"
// becomes empty, which matches everything.
std::string normalizedQuery(std::string_view query) {
  return lowerText(strings::TrimSpace(strings::TrimPrefix(query, "/")));
}

std::vector<std::string> splitLines(std::string_view text) { return strings::Split(text, "\n"); }

}  // namespace

// The visitor returns true to stop early, and such a stop still counts as success. Folders
// starting with a dot are skipped below the root, but the root itself is not tested, so a root
// inside ".claude" works.
Result<void> walkSlashCommandFiles(const std::string& root, const std::function<bool(const std::string& path)>& visit) {
  auto walked = walkBelow(root, [&](const std::string& path, const std::string& name, bool isDir) {
    if (isDir) return strings::HasPrefix(name, ".") ? walkAction::kSkipDir : walkAction::kContinue;
    if (!isCommandFileName(name)) return walkAction::kContinue;
    return visit(path) ? walkAction::kStop : walkAction::kContinue;
  });
  if (!walked) return Fail(walked.error());
  return {};
}

// Any id other than Codex, an empty one included, is treated as Claude.
std::string runtimeKindFromID(std::string_view id) {
  return lowerForASCIIMatch(strings::TrimSpace(id)) == kRuntimeCodex ? std::string(kRuntimeCodex)
                                                                     : std::string(kRuntimeClaude);
}

Result<std::vector<SlashCommandEntry>> ListSlashCommandsForRuntime(std::string_view runtimeID,
                                                                  std::string_view workingDir,
                                                                  std::string_view query) {
  return listSlashCommandsForContext(runtimeKindFromID(runtimeID), workingDir, query);
}

Result<std::vector<SlashCommandEntry>> listSlashCommandsForContext(std::string_view kind, std::string_view workingDir,
                                                                  std::string_view query) {
  auto sources = TRY(runtimeSlashCommandSources(kind, strings::TrimSpace(workingDir)));

  slashCommandMergeTable table;
  // The built-in rows go in first, so a file command of the same name and equal or higher priority
  // replaces them.
  for (const auto& row : runtimeBuiltinSlashCommands(kind)) {
    mergeSlashCommandEntry(table, row.Name, row.Summary, row.Source, row.ArgumentHint,
                           row.Source == "native" ? kSlashPriorityNative : kSlashPriorityBuiltin);
  }
  for (const auto& src : sources) {
    auto entries = scanSlashCommandDir(src.path, src.source);
    if (!entries) {
      // Having no commands folder is normal for a user or project, so it must not fail the
      // listing.
      if (entries.error().kind() == ErrorKind::kNotFound) continue;
      return Fail(entries.error());
    }
    for (const auto& e : *entries) {
      mergeSlashCommandEntry(table, e.Name, e.Summary, e.Source, e.ArgumentHint, src.priority);
    }
  }

  std::vector<SlashCommandEntry> out;
  // Filtering comes after merging; done earlier, a command overridden by another source could
  // reappear whenever its replacement did not match the query.
  for (const auto& [key, item] : table) {
    const auto& e = item.entry;
    if (slashCommandMatchesQuery(e.Name, e.Summary, e.Source, e.ArgumentHint, query)) out.push_back(e);
  }
  sortSlashCommands(out, query);
  return out;
}

Result<std::vector<slashCommandSource>> runtimeSlashCommandSources(std::string_view kind, std::string_view workingDir) {
  std::vector<slashCommandSource> sources;
  if (kind == kRuntimeCodex) {
    sources.push_back({systempaths::CodexCommandsDir(), "global", kSlashPriorityGlobal});
    // Without a working folder the joined path would be relative to the process's own folder, so
    // no project source is added.
    if (!workingDir.empty()) {
      sources.push_back({fs::Join({workingDir, ".codex", "commands"}), "project", kSlashPriorityProject});
    }
    return sources;
  }
  sources.push_back({systempaths::CommandsDir(), "global", kSlashPriorityGlobal});
  auto plugins = TRY(scanClaudePluginCommandSources());
  for (auto& p : plugins) sources.push_back(std::move(p));
  if (!workingDir.empty()) {
    sources.push_back({fs::Join({workingDir, ".claude", "commands"}), "project", kSlashPriorityProject});
  }
  return sources;
}

Result<std::vector<slashCommandSource>> scanClaudePluginCommandSources() {
  auto plugins = clientmanager::ListPlugins();
  if (!plugins) return Fail(plugins.error());

  std::vector<slashCommandSource> sources;
  // Holds the folders already claimed by installed plugins. The marketplace scan receives it
  // afterwards, so an installed plugin's folder is not listed a second time as a catalogue entry.
  // Paths are compared as text.
  std::set<std::string> taken;
  for (const auto& plugin : *plugins) {
    // A plugin without a folder has no commands (its "commands" would be
    // a folder relative to wherever the program runs).
    if (strings::TrimSpace(plugin.InstallPath).empty()) continue;
    std::string dir = fs::Join({plugin.InstallPath, "commands"});
    auto st = statPath(dir);
    // Any stat failure here only drops this plugin's commands, whereas a failed plugin listing
    // above ends the call.
    if (!st || !S_ISDIR(st->st_mode) || taken.count(dir) != 0) continue;
    taken.insert(dir);
    std::string label = plugin.Enabled ? "plugin" : "plugin-disabled";
    std::string name = trimmed(plugin.Name);
    if (!name.empty()) label += ":" + name;
    sources.push_back({dir, std::move(label), plugin.Enabled ? kSlashPriorityPlugin : kSlashPriorityPluginDisabled});
  }

  auto catalogued = TRY(scanMarketplacePluginCommandSources(taken));
  for (auto& s : catalogued) sources.push_back(std::move(s));
  return sources;
}

Result<std::vector<slashCommandSource>> scanMarketplacePluginCommandSources(std::set<std::string>& taken) {
  std::vector<slashCommandSource> sources;
  std::string root = clientmanager::PluginsDir();
  if (strings::TrimSpace(root).empty()) return sources;
  auto st = statPath(root);
  if (!st) {
    if (st.error().kind() == ErrorKind::kNotFound) return sources;
    return Fail(st.error());
  }
  if (!S_ISDIR(st->st_mode)) return sources;

  // Looks for folders named "commands" at any depth, those below dot folders included.
  auto walked = walkBelow(root, [&](const std::string& path, const std::string& name, bool isDir) {
    if (!isDir || name != "commands") return walkAction::kContinue;
    if (taken.count(path) == 0) {
      std::string label = "plugin-catalog";
      std::string inferred = inferPluginCommandSourceName(path);
      if (!inferred.empty()) label += ":" + inferred;
      sources.push_back({path, std::move(label), kSlashPriorityPluginCatalog});
      taken.insert(path);
    }
    // scanSlashCommandDir later reads this folder recursively, so descending now would turn a
    // nested "commands" folder into a second source for the same files.
    return walkAction::kSkipDir;
  });
  if (!walked) return Fail(walked.error());
  return sources;
}

// Takes the name from the folder above the last "commands" component. "/m/git/commands" gives
// "git"; in "/m/git/.claude/commands" the parent starts with a dot, so the one above it is used,
// again "git". Without a usable parent the result is empty and the label gets no suffix.
std::string inferPluginCommandSourceName(std::string_view path) {
  std::vector<std::string> parts = strings::Split(strings::TrimSpace(path), "/");
  if (parts.size() < 2) return "";
  size_t at = parts.size();
  for (size_t i = parts.size(); i > 0; --i) {
    if (parts[i - 1] == "commands") {
      at = i - 1;
      break;
    }
  }
  if (at == parts.size() || at == 0) return "";
  std::string before = trimmed(parts[at - 1]);
  if (!before.empty() && !strings::HasPrefix(before, ".")) return before;
  if (at >= 2) return trimmed(parts[at - 2]);
  return "";
}

// An empty folder name yields an empty list, but a folder that does not exist is an error, which
// listSlashCommandsForContext recognises by its kind.
Result<std::vector<SlashCommandEntry>> scanSlashCommandDir(std::string_view folder, std::string_view source) {
  std::vector<SlashCommandEntry> entries;
  if (folder.empty()) return entries;
  std::string root(folder);
  auto st = TRY(statPath(root));
  if (!S_ISDIR(st.st_mode)) return Fail(Errf("command path is not a directory: {}", root));

  TRYV(walkSlashCommandFiles(root, [&](const std::string& path) {
    auto entry = parseSlashCommandFile(root, path, source);
    if (!entry) {
      applog::Errorf("[Remote] parse slash command file error: path={} err={}", path, entry.error().message());
    } else {
      entries.push_back(std::move(*entry));
    }
    // Returning false keeps the walk going after a parse failure too, so one bad file does not
    // hide the others.
    return false;
  }));
  return entries;
}

Result<SlashCommandEntry> parseSlashCommandFile(const std::string& root, const std::string& path,
                                                std::string_view source) {
  std::string text = TRY(fs::ReadFile(path));
  std::string rel = TRY(fs::Rel(root, path));
  // Subfolders become name parts: for root "/c" and file "/c/git/push.md" the relative path is
  // "git/push.md" and the derived name "git:push".
  std::string derived = strings::ReplaceAll(strings::TrimSuffix(rel, pathExt(rel)), "/", ":");

  auto fm = parseMarkdownFrontmatter(text);
  auto value = [&fm](const char* key) {
    auto it = fm.find(key);
    return it == fm.end() ? std::string() : trimmed(it->second);
  };

  SlashCommandEntry e;
  e.Name = value("name");
  // A blank frontmatter value is handled like a missing one, so each field falls back to the path,
  // the body text or the other spelling of the hint key.
  if (e.Name.empty()) e.Name = derived;
  e.Summary = value("description");
  if (e.Summary.empty()) e.Summary = extractMarkdownDescription(text);
  e.Source = std::string(source);
  e.ArgumentHint = value("argument-hint");
  if (e.ArgumentHint.empty()) e.ArgumentHint = value("argument_hint");
  return e;
}

std::map<std::string, std::string> parseMarkdownFrontmatter(std::string_view text) {
  std::map<std::string, std::string> out;
  bool inBlock = false;
  for (const auto& line : splitLines(text)) {
    std::string_view t = strings::TrimSpace(line);
    if (!inBlock) {
      if (t == "---") inBlock = true;
      continue;
    }
    if (t == "---") break;
    std::ptrdiff_t colon = strings::Index(line, ":");
    // Lines without a colon, or starting with one, hold no key and are ignored. The split is at
    // the first colon, so "description: Run: all" keeps "Run: all". A repeated key takes its last
    // value.
    if (colon <= 0) continue;
    std::string key = trimmed(std::string_view(line).substr(0, colon));
    std::string_view value = strings::TrimSpace(std::string_view(line).substr(colon + 1));
    out[key] = std::string(strings::Trim(value, "\"'"));
  }
  return out;
}

// Only a block that opens on the first line and is closed later is removed; otherwise the text
// comes back whole and untrimmed.
std::string stripMarkdownFrontmatter(std::string_view text) {
  std::vector<std::string> lines = splitLines(text);
  if (lines.empty() || strings::TrimSpace(lines[0]) != "---") return std::string(text);
  for (size_t i = 1; i < lines.size(); ++i) {
    if (strings::TrimSpace(lines[i]) == "---") {
      std::vector<std::string> rest(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, lines.end());
      return trimmed(strings::Join(rest, "\n"));
    }
  }
  return std::string(text);
}

std::string extractMarkdownDescription(std::string_view text) {
  for (const auto& line : splitLines(stripMarkdownFrontmatter(text))) {
    std::string_view t = strings::TrimSpace(line);
    if (t.empty() || strings::HasPrefix(t, "#")) continue;
    // The limit counts bytes and applies before the dots are added, so the result may be three
    // bytes longer than the limit.
    if (t.size() > kSlashDescriptionLimit) return strings::CutBytes(t, kSlashDescriptionLimit) + "...";
    return std::string(t);
  }
  return "";
}

void mergeSlashCommandEntry(slashCommandMergeTable& table, std::string_view name, std::string_view summary,
                            std::string_view source, std::string_view argumentHint, int priority) {
  std::string key = trimmed(name);
  if (key.empty()) return;
  auto it = table.find(key);
  // On equal priority the later entry wins: a held 3 yields to a new 3 but not to a new 2. The
  // order in which sources are merged therefore matters among equals.
  if (it != table.end() && it->second.Priority > priority) return;
  prioritizedSlashCommandEntry item;
  item.entry.Name = std::string(name);
  item.entry.Summary = std::string(summary);
  item.entry.Source = std::string(source);
  item.entry.ArgumentHint = std::string(argumentHint);
  item.Priority = priority;
  table[key] = std::move(item);
}

// Only name and summary are searched, so typing a source label such as "plugin" does not bring up
// all commands of that source.
bool slashCommandMatchesQuery(std::string_view name, std::string_view summary, std::string_view /*source*/,
                              std::string_view /*argumentHint*/, std::string_view query) {
  std::string q = normalizedQuery(query);
  if (q.empty()) return true;
  return strings::Contains(lowerText(name), q) || strings::Contains(lowerText(summary), q);
}

// Names that start with the query come first, then source rank, then the name without regard to
// case. For "/de" a plugin's "deploy" precedes a project's "code", which merely contains "de".
void sortSlashCommands(std::vector<SlashCommandEntry>& entries, std::string_view query) {
  const std::string q = normalizedQuery(query);
  struct keyed {
    bool startsWith;
    int rank;
    std::string lowerName;
    SlashCommandEntry entry;
  };
  std::vector<keyed> items;
  items.reserve(entries.size());
  for (auto& e : entries) {
    std::string lower = lowerText(e.Name);
    bool starts = !q.empty() && strings::HasPrefix(lower, q);
    // Braced initialisers are evaluated left to right, so the source is read for its rank before
    // the entry is moved away; the field order of keyed matters here.
    items.push_back({starts, sourceRank(e.Source), std::move(lower), std::move(e)});
  }
  // The stable sort leaves entries with equal keys, such as names differing only in case, in their
  // incoming order.
  std::stable_sort(items.begin(), items.end(), [](const keyed& a, const keyed& b) {
    if (a.startsWith != b.startsWith) return a.startsWith;
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.lowerName < b.lowerName;
  });
  entries.clear();
  for (auto& k : items) entries.push_back(std::move(k.entry));
}

}  // namespace veltrix::remote
