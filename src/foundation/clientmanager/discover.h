// Repository discovery: the skills, sub-agents and commands found in the
// branch archives of the extension repositories, the line-based Markdown
// readers, and the three scan caches (in memory and in ~/.tovik's
// skills-cache.json, agents-cache.json and commands-cache.json).
//
// Progress lines are printed to standard output ("[ZIP] ...", "[Market] ...").
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "foundation/clientmanager/repos.h"

namespace veltrix::clientmanager {

// A skill found in a repository. JSON keys in the comments.
struct DiscoverableSkill {
  std::string Key;          // "key": owner/name/folder
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string Directory;    // "directory": the folder name, and the installed folder's
  std::string SkillPath;    // "skillPath": the folder's path in the repository
  std::string ReadmeURL;    // "readmeUrl"
  std::string RepoOwner;    // "repoOwner"
  std::string RepoName;     // "repoName"
  std::string RepoBranch;   // "repoBranch"
  bool Installed = false;   // "installed"

  bool operator==(const DiscoverableSkill&) const = default;
};

struct DiscoverableAgent {
  std::string Key;          // "key": owner/name/file name less ".md"
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string Model;        // "model"
  std::string FilePath;     // "filePath"
  std::string RepoOwner;    // "repoOwner"
  std::string RepoName;     // "repoName"
  std::string RepoBranch;   // "repoBranch"
  bool Installed = false;   // "installed"

  bool operator==(const DiscoverableAgent&) const = default;
};

struct DiscoverableCommand {
  std::string Key;          // "key"
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string FilePath;     // "filePath"
  std::string RepoOwner;    // "repoOwner"
  std::string RepoName;     // "repoName"
  std::string RepoBranch;   // "repoBranch"
  bool Installed = false;   // "installed"

  bool operator==(const DiscoverableCommand&) const = default;
};

struct RepoContents {
  std::vector<DiscoverableSkill> skills;
  std::vector<DiscoverableAgent> agents;
  std::vector<DiscoverableCommand> commands;
};

// Markdown readers (line based; no YAML reader involved).
std::map<std::string, std::string> parseMdFrontmatter(const std::string& text);
// The first text line (not empty, not a heading, not "---..."), cut to 200
// bytes on a whole UTF-8 sequence with "..." added.
std::string extractDescription(const std::string& text);
// Description and model of an agent file.
std::pair<std::string, std::string> extractAgentMetadata(const std::string& text);
std::string extractMdBody(const std::string& text);

// Records of one extension; false when its file cannot be read.
bool parseLocalSkill(const std::string& dir, const std::string& folder, const std::string& rel,
                     const ExtensionRepo& repo, DiscoverableSkill* out);
bool parseLocalAgent(const std::string& file, const std::string& rel, const ExtensionRepo& repo,
                     DiscoverableAgent* out);
bool parseLocalCommand(const std::string& file, const std::string& rel, const ExtensionRepo& repo,
                       DiscoverableCommand* out);

// The scanners of one folder (`base` is its path in the repository).
std::vector<DiscoverableSkill> scanLocalSkillsDirWithBase(const std::string& dir, const std::string& base,
                                                         const ExtensionRepo& repo);
std::vector<DiscoverableAgent> scanLocalAgentsDirWithBase(const std::string& dir, const std::string& base,
                                                         const ExtensionRepo& repo);
std::vector<DiscoverableCommand> scanLocalCommandsDirWithBase(const std::string& dir, const std::string& base,
                                                             const ExtensionRepo& repo);
RepoContents scanLocalPluginDirWithBase(const std::string& dir, const std::string& base, const ExtensionRepo& repo);
// The extensions of an unpacked repository folder (holding the root folder).
Result<RepoContents> scanUnpackedRepo(const std::string& unpacked, const ExtensionRepo& repo);

// Unpacks the repository's branch archive (cache allowed) and scans it.
Result<RepoContents> DiscoverRepoContents(const ExtensionRepo& repo);
// Scans every enabled repository of the list, replaces the three caches and
// returns the lists with the installed marks.
RepoContents RefreshAllMarketData();
RepoContents RefreshAllMarketDataForRepos(const std::vector<ExtensionRepo>& repos);

// The cached lists with the installed marks (Claude Code's folders).
Result<std::vector<DiscoverableSkill>> DiscoverSkills();
Result<std::vector<DiscoverableAgent>> DiscoverAgents();
Result<std::vector<DiscoverableCommand>> DiscoverCommands();

std::string skillsCacheFilePath();
std::string agentsCacheFilePath();
std::string commandsCacheFilePath();
// The JSON text of a cache file (compact; an empty list is null).
std::string encodeSkills(const std::vector<DiscoverableSkill>& v);
std::string encodeAgents(const std::vector<DiscoverableAgent>& v);
std::string encodeCommands(const std::vector<DiscoverableCommand>& v);
// Test seam: forgets the three lists held in memory.
void ResetScanCachesForTest();

}  // namespace veltrix::clientmanager
