// Workflow packs: named bundles of skills, sub-agents, commands, MCP servers
// and plugins that the hosted service puts together. The service lists the
// packs with what the chosen agent can take and what is installed already,
// and installs a pack item by item.
//
// The installs go through the extensions and integration services; this
// service holds them only as the install callbacks NewApp wires in, so it
// never holds another service. An absent callback makes the items that need
// it fail ("skill installer unavailable", ...). No state, no lock.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "foundation/appctx/appctx.h"

namespace veltrix::workflowapp {

// One item of a pack (page keys in the comments; the service sends the
// snake-case forms "repo_owner", "plugin_id", ...).
struct PackItemDTO {
  std::string Type;         // "type": skill, agent, command, mcp or plugin
  std::string Source;       // "source"
  std::string Name;         // "name"
  std::string Title;        // "title"
  std::string Description;  // "description"
  std::string Key;          // "key"
  std::string RepoOwner;    // "repoOwner"
  std::string RepoName;     // "repoName"
  std::string RepoBranch;   // "repoBranch"
  std::string Directory;    // "directory"
  std::string SkillPath;    // "skillPath"
  std::string FilePath;     // "filePath"
  std::string Package;      // "package"
  std::string Repository;   // "repository"
  std::string Homepage;     // "homepage"
  std::string Version;      // "version"
  std::string Marketplace;  // "marketplace"
  std::string PluginID;     // "pluginId"
  std::vector<std::string> RuntimeTargets;  // "runtimeTargets"
  std::string InstallAdapter;               // "installAdapter"
  bool Installed = false;                   // "installed"
  bool operator==(const PackItemDTO&) const = default;
};

struct PackDTO {
  std::string ID;           // "id"
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string Audience;     // "audience"
  std::string Goal;         // "goal"
  std::string Icon;         // "icon"
  std::string Color;        // "color"
  bool Enabled = false;     // "enabled"
  bool Featured = false;    // "featured"
  int64_t SortOrder = 0;    // "sortOrder"
  std::vector<PackItemDTO> Items;  // "items"
  bool Installed = false;          // "installed"
  int64_t InstalledItemCount = 0;  // "installedItemCount"
  int64_t ItemCount = 0;           // "itemCount"
  std::string CreatedAt;  // "createdAt", left out when empty
  std::string UpdatedAt;  // "updatedAt", left out when empty
  std::string ToJSON() const;
  static Result<PackDTO> FromJSON(const nlohmann::json& j);
  bool operator==(const PackDTO&) const = default;
};

struct InstallResultDTO {
  int64_t InstalledCount = 0;            // "installedCount"
  int64_t SkippedCount = 0;              // "skippedCount"
  std::vector<std::string> FailedItems;  // "failedItems": "<item>: <error>", [] when none
  std::string ToJSON() const;
  bool operator==(const InstallResultDTO&) const = default;
};

// What an item hands to the installers of the other services.
struct RepoItem {
  std::string Key;
  std::string Name;
  std::string Description;
  std::string Directory;  // skills
  std::string SkillPath;  // skills
  std::string FilePath;   // agents and commands
  std::string RepoOwner;
  std::string RepoName;
  std::string RepoBranch;  // "main" when the item's is blank
  bool operator==(const RepoItem&) const = default;
};
struct MCPItem {
  std::string Name;
  std::string Title;
  std::string Description;
  std::string Version;
  std::string Repository;
  std::string Homepage;
  std::string Package;
  bool operator==(const MCPItem&) const = default;
};

struct Options {
  // The application: the shell context, events, the page's language, the
  // service URL, the account's token, the opener (the members used here).
  appctx::AppContext App;
  // Base URLs to try in order.
  std::function<std::vector<std::string>()> ServerURLs;
  // The extensions service's installers.
  std::function<Result<void>(const RepoItem&, const std::string& runtime)> InstallSkill;
  std::function<Result<void>(const RepoItem&)> InstallAgent;
  std::function<Result<void>(const RepoItem&)> InstallCommand;
  // The integration service's installers.
  std::function<Result<void>(const MCPItem&, const std::string& runtime)> InstallMCP;
  std::function<Result<void>(const std::string& pluginID)> InstallPlugin;
  std::chrono::milliseconds FetchTimeout{12000};
};

// What is installed for one runtime; keys as itemInstalled looks them up.
struct installSnapshot {
  std::set<std::string> skills;
  std::set<std::string> agents;
  std::set<std::string> commands;
  std::set<std::string> mcp;
  std::set<std::string> plugins;  // trimmed, lower-cased

  bool itemInstalled(const PackItemDTO& item) const;
  void markInstalled(const PackItemDTO& item);
};

class Service {
 public:
  explicit Service(Options options);

  std::vector<PackDTO> ListPacksForRuntime(const std::string& runtime) const;
  InstallResultDTO InstallPackForRuntime(const PackDTO& pack, const std::string& runtime) const;
  Result<bool> IsItemInstalledForRuntime(const PackItemDTO& item, const std::string& runtime) const;
  std::vector<PackDTO> EnrichInstallStatusForRuntime(std::vector<PackDTO> packs, const std::string& runtime) const;

  Result<std::vector<PackDTO>> fetchPacks(const std::string& base) const;
  Result<void> installItem(const std::string& runtime, PackItemDTO item) const;
  installSnapshot buildInstallSnapshotForRuntime(const std::string& runtime) const;

 private:
  const Options options_;
};

std::string normalizeInstallKey(std::string_view key);
std::string logItemName(const PackItemDTO& item);
std::string logRuntimeTargets(const std::vector<std::string>& targets);

}  // namespace veltrix::workflowapp
