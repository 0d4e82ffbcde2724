/*
 * Translates between the page's JSON records and the clientmanager, distribution and extensions
 * calls that do the work. Constant field tables tie record members to JSON keys, and the ToJSON
 * and FromJSON methods run through them. Reads with two sources ask the hosted service first and
 * turn to clientmanager only when that fetch fails, then copy the entries into DTOs. MCP server
 * writes branch on the runtime, while plugin and marketplace writes go straight to clientmanager.
 * Installing a plugin has a fixed order: its marketplace is made known first. Writes hand errors
 * back, whereas a list read whose lookups fail comes back empty.
 */
#include "services/integrationapp/integrationapp.h"

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/jsonfields.h"
#include "base/jsonrecord.h"
#include "base/strings.h"
#include "foundation/clientmanager/market.h"
#include "foundation/clientmanager/mcp.h"
#include "foundation/clientmanager/plugins.h"
#include "foundation/distribution/extensions.h"
#include "foundation/extensions/runtime.h"
#include "foundation/systempaths/systempaths.h"

namespace veltrix::integrationapp {
namespace {

using jsonrecord::Field;
using jsonrecord::Omit;
namespace cm = clientmanager;

// A map of text to text: keys sorted; a member that is not text is a
// mismatch.
struct EnvCodec {
  // Works with Omit::kEmpty in kServerFields: a server without variables is written with no "env"
  // key at all.
  bool Empty(const std::map<std::string, std::string>& v) const { return v.empty(); }
  void Write(gojson::Writer& w, const std::map<std::string, std::string>& v) const {
    w.BeginObject();
    for (const auto& [k, val] : v) w.Key(k).String(val);
    w.EndObject();
  }
  // An absent member leaves *out as it was, while an explicit null empties it, so the two cases
  // differ. Entries from an object are added to what *out already holds and replace equal keys.
  void Read(jsonfields::Reader& r, std::string_view key, std::map<std::string, std::string>* out) const {
    const nlohmann::json* v = r.Member(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      out->clear();
      return;
    }
    if (!v->is_object()) {
      r.Mismatch(*v, key, "map[string]string");
      return;
    }
    for (const auto& [k, val] : v->items()) {
      // One bad value does not end the loop: {"A":"1","B":2} stores A as "1" and reports a
      // mismatch for B. The report carries the key of the whole field, not the entry's own key.
      if (!val.is_string()) {
        r.Mismatch(val, key, "string");
        continue;
      }
      (*out)[k] = val.get<std::string>();
    }
  }
};

// In this and the following tables the quoted field names are the JSON keys. A C++ member can be
// renamed without effect outside, but changing a quoted key changes the JSON that is read and
// written.
inline constexpr auto kServerFields = jsonrecord::Fields<MCPServerDTO>(
    "integrationapp.MCPServerDTO", Field("name", &MCPServerDTO::Name), Field("command", &MCPServerDTO::Command),
    Field("args", &MCPServerDTO::Args),
    Field("env", &MCPServerDTO::Env, Omit::kEmpty, EnvCodec{}));
inline constexpr auto kMarketItemFields = jsonrecord::Fields<MCPMarketItemDTO>(
    "integrationapp.MCPMarketItemDTO", Field("name", &MCPMarketItemDTO::Name), Field("title", &MCPMarketItemDTO::Title),
    Field("description", &MCPMarketItemDTO::Description), Field("version", &MCPMarketItemDTO::Version),
    Field("repository", &MCPMarketItemDTO::Repository), Field("homepage", &MCPMarketItemDTO::Homepage),
    Field("package", &MCPMarketItemDTO::Package), Field("source", &MCPMarketItemDTO::Source),
    Field("runtimeTargets", &MCPMarketItemDTO::RuntimeTargets),
    Field("installAdapter", &MCPMarketItemDTO::InstallAdapter), Field("installed", &MCPMarketItemDTO::Installed));
inline constexpr auto kRegistryFields = jsonrecord::Fields<MCPRegistryDTO>(
    "integrationapp.MCPRegistryDTO", Field("name", &MCPRegistryDTO::Name), Field("url", &MCPRegistryDTO::URL),
    Field("type", &MCPRegistryDTO::Type), Field("enabled", &MCPRegistryDTO::Enabled));
// The four lists name StringsNeverNull and Omit::kNever, so their keys stay in the output for a
// plugin that has none of them. This differs from runtimeTargets in the tables around it, which
// uses the default list handling.
inline constexpr auto kPluginFields = jsonrecord::Fields<PluginDTO>(
    "integrationapp.PluginDTO", Field("id", &PluginDTO::ID), Field("name", &PluginDTO::Name),
    Field("marketplace", &PluginDTO::Marketplace), Field("version", &PluginDTO::Version),
    Field("scope", &PluginDTO::Scope), Field("enabled", &PluginDTO::Enabled),
    Field("installPath", &PluginDTO::InstallPath), Field("installedAt", &PluginDTO::InstalledAt),
    Field("lastUpdated", &PluginDTO::LastUpdated), Field("description", &PluginDTO::Description),
    Field("author", &PluginDTO::Author), Field("homepage", &PluginDTO::Homepage),
    Field("keywords", &PluginDTO::Keywords, Omit::kNever, jsonrecord::StringsNeverNull{}),
    Field("agents", &PluginDTO::Agents, Omit::kNever, jsonrecord::StringsNeverNull{}),
    Field("commands", &PluginDTO::Commands, Omit::kNever, jsonrecord::StringsNeverNull{}),
    Field("skills", &PluginDTO::Skills, Omit::kNever, jsonrecord::StringsNeverNull{}));
inline constexpr auto kMarketplaceFields = jsonrecord::Fields<PluginMarketplaceDTO>(
    "integrationapp.PluginMarketplaceDTO", Field("name", &PluginMarketplaceDTO::Name),
    Field("source", &PluginMarketplaceDTO::Source), Field("repo", &PluginMarketplaceDTO::Repo),
    Field("installLocation", &PluginMarketplaceDTO::InstallLocation),
    Field("description", &PluginMarketplaceDTO::Description));
inline constexpr auto kMarketplacePluginFields = jsonrecord::Fields<MarketplacePluginDTO>(
    "integrationapp.MarketplacePluginDTO", Field("name", &MarketplacePluginDTO::Name),
    Field("description", &MarketplacePluginDTO::Description), Field("version", &MarketplacePluginDTO::Version),
    Field("author", &MarketplacePluginDTO::Author), Field("marketplace", &MarketplacePluginDTO::Marketplace),
    Field("runtimeTargets", &MarketplacePluginDTO::RuntimeTargets),
    Field("installAdapter", &MarketplacePluginDTO::InstallAdapter),
    Field("installed", &MarketplacePluginDTO::Installed), Field("enabled", &MarketplacePluginDTO::Enabled));
// Serves two directions: AgentMarketItemDTO::FromJSON decodes a single item with it, and
// kIndexFields uses it to write the "agents" list. A changed key affects both. The command table
// below is shared in the same way.
inline constexpr auto kAgentItemFields = jsonrecord::Fields<AgentMarketItemDTO>(
    "integrationapp.AgentMarketItemDTO", Field("name", &AgentMarketItemDTO::Name),
    Field("description", &AgentMarketItemDTO::Description), Field("author", &AgentMarketItemDTO::Author),
    Field("url", &AgentMarketItemDTO::URL), Field("category", &AgentMarketItemDTO::Category),
    Field("installed", &AgentMarketItemDTO::Installed));
inline constexpr auto kCommandItemFields = jsonrecord::Fields<CommandMarketItemDTO>(
    "integrationapp.CommandMarketItemDTO", Field("name", &CommandMarketItemDTO::Name),
    Field("description", &CommandMarketItemDTO::Description), Field("author", &CommandMarketItemDTO::Author),
    Field("url", &CommandMarketItemDTO::URL), Field("installed", &CommandMarketItemDTO::Installed));
inline constexpr auto kSkillItemFields = jsonrecord::Fields<SkillMarketItemDTO>(
    "integrationapp.SkillMarketItemDTO", Field("name", &SkillMarketItemDTO::Name),
    Field("description", &SkillMarketItemDTO::Description), Field("author", &SkillMarketItemDTO::Author),
    Field("repository", &SkillMarketItemDTO::Repository), Field("installCmd", &SkillMarketItemDTO::InstallCmd));
inline constexpr auto kPluginItemFields = jsonrecord::Fields<PluginMarketItemDTO>(
    "integrationapp.PluginMarketItemDTO", Field("name", &PluginMarketItemDTO::Name),
    Field("description", &PluginMarketItemDTO::Description), Field("author", &PluginMarketItemDTO::Author),
    Field("repository", &PluginMarketItemDTO::Repository), Field("installCmd", &PluginMarketItemDTO::InstallCmd),
    Field("installed", &PluginMarketItemDTO::Installed));
// Has to stay below the four item tables, because a constexpr initializer can only use constants
// that are already declared.
inline constexpr auto kIndexFields = jsonrecord::Fields<MarketIndexDTO>(
    "integrationapp.MarketIndexDTO", Field("version", &MarketIndexDTO::Version),
    Field("updatedAt", &MarketIndexDTO::UpdatedAt),
    Field("agents", &MarketIndexDTO::Agents, Omit::kNever, jsonrecord::ListOf(kAgentItemFields)),
    Field("commands", &MarketIndexDTO::Commands, Omit::kNever, jsonrecord::ListOf(kCommandItemFields)),
    Field("skills", &MarketIndexDTO::Skills, Omit::kNever, jsonrecord::ListOf(kSkillItemFields)),
    Field("plugins", &MarketIndexDTO::Plugins, Omit::kNever, jsonrecord::ListOf(kPluginItemFields)));

// The one test that routes MCP server writes and the choice of config file. Whatever does not
// normalise to kRuntimeCodex takes the Claude Code branch, so the callers have no error path for
// an unknown runtime.
bool isCodex(const std::string& runtime) { return extensions::NormalizeRuntime(runtime) == extensions::kRuntimeCodex; }

// Filled by position, so it depends on the order Name, Command, Args, Env in MCPServerDTO.
// Swapping Name and Command there would still compile, since both are strings.
MCPServerDTO serverDTO(const cm::MCPServer& s) { return {s.Name, s.Command, s.Args, s.Env}; }

// A market entry as the page sees it, marked against `installed`.
template <class Item>
MCPMarketItemDTO marketDTO(const Item& it, const std::set<std::string>& installed) {
  // A template because the hosted catalogue and clientmanager's search return their own item
  // types. Both must offer the member names used here.
  MCPMarketItemDTO d;
  d.Name = it.Name;
  d.Title = it.Title;
  d.Description = it.Description;
  d.Version = it.Version;
  d.Repository = it.Repository;
  d.Homepage = it.Homepage;
  d.Package = it.Package;
  d.Source = it.Source;
  // Set here for every market entry, not read from the source, so results look the same whichever
  // source answered.
  d.RuntimeTargets = {"claude", "codex"};
  d.InstallAdapter = "shared-mcp";
  // An exact, case-sensitive match on the name. A server that was installed under another name
  // shows as not installed.
  d.Installed = installed.count(it.Name) != 0;
  return d;
}

// Gives ListMarketplacePlugins a lookup by plugin ID. A failed listing yields an empty map, so the
// catalogue is still shown, with its entries marked as not installed.
std::map<std::string, cm::Plugin> buildInstalledPluginMap() {
  std::map<std::string, cm::Plugin> out;
  auto list = cm::ListPlugins();
  if (!list) return out;
  // std::move is only a cast, so p.ID is still intact when it is copied as the key; the assignment
  // then moves p out of the list, which is not used again. If an ID appears twice, the later
  // plugin wins.
  for (cm::Plugin& p : *list) out[p.ID] = std::move(p);
  return out;
}

// Builds an entry for either source with the fixed target and adapter of Claude Code plugins. The
// five text parameters share one type, so a call with two of them swapped compiles and shows the
// wrong text; keep them in the order of MarketplacePluginDTO.
MarketplacePluginDTO offer(std::string name, std::string description, std::string version, std::string author,
                           std::string marketplace, bool installed, bool enabled) {
  return {std::move(name),       std::move(description), std::move(version), std::move(author),
          std::move(marketplace), {"claude"},             "claude-plugin",    installed,
          enabled};
}

}  // namespace

// Where a type is both written and read, the two directions share one table, so a round trip keeps
// its keys. The plugin and marketplace records are only written, while agent and command items are
// decoded singly and written as part of the market index.
std::string MCPServerDTO::ToJSON() const { return jsonrecord::ToJSON(kServerFields, *this); }
Result<MCPServerDTO> MCPServerDTO::FromJSON(const nlohmann::json& j) { return jsonrecord::Decode(kServerFields, j); }
std::string MCPMarketItemDTO::ToJSON() const { return jsonrecord::ToJSON(kMarketItemFields, *this); }
Result<MCPMarketItemDTO> MCPMarketItemDTO::FromJSON(const nlohmann::json& j) {
  return jsonrecord::Decode(kMarketItemFields, j);
}
std::string MCPRegistryDTO::ToJSON() const { return jsonrecord::ToJSON(kRegistryFields, *this); }
Result<MCPRegistryDTO> MCPRegistryDTO::FromJSON(const nlohmann::json& j) {
  return jsonrecord::Decode(kRegistryFields, j);
}
std::string PluginDTO::ToJSON() const { return jsonrecord::ToJSON(kPluginFields, *this); }
std::string PluginMarketplaceDTO::ToJSON() const { return jsonrecord::ToJSON(kMarketplaceFields, *this); }
std::string MarketplacePluginDTO::ToJSON() const { return jsonrecord::ToJSON(kMarketplacePluginFields, *this); }
Result<AgentMarketItemDTO> AgentMarketItemDTO::FromJSON(const nlohmann::json& j) {
  return jsonrecord::Decode(kAgentItemFields, j);
}
Result<CommandMarketItemDTO> CommandMarketItemDTO::FromJSON(const nlohmann::json& j) {
  return jsonrecord::Decode(kCommandItemFields, j);
}
std::string MarketIndexDTO::ToJSON() const { return jsonrecord::ToJSON(kIndexFields, *this); }

Service::Service(Options options) : options_(std::move(options)) {}

// The hook may be unset, so it is tested before the call and an empty URL stands in for it.
// locale() below follows the same rule.
std::string Service::currentServerURL() const {
  return options_.App.CurrentServerURL ? options_.App.CurrentServerURL() : std::string();
}
std::string Service::locale() const { return options_.App.Locale ? options_.App.Locale() : std::string(); }

// ---- MCP servers ----

std::vector<MCPServerDTO> Service::ListMCPServersForRuntime(const std::string& runtime) const {
  std::vector<MCPServerDTO> out;
  // A failed read gives the same empty list as a runtime with no servers; the error is dropped
  // here. GetMCPServerForRuntime below passes its error on instead.
  if (auto list = extensions::ListMCPServersByRuntime(runtime)) {
    for (const cm::MCPServer& s : *list) out.push_back(serverDTO(s));
  }
  return out;
}

Result<MCPServerDTO> Service::GetMCPServerForRuntime(const std::string& name, const std::string& runtime) const {
  cm::MCPServer s = TRY(extensions::GetMCPServerByRuntime(name, runtime));
  return serverDTO(s);
}

Result<void> Service::AddMCPServerForRuntime(const MCPServerDTO& server, const std::string& runtime) const {
  // The empty first argument sits where an update passes the old name: an add has no earlier entry
  // to replace.
  if (isCodex(runtime)) return cm::upsertCodexMCPServer("", server.Name, server.Command, server.Args, server.Env);
  return cm::AddMCPServer(server.Name, server.Command, server.Args, server.Env);
}

Result<void> Service::UpdateMCPServerForRuntime(const std::string& oldName, const MCPServerDTO& server,
                                                const std::string& runtime) const {
  // Both branches receive the old and the new name, so a rename travels as one call and not as a
  // remove followed by an add.
  if (isCodex(runtime)) {
    return cm::upsertCodexMCPServer(oldName, server.Name, server.Command, server.Args, server.Env);
  }
  return cm::UpdateMCPServer(oldName, server.Name, server.Command, server.Args, server.Env);
}

Result<void> Service::RemoveMCPServerForRuntime(const std::string& name, const std::string& runtime) const {
  if (isCodex(runtime)) return cm::RemoveCodexMCPServer(name);
  return cm::RemoveMCPServer(name);
}

Result<void> Service::OpenMCPConfigForRuntime(const std::string& runtime) const {
  // Without an opener the call does nothing and still reports success.
  if (!options_.App.OpenPath) return {};
  return options_.App.OpenPath(isCodex(runtime) ? systempaths::CodexConfigPath() : systempaths::MCPConfigPath());
}

// ---- the MCP market ----

std::vector<MCPMarketItemDTO> Service::SearchMCPMarketForRuntime(const std::string& query, int64_t limit,
                                                                 int64_t offset, const std::string& runtime) const {
  // Read once before either source is asked, so entries from both are marked against the same set
  // for the chosen runtime.
  const std::set<std::string> installed = extensions::BuildInstalledMCPMapForRuntime(runtime);
  std::vector<MCPMarketItemDTO> out;
  const std::string lang(strings::TrimSpace(locale()));
  auto catalog = distribution::FetchMCPCatalog(currentServerURL(), lang, query, limit, offset);
  // Tests whether the fetch succeeded, not whether it found anything. A query with no match on the
  // service returns an empty list, and the public registries are not asked.
  if (catalog) {
    for (const auto& item : *catalog) out.push_back(marketDTO(item, installed));
    return out;
  }
  // Receives the same query, limit and offset as the service did. The source is chosen anew on
  // each call: with limit 20, offset 0 may be answered by the service and offset 20 by the
  // registries, if the service fails in between.
  for (const cm::MCPMarketItem& item : cm::SearchMCPMarket(query, limit, offset)) {
    out.push_back(marketDTO(item, installed));
  }
  return out;
}

Result<void> Service::InstallMCPFromMarketForRuntime(const MCPMarketItemDTO& item, const std::string& runtime) const {
  // The package is what npx is told to run, so an entry without one cannot be installed from here.
  // The message asks the user to configure the server by hand.
  if (item.Package.empty()) return Fail(Error("该 MCP 服务器没有 npm 包，请手动配置", ErrorKind::kInvalidInput));
  // Comes before the runtime split so that it covers both branches. A refusal returns here, before
  // either install call is made.
  TRYV(cm::checkMarketPackage(item.Name, item.Package));
  // For the package "demo-mcp" the Codex entry runs "npx -y demo-mcp" with no environment
  // variables. The -y accepts npx's install prompt, which would otherwise wait for an answer.
  if (isCodex(runtime)) return cm::upsertCodexMCPServer("", item.Name, "npx", {"-y", item.Package}, {});
  cm::MCPMarketItem m;
  m.Name = item.Name;
  m.Title = item.Title;
  m.Description = item.Description;
  m.Version = item.Version;
  m.Repository = item.Repository;
  m.Package = item.Package;
  return cm::InstallMCPFromMarket(m);
}

MCPMarketItemDTO Service::FetchMCPDetail(const MCPMarketItemDTO& item) const {
  // Filled by position in clientmanager's member order. The closing false is only a placeholder
  // for the installed mark, which is restored from the request below.
  cm::MCPMarketItem m{item.Name,     item.Title,   item.Description, item.Version,
                      item.Repository, item.Homepage, item.Package,   item.Source, false};
  cm::MCPMarketItem done = cm::FetchMCPDetail(m);
  MCPMarketItemDTO out;
  out.Name = done.Name;
  out.Title = done.Title;
  out.Description = done.Description;
  out.Version = done.Version;
  out.Repository = done.Repository;
  out.Homepage = done.Homepage;
  out.Package = done.Package;
  out.Source = done.Source;
  // Taken from the caller's item, not from the result, because the lookup was started with false
  // and the caller already knows the state for its runtime.
  out.Installed = item.Installed;
  return out;
}

std::vector<MCPRegistryDTO> Service::GetMCPRegistries() const {
  std::vector<MCPRegistryDTO> out;
  // A successful fetch is the whole answer, even when it is empty. The registries held by
  // clientmanager are read only after a failed fetch, and the two lists are never merged.
  if (auto remote = distribution::FetchMCPRegistries(currentServerURL(), locale())) {
    for (const auto& r : *remote) out.push_back({r.Name, r.URL, r.Type, r.Enabled});
    return out;
  }
  for (const cm::MCPRegistry& r : cm::GetMCPRegistries()) out.push_back({r.Name, r.URL, r.Type, r.Enabled});
  return out;
}

Result<void> Service::AddMCPRegistry(const MCPRegistryDTO& registry) const {
  return cm::AddMCPRegistry({registry.Name, registry.URL, registry.Type, registry.Enabled});
}

Result<void> Service::RemoveMCPRegistry(const std::string& url) const { return cm::RemoveMCPRegistry(url); }

Result<void> Service::ToggleMCPRegistry(const std::string& url, bool enabled) const {
  return cm::ToggleMCPRegistry(url, enabled);
}

// ---- plugins and marketplaces ----

std::vector<PluginDTO> Service::ListPlugins() const {
  std::vector<PluginDTO> out;
  auto list = cm::ListPlugins();
  if (!list) return out;
  for (const cm::Plugin& p : *list) {
    // Sixteen values by position. Most are strings, so a member added or moved in PluginDTO can
    // shift the rest without a compile error.
    out.push_back({p.ID, p.Name, p.Marketplace, p.Version, p.Scope, p.Enabled, p.InstallPath, p.InstalledAt,
                   p.LastUpdated, p.Description, p.Author, p.Homepage, p.Keywords, p.Agents, p.Commands, p.Skills});
  }
  return out;
}

std::vector<PluginMarketplaceDTO> Service::ListPluginMarketplaces() const {
  std::vector<PluginMarketplaceDTO> out;
  if (auto remote = distribution::FetchPluginMarketplaces(currentServerURL(), locale())) {
    // The empty text is InstallLocation: entries from the service describe where a marketplace
    // comes from, not a place on this machine. Only the local entries further down carry a
    // location.
    for (const auto& m : *remote) out.push_back({m.Name, m.Source, m.Repo, "", m.Description});
    return out;
  }
  auto local = cm::ListMarketplaces();
  if (!local) return out;
  for (const cm::PluginMarketplace& m : *local) {
    out.push_back({m.Name, m.Source, m.Repo, m.InstallLocation, m.Description});
  }
  return out;
}

std::vector<MarketplacePluginDTO> Service::ListMarketplacePlugins() const {
  std::vector<MarketplacePluginDTO> out;
  if (auto remote = distribution::FetchPluginCatalog(currentServerURL(), locale())) {
    // Built only once the catalogue has arrived, because the local fallback does not need it.
    const std::map<std::string, cm::Plugin> installed = buildInstalledPluginMap();
    for (const auto& item : *remote) {
      // Plugin IDs have the form "name@marketplace": Name "fmt" and Marketplace "tools" look up
      // "fmt@tools". The match is exact, including case.
      auto it = installed.find(item.Name + "@" + item.Marketplace);
      const bool has = it != installed.end();
      out.push_back(offer(item.Name, item.Description, item.Version, item.Author, item.Marketplace, has,
                          has && it->second.Enabled));
    }
    return out;
  }
  auto local = cm::ListMarketplacePlugins();
  if (!local) return out;
  for (const cm::MarketplacePlugin& p : *local) {
    // Local entries bring their own installed and enabled marks, so the installed map plays no
    // part here.
    out.push_back(offer(p.Name, p.Description, p.Version, p.Author, p.Marketplace, p.Installed, p.Enabled));
  }
  return out;
}

// Looks for the marketplace among those Claude Code knows, then in the service's list. Success
// means it was already known, was added now, or the ID names no marketplace.
Result<void> Service::ensurePluginMarketplaceAvailable(const std::string& id) const {
  const std::string trimmed(strings::TrimSpace(id));
  // Searches from the right, so a name may itself hold an "@": "@scope/x@tools" splits at index 8
  // and gives "tools".
  const size_t at = trimmed.rfind('@');
  // With no "@", or one at either end, there is no name and marketplace pair to check. In "tools@"
  // the sign is at 5 and the size is 6, so it returns here and leaves the ID to the install call.
  if (at == std::string::npos || at == 0 || at + 1 == trimmed.size()) return {};
  const std::string marketplace(strings::TrimSpace(std::string_view(trimmed).substr(at + 1)));
  // A failure to list the known marketplaces is not fatal; the search goes on with the service's
  // list.
  if (auto known = cm::ListMarketplaces()) {
    for (const cm::PluginMarketplace& m : *known) {
      // Trimmed and compared without regard to ASCII case, so "Tools" and "tools" count as one
      // marketplace and it is not added twice.
      if (strings::EqualFoldASCII(strings::TrimSpace(m.Name), marketplace)) return {};
    }
  }
  // Here a failed fetch does end the call, since without the list there is no source to add.
  auto listed = TRY(distribution::FetchPluginMarketplaces(currentServerURL(), locale()));
  for (const auto& m : listed) {
    if (!strings::EqualFoldASCII(strings::TrimSpace(m.Name), marketplace)) continue;
    // Repo is preferred and Source is used only when Repo is blank. The first entry with a
    // matching name decides: if both are blank the call fails, and later entries are not tried.
    std::string source(strings::TrimSpace(m.Repo));
    if (source.empty()) source = std::string(strings::TrimSpace(m.Source));
    if (source.empty()) return Fail(Errf(ErrorKind::kNotFound, "plugin marketplace source not found: {}", marketplace));
    return cm::AddMarketplace(source);
  }
  return Fail(Errf(ErrorKind::kNotFound, "plugin marketplace not found on server: {}", marketplace));
}

Result<void> Service::InstallPlugin(const std::string& id) const {
  // Returns early on failure, so the install is not attempted for a marketplace that could not be
  // found or added. The install receives the ID as given; trimming serves only the check.
  TRYV(ensurePluginMarketplaceAvailable(id));
  return cm::InstallPlugin(id);
}

// These calls act on the ID alone. The marketplace check belongs to installing and is not repeated
// for an uninstall, enable, disable or update.
Result<void> Service::UninstallPlugin(const std::string& id) const { return cm::UninstallPlugin(id); }
Result<void> Service::EnablePlugin(const std::string& id) const { return cm::EnablePlugin(id); }
Result<void> Service::DisablePlugin(const std::string& id) const { return cm::DisablePlugin(id); }
Result<void> Service::UpdatePlugin(const std::string& id) const { return cm::UpdatePlugin(id); }
Result<void> Service::AddPluginMarketplace(const std::string& source) const { return cm::AddMarketplace(source); }
Result<void> Service::RemovePluginMarketplace(const std::string& name) const { return cm::RemoveMarketplace(name); }
Result<void> Service::UpdatePluginMarketplace(const std::string& name) const { return cm::UpdateMarketplace(name); }

// ---- the market index ----

MarketIndexDTO Service::FetchMarketIndex(const std::string& url) const {
  // A failed fetch becomes a blank index, so the page gets a valid record with empty lists and no
  // error.
  cm::MarketIndex index = cm::FetchMarketIndex(url).value_or(cm::MarketIndex{});
  MarketIndexDTO out;
  out.Version = index.Version;
  out.UpdatedAt = index.UpdatedAt;
  // The item records are filled by position. Skills have no installed mark, unlike the other three
  // kinds, so their initializer ends with the install command.
  for (const auto& a : index.Agents) out.Agents.push_back({a.Name, a.Description, a.Author, a.URL, a.Category, a.Installed});
  for (const auto& c : index.Commands) out.Commands.push_back({c.Name, c.Description, c.Author, c.URL, c.Installed});
  for (const auto& s : index.Skills) out.Skills.push_back({s.Name, s.Description, s.Author, s.Repository, s.InstallCmd});
  for (const auto& p : index.Plugins) {
    out.Plugins.push_back({p.Name, p.Description, p.Author, p.Repository, p.InstallCmd, p.Installed});
  }
  return out;
}

Result<void> Service::InstallAgentFromMarket(const AgentMarketItemDTO& item) const {
  // The last value is the installed mark. It is always passed as false, whatever the page sent,
  // and the same goes for commands below.
  return cm::InstallAgentFromMarket({item.Name, item.Description, item.Author, item.URL, item.Category, false});
}

Result<void> Service::InstallCommandFromMarket(const CommandMarketItemDTO& item) const {
  return cm::InstallCommandFromMarket({item.Name, item.Description, item.Author, item.URL, false});
}

}  // namespace veltrix::integrationapp
