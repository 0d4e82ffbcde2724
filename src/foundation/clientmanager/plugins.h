// Installed Claude Code plugins and plugin marketplaces, as the `claude`
// program lists them, and the program's commands that change them.
//
// The list comes from `claude plugin list --json`; when the program cannot
// be run, fails or does not answer within its deadline, it comes from
// Claude Code's own state file "installed_plugins.json" in PluginsDir().
// Both are only read. Each plugin's description, author, homepage, keywords
// and component lists are added from its install folder.
//
// Marketplaces come from `claude plugin marketplace list --json` in the same
// way, falling back to "known_marketplaces.json".
//
// The changing commands run `claude` directly (no shell), stdin from
// /dev/null, output and error output captured together, for at most
// kPluginCommandDeadline; at the deadline the child's whole group is killed.
// An id, source or name beginning with "-" is refused before anything runs
// (it would read as an option). Failures read "<verb>失败: ...".
//
// No state and no locks: every call starts its own child process.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veltrix::clientmanager {

// How long `claude plugin list --json` may take before the state file is
// read instead.
inline constexpr std::chrono::milliseconds kPluginListDeadline{15000};
// How long a changing command (install, update, ...) may run.
inline constexpr std::chrono::milliseconds kPluginCommandDeadline{10 * 60 * 1000};

// One installed plugin. JSON keys in the comments.
struct Plugin {
  std::string ID;           // "id": name "@" marketplace
  std::string Name;         // "name": the id before "@" (the whole id unless it holds exactly one "@")
  std::string Marketplace;  // "marketplace": the id after "@" ("" unless exactly one "@")
  std::string Version;      // "version"
  std::string Scope;        // "scope"
  bool Enabled = false;     // "enabled": always true when read from the state file
  std::string InstallPath;  // "installPath": the plugin's folder
  std::string InstalledAt;  // "installedAt"
  std::string LastUpdated;  // "lastUpdated"
  std::string Description;  // "description": from the manifest
  std::string Author;       // "author": the manifest's author name
  std::string Homepage;     // "homepage": the manifest's homepage, else its repository
  std::vector<std::string> Keywords;  // "keywords"
  std::vector<std::string> Agents;    // "agents": agent file names without ".md"
  std::vector<std::string> Commands;  // "commands": command file names without ".md"
  std::vector<std::string> Skills;    // "skills": skill folder names

  bool operator==(const Plugin&) const = default;
};

// A marketplace Claude Code knows. JSON keys in the comments.
struct PluginMarketplace {
  std::string Name;             // "name"
  std::string Source;           // "source"
  std::string Repo;             // "repo"
  std::string InstallLocation;  // "installLocation"
  std::string Description;      // "description": from its manifest

  bool operator==(const PluginMarketplace&) const = default;
};

// A plugin a marketplace offers. JSON keys in the comments.
struct MarketplacePlugin {
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string Version;      // "version"
  std::string Author;       // "author"
  std::string Marketplace;  // "marketplace"
  bool Installed = false;   // "installed"
  bool Enabled = false;     // "enabled"

  bool operator==(const MarketplacePlugin&) const = default;
};

// <ClaudeDir>/plugins; only the path is built.
std::string PluginsDir();

// The `claude` program as the desktop finds it (toolpaths::FindExecutable
// over toolpaths::ClaudePlaces: PATH, the login shell, the fixed places),
// else the bare name.
std::string claudePath();

// The installed plugins. A program answer or state file that is not valid
// JSON of the expected shape is an error; a missing state file is an empty
// list.
Result<std::vector<Plugin>> ListPlugins();
// ListPlugins with another deadline for the program.
Result<std::vector<Plugin>> listPlugins(std::chrono::milliseconds deadline);

// The list from "installed_plugins.json" (every plugin enabled, the first
// installation of each, ids without installations left out).
Result<std::vector<Plugin>> listPluginsFromFile();

// Fills description, author, homepage, keywords and the component lists
// from <InstallPath>/.claude-plugin/plugin.json and the plugin's folders; a
// missing or broken manifest leaves all of them empty.
void loadPluginMetadata(Plugin& plugin);

// Names (sorted) of the non-folder entries of `folder` ending in `ending`,
// the ending removed; empty when the folder cannot be read.
std::vector<std::string> scanPluginComponentDir(const std::string& folder, const std::string& ending);
// Names (sorted) of the folders in `folder` (symbolic links are not).
std::vector<std::string> scanPluginComponentDirs(const std::string& folder);

// The known marketplaces, with descriptions from their manifests.
Result<std::vector<PluginMarketplace>> ListMarketplaces();
Result<std::vector<PluginMarketplace>> listMarketplaces(std::chrono::milliseconds deadline);
// The list from "known_marketplaces.json" (a missing file is an empty list).
Result<std::vector<PluginMarketplace>> listMarketplacesFromFile();
// Description from <InstallLocation>/.claude-plugin/marketplace.json
// ("description", else "metadata.description"); nothing on any failure.
void loadMarketplaceMetadata(PluginMarketplace& marketplace);
// The plugins of the marketplace's manifest, not installed, not enabled.
std::vector<MarketplacePlugin> loadMarketplacePlugins(const PluginMarketplace& marketplace);
// The plugins of every known marketplace, each marked with its marketplace.
Result<std::vector<MarketplacePlugin>> ListMarketplaceCatalogPlugins();
// The same, marked installed (and enabled as installed) where an installed
// plugin's id is exactly name "@" marketplace.
Result<std::vector<MarketplacePlugin>> ListMarketplacePlugins();

// The changing commands: `claude plugin ...` with the value passed unchanged.
Result<void> InstallPlugin(const std::string& id);
Result<void> UninstallPlugin(const std::string& id);
Result<void> EnablePlugin(const std::string& id);
Result<void> DisablePlugin(const std::string& id);
Result<void> UpdatePlugin(const std::string& id);
Result<void> AddMarketplace(const std::string& source);
Result<void> RemoveMarketplace(const std::string& name);
// An empty name updates every marketplace.
Result<void> UpdateMarketplace(const std::string& name);

// Runs `claude` with `args` as a changing command: `verb` names it in the
// error, `value` is the id, source or name that must not begin with "-".
Result<void> runPluginCommand(std::string_view verb, const std::string& value, std::vector<std::string> args,
                              std::chrono::milliseconds deadline = kPluginCommandDeadline);
// "<verb>失败: <output> (<run error>)", "<verb>失败: <output>",
// "<verb>失败: <run error>" or "<verb>失败", the output trimmed; the run
// error is put in as text, not wrapped.
Error formatPluginCommandError(std::string_view verb, const std::optional<Error>& runError, std::string_view output);

// "owner/name" of a GitHub repository address (http or https, a final ".git"
// or "/" dropped, deeper pages allowed), else "".
std::string parseGitHubRepoFromURL(std::string_view text);

}  // namespace veltrix::clientmanager
