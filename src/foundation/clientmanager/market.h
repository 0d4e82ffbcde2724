// The client-side MCP market and the market index, kept in the extension
// folder ~/.tovik:
//   - mcp-registries.json, the public MCP registries the market searches
//     (the official registry and the Glama directory unless the user edits
//     the list), their parallel search merged into one page, completing a
//     Glama entry from its web page, and installing an entry into Claude
//     Code as an `npx -y <package>` server;
//   - the market index, one JSON document of sub-agents, commands, skills
//     and plugins published as a raw file, with its last good copy in
//     market-cache.json, installed marks, and installing an index agent or
//     command from its Markdown file.
//
// Every request is http or https only (base/http), redirects included. The
// base URLs are build settings (buildconfig) with a test seam below.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "foundation/clientmanager/agents.h"

namespace veltrix::clientmanager {

// One registry of the list. JSON keys in the comments.
struct MCPRegistry {
  std::string Name;      // "name": becomes the "source" of its entries
  std::string URL;       // "url": identity in the list
  std::string Type;      // "type": "official", "glama" or "custom"
  bool Enabled = false;  // "enabled"

  bool operator==(const MCPRegistry&) const = default;
};

// One market entry.
struct MCPMarketItem {
  std::string Name;         // "name"
  std::string Title;        // "title"
  std::string Description;  // "description"
  std::string Version;      // "version"
  std::string Repository;   // "repository"
  std::string Homepage;     // "homepage"
  std::string Package;      // "package": the npm package that runs the server
  std::string Source;       // "source": the registry's name
  bool Installed = false;   // "installed"

  bool operator==(const MCPMarketItem&) const = default;
};

// Where the public catalogues are reached.
struct MarketEndpoints {
  std::string mcp_registry_base;  // official registry, without "/v0.1/servers"
  std::string glama_base;         // Glama directory, without its feed path
  std::string market_index_url;   // the default market index
};
MarketEndpoints CurrentMarketEndpoints();
// Test seam: points the catalogues elsewhere (a loopback fake).
void SetMarketEndpointsForTest(const MarketEndpoints& endpoints);
void ResetMarketEndpointsForTest();

inline constexpr std::chrono::milliseconds kRegistryTimeout{10000};
inline constexpr std::chrono::milliseconds kMarketIndexTimeout{15000};
inline constexpr std::chrono::milliseconds kMarketDownloadTimeout{30000};

// "Official" (official) and "Glama" (glama), both enabled.
std::vector<MCPRegistry> defaultMCPRegistries();
std::string mcpRegistriesConfigPath();  // ~/.tovik/mcp-registries.json
// The stored list; a missing, unreadable, broken or empty file gives the
// built-in list.
std::vector<MCPRegistry> GetMCPRegistries();
// Written whole, indented by two blanks, no final line end, 0644.
Result<void> SaveMCPRegistries(const std::vector<MCPRegistry>& registries);
// "Registry 已存在: %s" for a URL already listed; an empty type is "custom";
// the new registry is always enabled.
Result<void> AddMCPRegistry(const MCPRegistry& registry);
// Drops every registry with that URL and saves.
Result<void> RemoveMCPRegistry(const std::string& url);
// Sets the flag of the first registry with that URL and saves.
Result<void> ToggleMCPRegistry(const std::string& url, bool enabled);
std::string encodeMCPRegistries(const std::vector<MCPRegistry>& registries);

// Every enabled registry of GetMCPRegistries() searched at once, marked
// against Claude Code's MCP servers. Never fails.
std::vector<MCPMarketItem> SearchMCPMarket(const std::string& query, int64_t limit, int64_t offset);
// The search over `registries`: limit 30 when not positive, offset 0 when
// negative; each of the n enabled registries is asked for ceil((limit +
// offset) / n) entries; blocks in answer order, repeated names dropped,
// the query filter, interleaveBySource, then the page.
std::vector<MCPMarketItem> searchMCPMarketWithRegistries(const std::string& query, int64_t limit, int64_t offset,
                                                         const std::vector<MCPRegistry>& registries,
                                                         bool markInstalled);
// Round-robin over the sources in order of first appearance.
std::vector<MCPMarketItem> interleaveBySource(const std::vector<MCPMarketItem>& items);
Result<std::vector<MCPMarketItem>> searchOfficialRegistry(const MCPRegistry& registry, const std::string& query,
                                                          int64_t per);
Result<std::vector<MCPMarketItem>> searchGlamaRegistry(const MCPRegistry& registry, const std::string& query,
                                                       int64_t per);

// Completes an entry without description whose homepage lies on the Glama
// directory's host (http or https): its page's description, and its code
// repository when the entry has none. Never fails.
MCPMarketItem FetchMCPDetail(const MCPMarketItem& item);
// Description and code repository embedded in a directory page; empty
// texts on any failure.
std::pair<std::string, std::string> fetchGlamaPageDetail(const std::string& pageURL);

// An npm package that `npx -y` would read as an option (it begins with
// "-") is refused, naming the item.
Result<void> checkMarketPackage(const std::string& itemName, const std::string& package);
// Claude Code's server `name` = npx -y <package>, no environment; a server
// of that name is replaced. "该 MCP 服务器没有 npm 包，请手动配置" without a
// package.
Result<void> InstallMCPFromMarket(const MCPMarketItem& item);

// ---- the market index ----

struct AgentMarketItem {
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string Author;       // "author"
  std::string URL;          // "url": the agent's Markdown file
  std::string Category;     // "category"
  bool Installed = false;   // "installed"

  bool operator==(const AgentMarketItem&) const = default;
};

struct CommandMarketItem {
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string Author;       // "author"
  std::string URL;          // "url"
  bool Installed = false;   // "installed"

  bool operator==(const CommandMarketItem&) const = default;
};

struct SkillMarketItem {
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string Author;       // "author"
  std::string Repository;   // "repository"
  std::string InstallCmd;   // "installCmd": shown only, never run

  bool operator==(const SkillMarketItem&) const = default;
};

struct PluginMarketItem {
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string Author;       // "author"
  std::string Repository;   // "repository"
  std::string InstallCmd;   // "installCmd"
  bool Installed = false;   // "installed"

  bool operator==(const PluginMarketItem&) const = default;
};

struct MarketIndex {
  std::string Version;                     // "version"
  std::string UpdatedAt;                   // "updatedAt"
  std::vector<AgentMarketItem> Agents;     // "agents"
  std::vector<CommandMarketItem> Commands; // "commands"
  std::vector<SkillMarketItem> Skills;     // "skills"
  std::vector<PluginMarketItem> Plugins;   // "plugins"

  bool operator==(const MarketIndex&) const = default;
};

std::string marketCachePath();  // ~/.tovik/market-cache.json
// The index at `url` (the default location when empty), 15 s; the body
// that decodes is kept in market-cache.json as received. Any failure gives
// loadCachedIndex(). Never fails; installed marks are recomputed.
Result<MarketIndex> FetchMarketIndex(const std::string& url);
MarketIndex loadCachedIndex();
void markInstalledStatus(MarketIndex& index);
// Names (the id before the first "@") in installed_plugins.json.
std::set<std::string> getInstalledPlugins();
// Only name and url are used. "无效的 Agent URL", "下载失败: HTTP %d".
Result<void> InstallAgentFromMarket(const AgentMarketItem& item);
Agent parseAgentContent(const std::string& name, const std::string& text);
// "无效的 Command URL", "下载失败: HTTP %d"; the file is saved whole.
Result<void> InstallCommandFromMarket(const CommandMarketItem& item);

}  // namespace veltrix::clientmanager
