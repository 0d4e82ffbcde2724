// The slash-command catalogue: what completion offers after a typed "/".
//
// For one runtime and working folder it gathers the built-in rows, the
// command files of the user's global folder, of the project's folder and,
// for Claude Code, of installed and catalogued plugins; merges commands of
// one name by the priority of where they come from, keeps those matching
// the query and sorts them. Nothing is cached: every call reads the folders
// (and, for Claude Code, asks `claude` for its plugins) again.
//
// Folder trees are walked in lexical order without following symbolic
// links (the root itself may be one); folders below the root whose names
// begin with "." are skipped. Command files are those whose lower-cased
// names end in ".md", except "README.md" in any letter case.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/protocol/protocol.h"

namespace veltrix::remote {

// Merge priorities.
inline constexpr int kSlashPriorityNative = 70;
inline constexpr int kSlashPriorityProject = 60;
inline constexpr int kSlashPriorityGlobal = 50;
inline constexpr int kSlashPriorityBuiltin = 40;
inline constexpr int kSlashPriorityPlugin = 30;
inline constexpr int kSlashPriorityPluginDisabled = 20;
inline constexpr int kSlashPriorityPluginCatalog = 10;

// A longer description line is cut to this many bytes and "..." appended.
inline constexpr size_t kSlashDescriptionLimit = 140;

// One folder of command files.
struct slashCommandSource {
  std::string path;
  std::string source;  // label of every command read from it
  int priority = 0;

  bool operator==(const slashCommandSource&) const = default;
};

struct prioritizedSlashCommandEntry {
  protocol::SlashCommandEntry entry;
  int Priority = 0;
};

// Keyed by the trimmed command name.
using slashCommandMergeTable = std::map<std::string, prioritizedSlashCommandEntry>;

// Maps the runtime id and lists for that kind.
Result<std::vector<protocol::SlashCommandEntry>> ListSlashCommandsForRuntime(std::string_view runtimeID,
                                                                             std::string_view workingDir,
                                                                             std::string_view query);

// "codex" when the id, trimmed and lower-cased, is "codex"; else "claude".
std::string runtimeKindFromID(std::string_view id);

Result<std::vector<protocol::SlashCommandEntry>> listSlashCommandsForContext(std::string_view kind,
                                                                             std::string_view workingDir,
                                                                             std::string_view query);

// Codex: global, then project. Claude Code: global, the plugin folders,
// then project. The working folder is used unchanged ("" leaves out the
// project folder).
Result<std::vector<slashCommandSource>> runtimeSlashCommandSources(std::string_view kind,
                                                                   std::string_view workingDir);

// The "commands" folders of installed plugins (in the order `claude` lists
// them), then the catalogued ones.
Result<std::vector<slashCommandSource>> scanClaudePluginCommandSources();

// Every folder named "commands" below the plugins folder not yet in
// `taken` (which it extends).
Result<std::vector<slashCommandSource>> scanMarketplacePluginCommandSources(std::set<std::string>& taken);

// A display name for a catalogued "commands" folder: plugins/formatter/
// commands and formatter/.claude-plugin/commands both give "formatter".
std::string inferPluginCommandSourceName(std::string_view path);

// Every command file of one tree; "" gives an empty list, a missing folder
// the file system's error (kNotFound), a file "command path is not a
// directory: <path>". Unreadable command files are logged and left out.
Result<std::vector<protocol::SlashCommandEntry>> scanSlashCommandDir(std::string_view folder,
                                                                     std::string_view source);

// One command file; the name comes from the front matter or from the path
// below `root` ("git/commit.md" gives "git:commit").
Result<protocol::SlashCommandEntry> parseSlashCommandFile(const std::string& root, const std::string& path,
                                                          std::string_view source);

// Single-line "key: value" pairs of the first "---" block.
std::map<std::string, std::string> parseMarkdownFrontmatter(std::string_view text);
// The text after a front matter that starts on the first line, trimmed;
// otherwise the text unchanged.
std::string stripMarkdownFrontmatter(std::string_view text);
// The first body line that is neither blank nor a heading, cut to 140
// bytes (never inside a UTF-8 sequence) plus "..." when longer.
std::string extractMarkdownDescription(std::string_view text);

void mergeSlashCommandEntry(slashCommandMergeTable& table, std::string_view name, std::string_view summary,
                            std::string_view source, std::string_view argumentHint, int priority);

bool slashCommandMatchesQuery(std::string_view name, std::string_view summary, std::string_view source,
                              std::string_view argumentHint, std::string_view query);

// Names starting with the query first, then by source rank, then by
// lower-cased name.
void sortSlashCommands(std::vector<protocol::SlashCommandEntry>& entries, std::string_view query);

// Calls `visit` with the path of every command file below `root` in walk
// order until it returns true. A folder that cannot be read fails the walk.
Result<void> walkSlashCommandFiles(const std::string& root, const std::function<bool(const std::string& path)>& visit);

}  // namespace veltrix::remote
