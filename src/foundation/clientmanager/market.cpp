/*
 * Keeps the user's list of MCP registries in a JSON file and answers market searches from it. A
 * search asks the enabled registries in parallel, each through a searcher picked by its type, then
 * merges, deduplicates, filters, interleaves and slices the answers into one page. A registry that
 * fails loses only its own entries. Edits to the list load it whole, change it in memory and write
 * it whole again. Entries of the Glama feed carry no description or package; FetchMCPDetail can
 * add the description later, while installing needs an entry with an npm package.
 */
#include "foundation/clientmanager/market.h"

#include <cstdio>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "base/fs.h"
#include "base/gojson.h"
#include "base/http.h"
#include "base/jsonfields.h"
#include "base/jsonrecord.h"
#include "base/strings.h"
#include "base/task_runner.h"
#include "base/thread_annotations.h"
#include "foundation/buildconfig/buildconfig.h"
#include "foundation/clientmanager/mcp.h"
#include "foundation/systempaths/systempaths.h"

namespace veltrix::clientmanager {
namespace {

using jsonrecord::Field;
using jsonrecord::Omit;

// Endpoints set by a test, if any. mu guards override_, since searches and detail lookups may read
// the endpoints from several threads.
struct EndpointState {
  base::Mutex mu;
  std::optional<MarketEndpoints> override_ GUARDED_BY(mu);
};

// Allocated once and never freed, so a thread still running at process exit can't meet a destroyed
// mutex.
EndpointState& endpointState() {
  static EndpointState* s = new EndpointState();
  return *s;
}

// One table serves both directions: decodeRegistries reads with it and encodeMCPRegistries writes
// with it, so a key changed here changes the file format for both.
inline constexpr auto kRegistryFields = jsonrecord::Fields<MCPRegistry>(
    "clientmanager.MCPRegistry", Field("name", &MCPRegistry::Name), Field("url", &MCPRegistry::URL),
    Field("type", &MCPRegistry::Type), Field("enabled", &MCPRegistry::Enabled));

// The reply of an official-kind registry, as far as it is read.
struct RegistryRepository {
  std::string URL;
};
// searchOfficialRegistry takes the identifier of the first package whose type is "npm" and passes
// over the others.
struct RegistryPackage {
  std::string RegistryType;
  std::string Identifier;
};
struct RegistryServer {
  std::string Name;
  std::string Title;
  std::string Description;
  std::string Version;
  RegistryRepository Repository;
  std::vector<RegistryPackage> Packages;
};
// Each element of "servers" wraps its data in an inner "server" object, hence this extra level.
struct RegistryServerEntry {
  RegistryServer Server;
};
struct RegistryMetadata {
  std::string NextCursor;
  int64_t Count = 0;
};
struct RegistryResponse {
  std::vector<RegistryServerEntry> Servers;
  RegistryMetadata Metadata;
};

// A nested record held by value.
template <class Tbl>
struct NestedCodec {
  using Item = typename Tbl::Record;
  // Not owned. The table has to outlive the codec, which holds for the namespace-scope tables
  // below.
  const Tbl* table;
  // A nested record never counts as empty, whatever its fields hold.
  bool Empty(const Item&) const { return false; }
  void Write(gojson::Writer& w, const Item& v) const { jsonrecord::Write(w, *table, v); }
  // An absent key leaves *out at its defaults. A nested record that doesn't decode is reported to
  // the outer reader through Note, as this function returns nothing.
  void Read(jsonfields::Reader& r, std::string_view key, Item* out) const {
    const nlohmann::json* v = r.Member(key);
    if (v == nullptr) return;
    if (auto done = jsonrecord::Read(*table, *v, out); !done) r.Note(done.error());
  }
};
// Lets the table type be deduced. The table must have static storage, or its address could not be
// part of the constexpr tables below.
template <class Tbl>
constexpr NestedCodec<Tbl> Nested(const Tbl& table) {
  return {&table};
}

// The tables go from the innermost record outwards, because each constexpr table needs the ones it
// nests to be defined already.
inline constexpr auto kRepositoryFields =
    jsonrecord::Fields<RegistryRepository>("clientmanager.MCPRegistryRepository", Field("url", &RegistryRepository::URL));
inline constexpr auto kPackageFields = jsonrecord::Fields<RegistryPackage>(
    "clientmanager.MCPRegistryPackage", Field("registryType", &RegistryPackage::RegistryType),
    Field("identifier", &RegistryPackage::Identifier));
inline constexpr auto kServerFields = jsonrecord::Fields<RegistryServer>(
    "clientmanager.MCPRegistryServer", Field("name", &RegistryServer::Name), Field("title", &RegistryServer::Title),
    Field("description", &RegistryServer::Description), Field("version", &RegistryServer::Version),
    Field("repository", &RegistryServer::Repository, Omit::kNever, Nested(kRepositoryFields)),
    Field("packages", &RegistryServer::Packages, Omit::kNever, jsonrecord::ListOf(kPackageFields)));
inline constexpr auto kServerEntryFields = jsonrecord::Fields<RegistryServerEntry>(
    "clientmanager.MCPRegistryServerEntry",
    Field("server", &RegistryServerEntry::Server, Omit::kNever, Nested(kServerFields)));
inline constexpr auto kMetadataFields = jsonrecord::Fields<RegistryMetadata>(
    "clientmanager.MCPRegistryMetadata", Field("nextCursor", &RegistryMetadata::NextCursor),
    Field("count", &RegistryMetadata::Count, Omit::kNever, jsonrecord::GoInt{}));
inline constexpr auto kResponseFields = jsonrecord::Fields<RegistryResponse>(
    "clientmanager.MCPRegistryResponse",
    Field("servers", &RegistryResponse::Servers, Omit::kNever, jsonrecord::ListOf(kServerEntryFields)),
    Field("metadata", &RegistryResponse::Metadata, Omit::kNever, Nested(kMetadataFields)));

// One GET; the status is not looked at.
Result<std::string> fetchBody(const std::string& url, std::chrono::milliseconds timeout) {
  http::Request req;
  req.url = url;
  req.timeout = timeout;
  http::Response resp = TRY(http::Do(req));
  return std::move(resp.body);
}

// All or nothing for the caller: one bad element makes the whole text fail. *out may then already
// hold the elements before it, so it must not be used after false.
bool decodeRegistries(const std::string& text, std::vector<MCPRegistry>* out) {
  auto v = gojson::Parse(text);
  if (!v || !v->is_array()) return false;
  for (const nlohmann::json& item : *v) {
    MCPRegistry r;
    if (!jsonrecord::Read(kRegistryFields, item, &r)) return false;
    out->push_back(std::move(r));
  }
  return true;
}

// Plain text search, not JSON parsing: finds the first "key":" with no blanks around the colon and
// returns what stands before the next quote. With key "description", the page text
// "description":"A tool" gives A tool. A missing key or closing quote gives an empty text. Escapes
// are returned undecoded.
std::string afterKey(std::string_view page, std::string_view key) {
  const std::string marker = "\"" + std::string(key) + "\":\"";
  size_t at = page.find(marker);
  if (at == std::string_view::npos) return "";
  size_t start = at + marker.size();
  size_t end = page.find('"', start);
  if (end == std::string_view::npos) return "";
  return std::string(page.substr(start, end - start));
}

// `from` must not be empty, as an empty text is found at every position. The search goes on behind
// the inserted text, so a replacement containing `from` isn't replaced again.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

// The host part ("name[:port]") of an http or https address, lower-cased;
// empty for anything else.
std::string webHost(std::string_view address) {
  auto u = http::ParseURL(address);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return "";
  return strings::ToLower(u->host);
}

}  // namespace

// Returns a copy, so callers hold no lock while they use it. A test override replaces all three
// values together; a field left empty there is not filled from the build settings.
MarketEndpoints CurrentMarketEndpoints() {
  EndpointState& s = endpointState();
  {
    base::MutexLock lock(s.mu);
    if (s.override_) return *s.override_;
  }
  return MarketEndpoints{
      .mcp_registry_base = buildconfig::MCPRegistryBaseURL(),
      .glama_base = buildconfig::GlamaBaseURL(),
      .market_index_url = buildconfig::MarketIndexURL(),
  };
}

void SetMarketEndpointsForTest(const MarketEndpoints& endpoints) {
  EndpointState& s = endpointState();
  base::MutexLock lock(s.mu);
  s.override_ = endpoints;
}

void ResetMarketEndpointsForTest() {
  EndpointState& s = endpointState();
  base::MutexLock lock(s.mu);
  s.override_.reset();
}

// Built anew on each call from the current endpoints, so a changed endpoint shows up here at once.
// A list already saved keeps the URLs it was saved with.
std::vector<MCPRegistry> defaultMCPRegistries() {
  MarketEndpoints e = CurrentMarketEndpoints();
  return {
      {"Official", e.mcp_registry_base + "/v0.1/servers", "official", true},
      {"Glama", e.glama_base + "/mcp/servers/feeds/recent-servers.xml", "glama", true},
  };
}

std::string mcpRegistriesConfigPath() { return fs::Join({systempaths::TovikDir(), "mcp-registries.json"}); }

std::string encodeMCPRegistries(const std::vector<MCPRegistry>& registries) {
  gojson::Writer w(/*indent=*/true);
  w.BeginArray();
  for (const MCPRegistry& r : registries) jsonrecord::Write(w, kRegistryFields, r);
  w.EndArray();
  return w.Take();
}

// An empty stored list counts as no list. After the last registry is removed, the next call
// therefore gives the built-in ones again.
std::vector<MCPRegistry> GetMCPRegistries() {
  auto text = fs::ReadFile(mcpRegistriesConfigPath());
  std::vector<MCPRegistry> stored;
  if (text && decodeRegistries(*text, &stored) && !stored.empty()) return stored;
  return defaultMCPRegistries();
}

Result<void> SaveMCPRegistries(const std::vector<MCPRegistry>& registries) {
  return fs::WriteFileAtomic(mcpRegistriesConfigPath(), encodeMCPRegistries(registries), fs::kRegularFile);
}

// Starts from GetMCPRegistries, so the first addition also writes the built-in registries to the
// file. Without them the stored list would hold the new one alone and hide the built-ins. URLs are
// compared as exact text.
Result<void> AddMCPRegistry(const MCPRegistry& registry) {
  std::vector<MCPRegistry> list = GetMCPRegistries();
  for (const MCPRegistry& r : list) {
    if (r.URL == registry.URL) return Fail(Errf(ErrorKind::kExists, "Registry 已存在: {}", registry.URL));
  }
  MCPRegistry added = registry;
  if (added.Type.empty()) added.Type = "custom";
  added.Enabled = true;
  list.push_back(std::move(added));
  return SaveMCPRegistries(list);
}

Result<void> RemoveMCPRegistry(const std::string& url) {
  std::vector<MCPRegistry> kept;
  // The loop runs over a temporary list that nobody else sees, so its elements can be moved out.
  // An unknown URL is no error: the list is saved unchanged.
  for (MCPRegistry& r : GetMCPRegistries()) {
    if (r.URL != url) kept.push_back(std::move(r));
  }
  return SaveMCPRegistries(kept);
}

// An unknown URL changes no flag, yet the list is still saved and the result is that of the save.
Result<void> ToggleMCPRegistry(const std::string& url, bool enabled) {
  std::vector<MCPRegistry> list = GetMCPRegistries();
  for (MCPRegistry& r : list) {
    if (r.URL == url) {
      r.Enabled = enabled;
      break;
    }
  }
  return SaveMCPRegistries(list);
}

std::vector<MCPMarketItem> SearchMCPMarket(const std::string& query, int64_t limit, int64_t offset) {
  return searchMCPMarketWithRegistries(query, limit, offset, GetMCPRegistries(), true);
}

std::vector<MCPMarketItem> searchMCPMarketWithRegistries(const std::string& query, int64_t limit, int64_t offset,
                                                         const std::vector<MCPRegistry>& registries,
                                                         bool markInstalled) {
  std::vector<MCPRegistry> enabled;
  for (const MCPRegistry& r : registries) {
    if (r.Enabled) enabled.push_back(r);
  }
  if (enabled.empty()) return {};
  if (offset < 0) offset = 0;
  if (limit <= 0) limit = 30;
  // Every registry is asked from its start, so it must also deliver what the earlier pages showed.
  const int64_t want = limit + offset;
  const int64_t n = static_cast<int64_t>(enabled.size());
  // Rounded up. With limit 30, offset 0 and two registries: (30 + 2 - 1) / 2 = 15 each. With
  // offset 30 and seven: (60 + 7 - 1) / 7 = 9 each, 63 in all. n is not zero here, because an
  // empty list returned above.
  const int64_t per = (want + n - 1) / n;

  // Filled before the tasks start and only read afterwards, so the tasks use it without a lock. If
  // the servers can't be listed it stays empty and no entry is marked.
  std::set<std::string> installed;
  if (markInstalled) {
    if (auto servers = ListMCPServers()) {
      for (const MCPServer& s : *servers) installed.insert(s.Name);
    }
  }

  base::Mutex mu;
  std::vector<MCPMarketItem> merged;  // written under mu
  {
    // A pool of our own, so the search never waits for a slot of a pool its
    // caller may be running on; its destructor joins the threads.
    task::ThreadPool pool(std::min<size_t>(enabled.size(), 8), "mcp-search");
    task::TaskGroup group(pool);
    for (const MCPRegistry& r : enabled) {
      // r is copied into the task; everything else is captured by reference and has to outlive it,
      // so the function must not go on before the tasks are done.
      group.Go([&, r] {
        // Any type but "glama", "custom" included, is spoken to as an official registry.
        auto found = r.Type == "glama" ? searchGlamaRegistry(r, query, per) : searchOfficialRegistry(r, query, per);
        if (!found) {
          std::printf("[MCP] Registry %s 搜索失败: %s\n", r.Name.c_str(), found.error().message().c_str());
          std::fflush(stdout);
          return;
        }
        for (MCPMarketItem& item : *found) {
          // Set here and not in the searchers; interleaveBySource later groups by this name.
          item.Source = r.Name;
          if (markInstalled) item.Installed = installed.count(item.Name) != 0;
        }
        // Taken only after the request, so a slow registry doesn't hold up the others. One lock
        // for the whole block keeps a registry's entries together and in their own order.
        base::MutexLock lock(mu);
        for (MCPMarketItem& item : *found) merged.push_back(std::move(item));
      });
    }
    group.Wait(std::chrono::milliseconds(-1));
  }

  // merged is read without mu from here on, which is allowed because the pool's threads have been
  // joined.
  std::vector<MCPMarketItem> unique;
  std::set<std::string> seen;
  for (MCPMarketItem& item : merged) {
    // The first entry of a name stays, so when two registries list the same server, the one that
    // answered first supplies its data and source.
    if (seen.insert(item.Name).second) unique.push_back(std::move(item));
  }
  // Applied to every source again, whatever the registry itself matched, so an entry stays only if
  // its name, title or description contains the query, ignoring case.
  if (!query.empty()) {
    const std::string q = strings::ToLower(query);
    std::vector<MCPMarketItem> kept;
    for (MCPMarketItem& item : unique) {
      if (strings::Contains(strings::ToLower(item.Name), q) || strings::Contains(strings::ToLower(item.Title), q) ||
          strings::Contains(strings::ToLower(item.Description), q)) {
        kept.push_back(std::move(item));
      }
    }
    unique = std::move(kept);
  }
  // Interleaving must precede the cut, so that a page mixes the sources instead of showing one
  // registry's block.
  std::vector<MCPMarketItem> ordered = interleaveBySource(unique);
  const int64_t count = static_cast<int64_t>(ordered.size());
  if (offset >= count) return {};
  // With 40 entries, offset 30 and limit 30, end is min(40, 60) = 40 and the page has 10. The
  // check above keeps begin from passing the end of the list.
  const int64_t end = std::min(count, offset + limit);
  return std::vector<MCPMarketItem>(ordered.begin() + offset, ordered.begin() + end);
}

std::vector<MCPMarketItem> interleaveBySource(const std::vector<MCPMarketItem>& items) {
  // The map sorts its keys, so the order of first appearance is kept separately.
  std::vector<std::string> order;
  // Pointers into `items`, which must stay unchanged until the copies are made below.
  std::map<std::string, std::vector<const MCPMarketItem*>> groups;
  for (const MCPMarketItem& item : items) {
    auto [it, fresh] = groups.try_emplace(item.Source);
    if (fresh) order.push_back(item.Source);
    it->second.push_back(&item);
  }
  std::vector<MCPMarketItem> out;
  out.reserve(items.size());
  // Round k takes the k-th entry of each source that still has one: A1 A2 A3 B1 becomes A1 B1 A2
  // A3. Each item belongs to exactly one group, so the sizes meet and the loop ends.
  for (size_t round = 0; out.size() < items.size(); ++round) {
    for (const std::string& source : order) {
      const auto& group = groups[source];
      if (round < group.size()) out.push_back(*group[round]);
    }
  }
  return out;
}

Result<std::vector<MCPMarketItem>> searchOfficialRegistry(const MCPRegistry& registry, const std::string& query,
                                                          int64_t per) {
  // The parameters are appended with "?", so a registry's URL has to come without a query part of
  // its own.
  std::string url = registry.URL + "?limit=" + std::to_string(per) + "&version=latest";
  if (!query.empty()) url += "&search=" + http::QueryEscape(query);
  std::string body = TRY(fetchBody(url, kRegistryTimeout));
  nlohmann::json v = TRY(gojson::Parse(body));
  RegistryResponse resp = TRY(jsonrecord::Decode(kResponseFields, v));
  std::vector<MCPMarketItem> out;
  out.reserve(resp.Servers.size());
  for (const RegistryServerEntry& e : resp.Servers) {
    MCPMarketItem item;
    item.Name = e.Server.Name;
    item.Title = e.Server.Title;
    item.Description = e.Server.Description;
    item.Version = e.Server.Version;
    item.Repository = e.Server.Repository.URL;
    // Without an npm package, Package stays empty and InstallMCPFromMarket will refuse the entry.
    for (const RegistryPackage& p : e.Server.Packages) {
      if (p.RegistryType == "npm") {
        item.Package = p.Identifier;
        break;
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

Result<std::vector<MCPMarketItem>> searchGlamaRegistry(const MCPRegistry& registry, const std::string& query,
                                                       int64_t per) {
  // The feed address takes no search parameters here: the whole feed is fetched, and query and
  // `per` are applied locally.
  std::string body = TRY(fetchBody(registry.URL, kRegistryTimeout));
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) return Fail(std::string("XML syntax error: ") + parsed.description());
  pugi::xml_node feed = doc.document_element();
  if (!feed) return Fail("EOF");
  if (std::string_view(feed.name()) != "feed") {
    return Fail(std::string("expected element type <feed> but have <") + feed.name() + ">");
  }
  std::vector<MCPMarketItem> out;
  const std::string q = strings::ToLower(query);
  for (pugi::xml_node entry : feed.children("entry")) {
    std::string title = entry.child("title").text().get();
    std::string href;
    for (pugi::xml_node link : entry.children("link")) {
      // With several links, the last one that has an href wins.
      if (pugi::xml_attribute a = link.attribute("href")) href = a.value();
    }
    MCPMarketItem item;
    item.Name = title;
    // An entry without a title is named after the last part of its link: ".../servers/abc" gives
    // "abc". Title stays empty in that case.
    if (item.Name.empty()) {
      size_t slash = href.rfind('/');
      item.Name = slash == std::string::npos ? href : href.substr(slash + 1);
    }
    item.Title = title;
    item.Homepage = href;
    if (!q.empty() && !strings::Contains(strings::ToLower(item.Name), q) &&
        !strings::Contains(strings::ToLower(item.Title), q)) {
      continue;
    }
    out.push_back(std::move(item));
  }
  // Cut after filtering, so `per` counts matches: with 20 matching entries and per 15, the first
  // 15 in feed order remain. A negative `per` means no cut.
  if (per >= 0 && static_cast<int64_t>(out.size()) > per) out.resize(static_cast<size_t>(per));
  return out;
}

MCPMarketItem FetchMCPDetail(const MCPMarketItem& item) {
  if (!item.Description.empty()) return item;
  const std::string glama = webHost(CurrentMarketEndpoints().glama_base);
  // Homepage comes from registry data, so a page is fetched only from the configured host. The
  // empty check matters: webHost gives "" for an unusable address, and two such would otherwise
  // compare equal.
  if (glama.empty() || webHost(item.Homepage) != glama) return item;
  auto [description, repository] = fetchGlamaPageDetail(item.Homepage);
  MCPMarketItem out = item;
  if (!description.empty()) out.Description = description;
  if (!repository.empty() && out.Repository.empty()) out.Repository = repository;
  return out;
}

std::pair<std::string, std::string> fetchGlamaPageDetail(const std::string& pageURL) {
  auto body = fetchBody(pageURL, kRegistryTimeout);
  if (!body) return {};
  std::string description = afterKey(*body, "description");
  description = replaceAll(std::move(description), "\\u0026", "&");
  description = replaceAll(std::move(description), "\\n", " ");
  return {description, afterKey(*body, "codeRepository")};
}

// An empty package passes here; InstallMCPFromMarket rejects it beforehand with its own message.
Result<void> checkMarketPackage(const std::string& itemName, const std::string& package) {
  if (!package.empty() && package.front() == '-') {
    return Fail(Errf(ErrorKind::kInvalidInput, "invalid npm package for {}: {:?} would be read as an option of npx",
                     itemName, package));
  }
  return {};
}

Result<void> InstallMCPFromMarket(const MCPMarketItem& item) {
  if (item.Package.empty()) return Fail(Error("该 MCP 服务器没有 npm 包，请手动配置", ErrorKind::kInvalidInput));
  TRYV(checkMarketPackage(item.Name, item.Package));
  // "-y" answers npx's question whether to install the package, which a server started in the
  // background could not do. Package is an argument of its own, not part of a command line.
  return AddMCPServer(item.Name, "npx", {"-y", item.Package}, {});
}

}  // namespace veltrix::clientmanager
