// The integration service: the MCP servers of both agents, the MCP market
// (the hosted service's catalogue first, the public registries when it
// fails), the MCP registry list, Claude Code's plugins and plugin
// marketplaces (the service's catalogue first, Claude Code's own
// marketplaces second), and the market index.
//
// No state and no lock: every call reads what it needs afresh. Plugin and
// marketplace changes run the `claude` program (clientmanager).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "foundation/appctx/appctx.h"

namespace veltrix::integrationapp {

struct MCPServerDTO {
  std::string Name;                        // "name"
  std::string Command;                     // "command"
  std::vector<std::string> Args;           // "args"
  std::map<std::string, std::string> Env;  // "env", left out when empty
  std::string ToJSON() const;
  static Result<MCPServerDTO> FromJSON(const nlohmann::json& j);
  bool operator==(const MCPServerDTO&) const = default;
};

struct MCPMarketItemDTO {
  std::string Name;                         // "name"
  std::string Title;                        // "title"
  std::string Description;                  // "description"
  std::string Version;                      // "version"
  std::string Repository;                   // "repository"
  std::string Homepage;                     // "homepage"
  std::string Package;                      // "package"
  std::string Source;                       // "source"
  std::vector<std::string> RuntimeTargets;  // "runtimeTargets", null when none
  std::string InstallAdapter;               // "installAdapter"
  bool Installed = false;                   // "installed"
  std::string ToJSON() const;
  static Result<MCPMarketItemDTO> FromJSON(const nlohmann::json& j);
  bool operator==(const MCPMarketItemDTO&) const = default;
};

struct MCPRegistryDTO {
  std::string Name;      // "name"
  std::string URL;       // "url"
  std::string Type;      // "type"
  bool Enabled = false;  // "enabled"
  std::string ToJSON() const;
  static Result<MCPRegistryDTO> FromJSON(const nlohmann::json& j);
  bool operator==(const MCPRegistryDTO&) const = default;
};

struct PluginDTO {
  std::string ID;           // "id"
  std::string Name;         // "name"
  std::string Marketplace;  // "marketplace"
  std::string Version;      // "version"
  std::string Scope;        // "scope"
  bool Enabled = false;     // "enabled"
  std::string InstallPath;  // "installPath"
  std::string InstalledAt;  // "installedAt"
  std::string LastUpdated;  // "lastUpdated"
  std::string Description;  // "description"
  std::string Author;       // "author"
  std::string Homepage;     // "homepage"
  std::vector<std::string> Keywords;  // "keywords"
  std::vector<std::string> Agents;    // "agents"
  std::vector<std::string> Commands;  // "commands"
  std::vector<std::string> Skills;    // "skills"
  std::string ToJSON() const;
  bool operator==(const PluginDTO&) const = default;
};

struct PluginMarketplaceDTO {
  std::string Name;             // "name"
  std::string Source;           // "source"
  std::string Repo;             // "repo"
  std::string InstallLocation;  // "installLocation"
  std::string Description;      // "description"
  std::string ToJSON() const;
  bool operator==(const PluginMarketplaceDTO&) const = default;
};

struct MarketplacePluginDTO {
  std::string Name;                         // "name"
  std::string Description;                  // "description"
  std::string Version;                      // "version"
  std::string Author;                       // "author"
  std::string Marketplace;                  // "marketplace"
  std::vector<std::string> RuntimeTargets;  // "runtimeTargets": ["claude"]
  std::string InstallAdapter;               // "installAdapter": "claude-plugin"
  bool Installed = false;                   // "installed"
  bool Enabled = false;                     // "enabled"
  std::string ToJSON() const;
  bool operator==(const MarketplacePluginDTO&) const = default;
};

struct AgentMarketItemDTO {
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string Author;       // "author"
  std::string URL;          // "url"
  std::string Category;     // "category"
  bool Installed = false;   // "installed"
  static Result<AgentMarketItemDTO> FromJSON(const nlohmann::json& j);
  bool operator==(const AgentMarketItemDTO&) const = default;
};

struct CommandMarketItemDTO {
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string Author;       // "author"
  std::string URL;          // "url"
  bool Installed = false;   // "installed"
  static Result<CommandMarketItemDTO> FromJSON(const nlohmann::json& j);
  bool operator==(const CommandMarketItemDTO&) const = default;
};

struct SkillMarketItemDTO {
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string Author;       // "author"
  std::string Repository;   // "repository"
  std::string InstallCmd;   // "installCmd"
  bool operator==(const SkillMarketItemDTO&) const = default;
};

struct PluginMarketItemDTO {
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string Author;       // "author"
  std::string Repository;   // "repository"
  std::string InstallCmd;   // "installCmd"
  bool Installed = false;   // "installed"
  bool operator==(const PluginMarketItemDTO&) const = default;
};

struct MarketIndexDTO {
  std::string Version;                        // "version"
  std::string UpdatedAt;                      // "updatedAt"
  std::vector<AgentMarketItemDTO> Agents;     // "agents"
  std::vector<CommandMarketItemDTO> Commands; // "commands"
  std::vector<SkillMarketItemDTO> Skills;     // "skills"
  std::vector<PluginMarketItemDTO> Plugins;   // "plugins"
  std::string ToJSON() const;  // every list present, [] when empty
  bool operator==(const MarketIndexDTO&) const = default;
};

struct Options {
  // The application: the shell context, events, the page's language, the
  // service URL, the account's token, the opener (the members used here).
  appctx::AppContext App;
};

class Service {
 public:
  explicit Service(Options options);

