// Installed Claude Code plugins, as the `claude` program lists them.
//
// The list comes from `claude plugin list --json`; when the program cannot
// be run, fails or does not answer within its deadline, it comes from
// Claude Code's own state file "installed_plugins.json" in PluginsDir().
// Both are only read. Each plugin's description, author, homepage, keywords
// and component lists are added from its install folder.
//
// No state and no locks: every call starts its own child process.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace veltrix::clientmanager {

// How long `claude plugin list --json` may take before the state file is
// read instead.
inline constexpr std::chrono::milliseconds kPluginListDeadline{15000};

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

// <ClaudeDir>/plugins; only the path is built.
std::string PluginsDir();

// The `claude` program: found on PATH, else the first existing of
// ~/.local/bin/claude, /usr/local/bin/claude, /opt/homebrew/bin/claude and
// /usr/bin/claude, else the bare name.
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

}  // namespace veltrix::clientmanager
