// The market index: fetch, last good copy, installed marks, and the installs
// of its agents and commands.
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/gojson.h"
#include "base/http.h"
#include "base/jsonrecord.h"
#include "foundation/clientmanager/agents.h"
#include "foundation/clientmanager/market.h"
#include "foundation/clientmanager/plugins.h"
#include "foundation/systempaths/systempaths.h"

namespace veltrix::clientmanager {
namespace {

using jsonrecord::Field;
using jsonrecord::Omit;

// "installed" is part of the format, but a value in the document doesn't count:
// markInstalledStatus overwrites it for agents, commands and plugins.
inline constexpr auto kAgentItemFields = jsonrecord::Fields<AgentMarketItem>(
    "clientmanager.AgentMarketItem", Field("name", &AgentMarketItem::Name),
    Field("description", &AgentMarketItem::Description), Field("author", &AgentMarketItem::Author),
    Field("url", &AgentMarketItem::URL), Field("category", &AgentMarketItem::Category),
    Field("installed", &AgentMarketItem::Installed));
inline constexpr auto kCommandItemFields = jsonrecord::Fields<CommandMarketItem>(
    "clientmanager.CommandMarketItem", Field("name", &CommandMarketItem::Name),
    Field("description", &CommandMarketItem::Description), Field("author", &CommandMarketItem::Author),
    Field("url", &CommandMarketItem::URL), Field("installed", &CommandMarketItem::Installed));
inline constexpr auto kSkillItemFields = jsonrecord::Fields<SkillMarketItem>(
    "clientmanager.SkillMarketItem", Field("name", &SkillMarketItem::Name),
    Field("description", &SkillMarketItem::Description), Field("author", &SkillMarketItem::Author),
    Field("repository", &SkillMarketItem::Repository), Field("installCmd", &SkillMarketItem::InstallCmd));
inline constexpr auto kPluginItemFields = jsonrecord::Fields<PluginMarketItem>(
    "clientmanager.PluginMarketItem", Field("name", &PluginMarketItem::Name),
    Field("description", &PluginMarketItem::Description), Field("author", &PluginMarketItem::Author),
    Field("repository", &PluginMarketItem::Repository), Field("installCmd", &PluginMarketItem::InstallCmd),
    Field("installed", &PluginMarketItem::Installed));
// The four item tables must stand above this one, since its constexpr initialiser refers to them.
inline constexpr auto kIndexFields = jsonrecord::Fields<MarketIndex>(
    "clientmanager.MarketIndex", Field("version", &MarketIndex::Version),
    Field("updatedAt", &MarketIndex::UpdatedAt),
    Field("agents", &MarketIndex::Agents, Omit::kNever, jsonrecord::ListOf(kAgentItemFields)),
    Field("commands", &MarketIndex::Commands, Omit::kNever, jsonrecord::ListOf(kCommandItemFields)),
    Field("skills", &MarketIndex::Skills, Omit::kNever, jsonrecord::ListOf(kSkillItemFields)),
    Field("plugins", &MarketIndex::Plugins, Omit::kNever, jsonrecord::ListOf(kPluginItemFields)));

// Text that isn't JSON and JSON of the wrong shape both end as an error, so callers need only one
// check before falling back.
Result<MarketIndex> decodeIndex(const std::string& body) {
  nlohmann::json v = TRY(gojson::Parse(body));
  return jsonrecord::Decode(kIndexFields, v);
}

// The text of a 200 reply of `url`, or "下载失败: HTTP %d".
Result<std::string> downloadMarkdown(const std::string& url) {
  http::Request req;
  req.url = url;
  req.timeout = kMarketDownloadTimeout;
  http::Response resp = TRY(http::Do(req));
  // A reply with another status still arrives as a response, so without this check the text of an
  // error page would be saved as an agent or command.
  if (resp.status != 200) return Fail(Errf("下载失败: HTTP {}", resp.status));
  return std::move(resp.body);
}

}  // namespace

std::string marketCachePath() { return fs::Join({systempaths::TovikDir(), "market-cache.json"}); }

// Goes from network to decoding to cache. A failed request or an undecodable body ends in
// loadCachedIndex, so the result always holds an index, possibly an empty one. The body is written
// only after it has decoded, so a broken reply can't replace the last good copy.
Result<MarketIndex> FetchMarketIndex(const std::string& url) {
  http::Request req;
  req.url = url.empty() ? CurrentMarketEndpoints().market_index_url : url;
  req.timeout = kMarketIndexTimeout;
  auto resp = http::Do(req);
  if (!resp) return loadCachedIndex();
  auto index = decodeIndex(resp->body);
  if (!index) return loadCachedIndex();
  (void)fs::WriteFileAtomic(marketCachePath(), resp->body, fs::kRegularFile);  // a cache: unsaved, fetched again
  // Comes after the write and works on the decoded index only; the cache keeps the document as
  // received, without this machine's marks.
  markInstalledStatus(*index);
  return std::move(*index);
}

// A missing or undecodable cache gives an empty index rather than an error. The marks are worked
// out at each load, because agents, commands or plugins may have come or gone since the file was
// written.
MarketIndex loadCachedIndex() {
  auto text = fs::ReadFile(marketCachePath());
  if (!text) return MarketIndex{};
  auto index = decodeIndex(*text);
  if (!index) return MarketIndex{};
  markInstalledStatus(*index);
  return std::move(*index);
}

// Collects the installed names first, then sets every flag by exact name, to true or false. If a
// listing fails, its set stays empty and all marks of that kind are cleared. Skills have no such
// flag.
void markInstalledStatus(MarketIndex& index) {
  std::set<std::string> agents;
  if (auto list = ListAgents()) {
    for (const Agent& a : *list) agents.insert(a.Name);
  }
  std::set<std::string> commands;
  if (auto list = ListCommands()) {
    for (const Command& c : *list) commands.insert(c.Name);
  }
  const std::set<std::string> plugins = getInstalledPlugins();
  for (AgentMarketItem& a : index.Agents) a.Installed = agents.count(a.Name) != 0;
  for (CommandMarketItem& c : index.Commands) c.Installed = commands.count(c.Name) != 0;
  for (PluginMarketItem& p : index.Plugins) p.Installed = plugins.count(p.Name) != 0;
}

// Expects an object whose "plugins" member is an object keyed by plugin id. A missing file or any
// other shape gives an empty set, so plugins then simply show as not installed.
std::set<std::string> getInstalledPlugins() {
  std::set<std::string> out;
  auto text = fs::ReadFile(fs::Join({PluginsDir(), "installed_plugins.json"}));
  if (!text) return out;
  auto v = gojson::Parse(*text);
  if (!v || !v->is_object()) return out;
  auto it = v->find("plugins");
  if (it == v->end() || !it->is_object()) return out;
  // "fmt@tools" gives "fmt". Without an "@", find returns npos and substr keeps the whole id. The
  // same plugin from two marketplaces becomes one name.
  for (const auto& [id, _] : it->items()) out.insert(id.substr(0, id.find('@')));
  return out;
}

// The name is set from the index entry before applyAgentText works on the same record with the
// downloaded text.
Agent parseAgentContent(const std::string& name, const std::string& text) {
  Agent a;
  a.Name = name;
  applyAgentText(text, &a);
  return a;
}

// An entry without a URL is refused before any request, and SaveAgent is reached only with the
// text of a 200 reply, so a failed download leaves the installed agents as they were.
Result<void> InstallAgentFromMarket(const AgentMarketItem& item) {
  if (item.URL.empty()) return Fail(Error("无效的 Agent URL", ErrorKind::kInvalidInput));
  std::string text = TRY(downloadMarkdown(item.URL));
  return SaveAgent(parseAgentContent(item.Name, text));
}

// Unlike an agent, the text isn't taken apart here: it becomes Content as downloaded, under the
// name from the index entry.
Result<void> InstallCommandFromMarket(const CommandMarketItem& item) {
  if (item.URL.empty()) return Fail(Error("无效的 Command URL", ErrorKind::kInvalidInput));
  std::string text = TRY(downloadMarkdown(item.URL));
  Command c;
  c.Name = item.Name;
  c.Content = std::move(text);
  return SaveCommand(c);
}

}  // namespace veltrix::clientmanager