  // MCP servers of the runtime ("codex", else Claude Code).
  std::vector<MCPServerDTO> ListMCPServersForRuntime(const std::string& runtime) const;
  // The server named exactly `name`; "file does not exist" when none.
  Result<MCPServerDTO> GetMCPServerForRuntime(const std::string& name, const std::string& runtime) const;
  Result<void> AddMCPServerForRuntime(const MCPServerDTO& server, const std::string& runtime) const;
  Result<void> UpdateMCPServerForRuntime(const std::string& oldName, const MCPServerDTO& server,
                                         const std::string& runtime) const;
  Result<void> RemoveMCPServerForRuntime(const std::string& name, const std::string& runtime) const;
  Result<void> OpenMCPConfigForRuntime(const std::string& runtime) const;

  // The MCP market.
  std::vector<MCPMarketItemDTO> SearchMCPMarketForRuntime(const std::string& query, int64_t limit, int64_t offset,
                                                          const std::string& runtime) const;
  Result<void> InstallMCPFromMarketForRuntime(const MCPMarketItemDTO& item, const std::string& runtime) const;
  MCPMarketItemDTO FetchMCPDetail(const MCPMarketItemDTO& item) const;
  std::vector<MCPRegistryDTO> GetMCPRegistries() const;
  Result<void> AddMCPRegistry(const MCPRegistryDTO& registry) const;
  Result<void> RemoveMCPRegistry(const std::string& url) const;
  Result<void> ToggleMCPRegistry(const std::string& url, bool enabled) const;

  // Plugins and marketplaces (Claude Code only).
  std::vector<PluginDTO> ListPlugins() const;
  std::vector<PluginMarketplaceDTO> ListPluginMarketplaces() const;
  std::vector<MarketplacePluginDTO> ListMarketplacePlugins() const;
  Result<void> InstallPlugin(const std::string& id) const;
  Result<void> UninstallPlugin(const std::string& id) const;
  Result<void> EnablePlugin(const std::string& id) const;
  Result<void> DisablePlugin(const std::string& id) const;
  Result<void> UpdatePlugin(const std::string& id) const;
  Result<void> AddPluginMarketplace(const std::string& source) const;
  Result<void> RemovePluginMarketplace(const std::string& name) const;
  Result<void> UpdatePluginMarketplace(const std::string& name) const;
  // Makes Claude Code know the marketplace of "name@marketplace" before an
  // install, adding it from the service's marketplace list when needed.
  Result<void> ensurePluginMarketplaceAvailable(const std::string& id) const;

  // The market index.
  MarketIndexDTO FetchMarketIndex(const std::string& url) const;
  Result<void> InstallAgentFromMarket(const AgentMarketItemDTO& item) const;
  Result<void> InstallCommandFromMarket(const CommandMarketItemDTO& item) const;

 private:
  std::string currentServerURL() const;
  std::string locale() const;

  const Options options_;
};

}  // namespace veltrix::integrationapp
