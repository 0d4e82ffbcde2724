/*
 * Fetches workflow packs from a server, marks which of their items are installed for a runtime,
 * and installs a pack item by item. Two field tables map the same structs to the server's keys and
 * to the page's. Items are normalized before they are judged, then pass three tests in order:
 * whether they fit the runtime, whether their adapter can be installed there, and whether a
 * snapshot of installed names already holds them. The installation itself goes to callbacks in the
 * options, and an unset callback becomes an error for that item.
 */
#include "services/workflowapp/workflowapp.h"

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/http.h"
#include "base/jsonfields.h"
#include "base/jsonrecord.h"
#include "base/strings.h"
#include "foundation/applog/applog.h"
#include "foundation/clientmanager/agents.h"
#include "foundation/clientmanager/plugins.h"
#include "foundation/extensions/runtime.h"

namespace veltrix::workflowapp {
namespace {

using jsonrecord::Field;
using jsonrecord::Omit;
namespace cm = clientmanager;

// The item table in the page's keys or in the service's.
#define VELTRIX_PACK_ITEM_FIELDS(goType, repoOwner, repoName, repoBranch, skillPath, filePath, pluginId,             \
                                 runtimeTargets, installAdapter, ...)                                               \
  jsonrecord::Fields<PackItemDTO>(                                                                                  \
      goType, Field("type", &PackItemDTO::Type), Field("source", &PackItemDTO::Source),                             \
      Field("name", &PackItemDTO::Name), Field("title", &PackItemDTO::Title),                                       \
      Field("description", &PackItemDTO::Description), Field("key", &PackItemDTO::Key),                             \
      Field(repoOwner, &PackItemDTO::RepoOwner), Field(repoName, &PackItemDTO::RepoName),                           \
      Field(repoBranch, &PackItemDTO::RepoBranch), Field("directory", &PackItemDTO::Directory),                     \
      Field(skillPath, &PackItemDTO::SkillPath), Field(filePath, &PackItemDTO::FilePath),                           \
      Field("package", &PackItemDTO::Package), Field("repository", &PackItemDTO::Repository),                       \
      Field("homepage", &PackItemDTO::Homepage), Field("version", &PackItemDTO::Version),                           \
      Field("marketplace", &PackItemDTO::Marketplace), Field(pluginId, &PackItemDTO::PluginID),                     \
      Field(runtimeTargets, &PackItemDTO::RuntimeTargets),                            \
      Field(installAdapter, &PackItemDTO::InstallAdapter) __VA_ARGS__)

// The last argument starts with a comma so that the macro's trailing __VA_ARGS__ appends one more
// field. "installed" exists only in the page's table, because enrichment computes it here.
inline constexpr auto kPageItemFields =
    VELTRIX_PACK_ITEM_FIELDS("workflowapp.PackItemDTO", "repoOwner", "repoName", "repoBranch", "skillPath",
                             "filePath", "pluginId", "runtimeTargets", "installAdapter",
                             , Field("installed", &PackItemDTO::Installed));
inline constexpr auto kServerItemFields =
    VELTRIX_PACK_ITEM_FIELDS("workflowapp.ServerPackItemDTO", "repo_owner", "repo_name", "repo_branch",
                             "skill_path", "file_path", "plugin_id", "runtime_targets", "install_adapter");
#undef VELTRIX_PACK_ITEM_FIELDS

// Items as a list ([] when empty).
template <class Tbl>
struct ItemsCodec {
  // The codec keeps only a pointer, so the table must have static storage, as the constexpr tables
  // above do.
  const Tbl* table;
  bool Empty(const std::vector<PackItemDTO>& v) const { return v.empty(); }
  void Write(gojson::Writer& w, const std::vector<PackItemDTO>& v) const {
    w.BeginArray();
    for (const PackItemDTO& item : v) jsonrecord::Write(w, *table, item);
    w.EndArray();
  }
  void Read(jsonfields::Reader& r, std::string_view key, std::vector<PackItemDTO>* out) const {
    jsonrecord::ListOf(*table).Read(r, key, out);
  }
};

// ToJSON and FromJSON both use this table, so renaming a key changes what the page receives and
// what it may send back.
inline constexpr auto kPageFields = jsonrecord::Fields<PackDTO>(
    "workflowapp.PackDTO", Field("id", &PackDTO::ID), Field("name", &PackDTO::Name),
    Field("description", &PackDTO::Description), Field("audience", &PackDTO::Audience),
    Field("goal", &PackDTO::Goal), Field("icon", &PackDTO::Icon), Field("color", &PackDTO::Color),
    Field("enabled", &PackDTO::Enabled), Field("featured", &PackDTO::Featured),
    Field("sortOrder", &PackDTO::SortOrder, Omit::kNever, jsonrecord::GoInt{}),
    Field("items", &PackDTO::Items, Omit::kNever, ItemsCodec<decltype(kPageItemFields)>{&kPageItemFields}),
    Field("installed", &PackDTO::Installed),
    Field("installedItemCount", &PackDTO::InstalledItemCount, Omit::kNever, jsonrecord::GoInt{}),
    Field("itemCount", &PackDTO::ItemCount, Omit::kNever, jsonrecord::GoInt{}),
    Field("createdAt", &PackDTO::CreatedAt, Omit::kEmpty), Field("updatedAt", &PackDTO::UpdatedAt, Omit::kEmpty));
// There are no keys here for the installed flag and the two item counts:
// EnrichInstallStatusForRuntime fills them after the fetch.
inline constexpr auto kServerFields = jsonrecord::Fields<PackDTO>(
    "workflowapp.ServerPackDTO", Field("id", &PackDTO::ID), Field("name", &PackDTO::Name),
    Field("description", &PackDTO::Description), Field("audience", &PackDTO::Audience),
    Field("goal", &PackDTO::Goal), Field("icon", &PackDTO::Icon), Field("color", &PackDTO::Color),
    Field("enabled", &PackDTO::Enabled), Field("featured", &PackDTO::Featured),
    Field("sort_order", &PackDTO::SortOrder, Omit::kNever, jsonrecord::GoInt{}),
    Field("items", &PackDTO::Items, Omit::kNever, ItemsCodec<decltype(kServerItemFields)>{&kServerItemFields}),
    Field("created_at", &PackDTO::CreatedAt), Field("updated_at", &PackDTO::UpdatedAt));

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }
// " MCP " becomes "mcp"; the type comparisons below are exact and depend on this form.
std::string itemType(const PackItemDTO& item) { return strings::ToLower(strings::TrimSpace(item.Type)); }

// Targets and adapter as on receipt (from the values as sent).
void normalizeItem(PackItemDTO& item) {
  // The copy is needed because the next line overwrites the targets, while the adapter must be
  // worked out from the targets as they came in. On an item normalized before, such as a fetched
  // one that is then enriched, these are the targets of the earlier pass.
  const std::vector<std::string> sent = item.RuntimeTargets;
  item.RuntimeTargets = extensions::NormalizeRuntimeTargets(sent, item.Type);
  item.InstallAdapter = extensions::NormalizeInstallAdapter(item.InstallAdapter, item.Type, sent);
}

// Expects a runtime and an item that are already normalized, as the callers ensure.
bool fits(const std::string& runtime, const PackItemDTO& item) {
  return extensions::SupportsRuntime(runtime, item.RuntimeTargets, item.Type);
}
// Asks about the adapter alone, so an item can fit the runtime and still not be installable there.
bool installable(const std::string& runtime, const PackItemDTO& item) {
  return extensions::InstallableForRuntime(runtime, item.InstallAdapter);
}

// An explicit id wins. Without one, name "Foo" and marketplace "Market" give "foo@market". If
// either part is missing too, the key is empty, and callers must not look it up or store it.
std::string pluginKey(const PackItemDTO& item) {
  std::string id = trimmed(item.PluginID);
  if (id.empty() && !item.Name.empty() && !item.Marketplace.empty()) id = item.Name + "@" + item.Marketplace;
  return normalizeInstallKey(id);
}

}  // namespace

std::string PackDTO::ToJSON() const { return jsonrecord::ToJSON(kPageFields, *this); }
Result<PackDTO> PackDTO::FromJSON(const nlohmann::json& j) { return jsonrecord::Decode(kPageFields, j); }

std::string InstallResultDTO::ToJSON() const {
  gojson::Writer w;
  w.BeginObject().Field("installedCount", InstalledCount).Field("skippedCount", SkippedCount);
  w.Key("failedItems").Strings(FailedItems);
  w.EndObject();
  return w.Take();
}

// Used for plugin keys both when a snapshot is filled and when it is searched, which makes plugin
// matching ignore case. The other item types are matched with their case kept.
std::string normalizeInstallKey(std::string_view key) { return strings::ToLower(strings::TrimSpace(key)); }

// The first field that is not blank wins, in the order listed: a blank name with the title "Docs"
// gives "Docs". The text is also used in InstallResultDTO's failed items, so it reaches more than
// the log.
std::string logItemName(const PackItemDTO& item) {
  for (const std::string* s : {&item.Name, &item.Title, &item.Key, &item.Directory, &item.FilePath, &item.Package,
                               &item.PluginID}) {
    std::string t = trimmed(*s);
    if (!t.empty()) return t;
  }
  return "<unnamed>";
}

// {" a ", "", "b"} gives "a,b"; a list with nothing but blanks gives "-", so the log field is not
// left empty.
std::string logRuntimeTargets(const std::vector<std::string>& targets) {
  std::vector<std::string> kept;
  for (const std::string& t : targets) {
    std::string v = trimmed(t);
    if (!v.empty()) kept.push_back(std::move(v));
  }
  return kept.empty() ? "-" : strings::Join(kept, ",");
}

// Each type is looked up in its own set. An unknown type is reported as not installed, so if such
// an item counts as installable, its pack cannot become fully installed.
bool installSnapshot::itemInstalled(const PackItemDTO& item) const {
  const std::string type = itemType(item);
  const std::string name = trimmed(item.Name);
  if (type == "mcp") return mcp.count(name) != 0;
  if (type == "agent") return agents.count(name) != 0;
  // Either key is enough, since a skill may be recorded under its directory or its name.
  if (type == "skill") return skills.count(trimmed(item.Directory)) != 0 || skills.count(name) != 0;
  if (type == "command") return commands.count(name) != 0;
  if (type == "plugin") {
    const std::string key = pluginKey(item);
    const std::string n = normalizeInstallKey(item.Name);
    // The bare name also matches, whatever the marketplace, because the snapshot stores plugins
    // under their names too. Empty keys are ruled out before the lookup.
    return (!key.empty() && plugins.count(key) != 0) || (!n.empty() && plugins.count(n) != 0);
  }
  return false;
}

// Adds the same keys that itemInstalled looks up, so an item with a usable key tests as installed
// afterwards. The two must be changed together.
void installSnapshot::markInstalled(const PackItemDTO& item) {
  const std::string type = itemType(item);
  auto add = [](std::set<std::string>& set, std::string key) {
    // If a blank key were stored, one nameless item would make later nameless items of the same
    // type look installed.
    if (!key.empty()) set.insert(std::move(key));
  };
  if (type == "mcp") add(mcp, trimmed(item.Name));
  if (type == "agent") add(agents, trimmed(item.Name));
  if (type == "command") add(commands, trimmed(item.Name));
  if (type == "skill") {
    add(skills, trimmed(item.Directory));
    add(skills, trimmed(item.Name));
  }
  if (type == "plugin") {
    add(plugins, pluginKey(item));
    add(plugins, normalizeInstallKey(item.Name));
  }
}

Service::Service(Options options) : options_(std::move(options)) {}

// Works on best effort: when agents, commands or plugins cannot be listed, that set stays empty
// and its items look not installed. Only skills and MCP entries are looked up by runtime; the
// other three lists are the same for each runtime. Callers pass a normalized runtime.
installSnapshot Service::buildInstallSnapshotForRuntime(const std::string& runtime) const {
  installSnapshot s;
  s.skills = extensions::BuildInstalledSkillMapForRuntime(runtime);
  if (auto list = cm::ListAgents()) {
    for (const cm::Agent& a : *list) s.agents.insert(a.Name);
  }
  if (auto list = cm::ListCommands()) {
    for (const cm::Command& c : *list) s.commands.insert(c.Name);
  }
  s.mcp = extensions::BuildInstalledMCPMapForRuntime(runtime);
  if (auto list = cm::ListPlugins()) {
    auto add = [&](std::string_view key) {
      std::string k = normalizeInstallKey(key);
      if (!k.empty()) s.plugins.insert(std::move(k));
    };
    // Up to three keys are stored for a plugin, so an item can match by id, by name or by both
    // parts. Name "Foo" from "Market" adds "foo" and "foo@market" besides the id.
    for (const cm::Plugin& p : *list) {
      add(p.ID);
      if (!p.Name.empty()) add(p.Name);
      if (!p.Name.empty() && !p.Marketplace.empty()) add(p.Name + "@" + p.Marketplace);
    }
  }
  return s;
}

// Fails on a transport error, a status other than 200, unreadable JSON or an answer that is not a
// list. A single pack that does not decode fails the whole answer, so the caller gets no partial
// list.
Result<std::vector<PackDTO>> Service::fetchPacks(const std::string& base) const {
  http::Request req;
  req.url = base + "/api/workflow-packs";
  req.timeout = options_.FetchTimeout;
  // An unset or blank locale sends no language header at all.
  const std::string lang = trimmed(options_.App.Locale ? options_.App.Locale() : std::string());
  if (!lang.empty()) req.headers.emplace_back("Accept-Language", lang);
  http::Response resp = TRY(http::Do(req));
  if (resp.status != 200) return Fail(Errf("status {}: {}", resp.status, resp.body));
  nlohmann::json v = TRY(gojson::Parse(resp.body));
  std::vector<PackDTO> out;
  // A null answer counts as success with no packs, so the caller stops at this server and does not
  // try the next one.
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(jsonfields::ValueTypeError(v, "[]workflowapp.ServerPackDTO"));
  for (const nlohmann::json& item : v) {
    PackDTO pack = TRY(jsonrecord::Decode(kServerFields, item));
    for (PackItemDTO& i : pack.Items) normalizeItem(i);
    out.push_back(std::move(pack));
  }
  return out;
}

// Servers are tried in the order given and the first success wins, even with an empty list. Errors
// are dropped, so the caller cannot tell "no packs" from "no server answered".
std::vector<PackDTO> Service::ListPacksForRuntime(const std::string& runtime) const {
  std::vector<std::string> urls = options_.ServerURLs ? options_.ServerURLs() : std::vector<std::string>{};
  for (const std::string& base : urls) {
    auto packs = fetchPacks(base);
    if (packs) return EnrichInstallStatusForRuntime(std::move(*packs), runtime);
  }
  return {};
}

// One snapshot serves all packs, so they are judged against the same state. With five items of
// which four fit, three of those are installable and all three are installed, ItemCount is 4,
// InstalledItemCount is 3 and the pack counts as installed.
std::vector<PackDTO> Service::EnrichInstallStatusForRuntime(std::vector<PackDTO> packs,
                                                            const std::string& runtime) const {
  const std::string r = extensions::NormalizeRuntime(runtime);
  const installSnapshot snapshot = buildInstallSnapshotForRuntime(r);
  for (PackDTO& pack : packs) {
    int64_t fitting = 0, installableCount = 0, installedCount = 0;
    for (PackItemDTO& item : pack.Items) {
      normalizeItem(item);
      // Cleared before the tests, because an item skipped by one of them would otherwise keep a
      // flag it came in with.
      item.Installed = false;
      if (!fits(r, item)) continue;
      ++fitting;
      if (!installable(r, item)) continue;
      ++installableCount;
      item.Installed = snapshot.itemInstalled(item);
      if (item.Installed) ++installedCount;
    }
    pack.ItemCount = fitting;
    pack.InstalledItemCount = installedCount;
    // Without the first condition a pack with nothing installable would count as installed, since
    // 0 equals 0.
    pack.Installed = installableCount > 0 && installedCount == installableCount;
  }
  return packs;
}

// Builds a new snapshot for each question that gets past the runtime and adapter tests. Each path
// returns a value, and installItem relies on that when it dereferences the result without a check;
// a change that adds an error here must change that call as well.
Result<bool> Service::IsItemInstalledForRuntime(const PackItemDTO& item, const std::string& runtime) const {
  const std::string r = extensions::NormalizeRuntime(runtime);
  PackItemDTO i = item;
  normalizeItem(i);
  if (!fits(r, i) || !installable(r, i)) return false;
  return buildInstallSnapshotForRuntime(r).itemInstalled(i);
}

// Takes its own copy of the item because normalizing changes it. The tests run from general to
// specific: runtime, adapter, already installed, then the fields the type needs, and last whether
// its installer is set. The first one that fails supplies the error text.
Result<void> Service::installItem(const std::string& runtime, PackItemDTO item) const {
  normalizeItem(item);
  const std::string r = extensions::NormalizeRuntime(runtime);
  if (!fits(r, item)) return Fail(Errf("runtime not supported: {}", r));
  if (!installable(r, item)) return Fail(Errf("install adapter not available for runtime: {}", r));
  // This looks at the current state, not at the snapshot of InstallPackForRuntime. An item that
  // was installed by other means after that snapshot was taken therefore ends as a failure there,
  // not as skipped.
  if (*IsItemInstalledForRuntime(item, r)) return Fail("workflow pack item already installed");
  const std::string type = itemType(item);
  // A blank branch falls back to "main", so repository installers get a usable name.
  const std::string branch = trimmed(item.RepoBranch).empty() ? std::string("main") : item.RepoBranch;
  // Filled by position, so the order must follow RepoItem's declaration. The branches below clear
  // the path fields that do not apply to their type.
  RepoItem repo{item.Key,      item.Name,      item.Description, item.Directory, item.SkillPath,
                item.FilePath, item.RepoOwner, item.RepoName,    branch};
  if (type == "mcp") {
    if (item.Package.empty()) return Fail("missing npm package");
    if (!options_.InstallMCP) return Fail("mcp installer unavailable");
    return options_.InstallMCP(MCPItem{item.Name, item.Title, item.Description, item.Version, item.Repository,
                                       item.Homepage, item.Package},
                               r);
  }
  if (type == "agent") {
    if (item.RepoOwner.empty() || item.RepoName.empty() || item.FilePath.empty()) {
      return Fail("missing repo agent reference");
    }
    if (!options_.InstallAgent) return Fail("agent installer unavailable");
    // An agent is identified by its file path, so a stray directory or skill path is not passed
    // on. The runtime is not passed either, which matches the snapshot's listing of agents without
    // one.
    repo.Directory.clear();
    repo.SkillPath.clear();
    return options_.InstallAgent(repo);
  }
  if (type == "skill") {
    if (item.RepoOwner.empty() || item.RepoName.empty() || item.Directory.empty()) {
      return Fail("missing repo skill reference");
    }
    if (!options_.InstallSkill) return Fail("skill installer unavailable");
    // A skill is the reverse case: its directory is required and the file path is dropped.
    repo.FilePath.clear();
    return options_.InstallSkill(repo, r);
  }
  if (type == "command") {
    if (item.RepoOwner.empty() || item.RepoName.empty() || item.FilePath.empty()) {
      return Fail("missing repo command reference");
    }
    if (!options_.InstallCommand) return Fail("command installer unavailable");
    // Commands follow the agent rule, with the file path as the reference.
    repo.Directory.clear();
    repo.SkillPath.clear();
    return options_.InstallCommand(repo);
  }
  if (type == "plugin") {
    std::string id = trimmed(item.PluginID);
    // The same fallback as in pluginKey, but the letter case is kept, because this id goes to the
    // installer and is not used for comparison.
    if (id.empty() && !item.Name.empty() && !item.Marketplace.empty()) id = item.Name + "@" + item.Marketplace;
    if (id.empty()) return Fail("missing plugin reference");
    if (!options_.InstallPlugin) return Fail("plugin installer unavailable");
    return options_.InstallPlugin(id);
  }
  return Fail(Errf("unsupported item type: {}", item.Type));
}

// Handles the items in order and goes on after a failure, so one bad item does not block the rest.
// Each item ends in exactly one of the three results. With five items, one unfit, one already
// present and one failing, the result is 2 installed, 2 skipped and 1 failed item.
InstallResultDTO Service::InstallPackForRuntime(const PackDTO& pack, const std::string& runtime) const {
  const std::string r = extensions::NormalizeRuntime(runtime);
  installSnapshot snapshot = buildInstallSnapshotForRuntime(r);
  const std::string packName = trimmed(pack.Name).empty() ? trimmed(pack.ID) : trimmed(pack.Name);
  const size_t total = pack.Items.size();
  applog::Infof("[Extensions] workflow-pack install start: pack_id={} pack_name={} runtime={} total_items={}",
                trimmed(pack.ID), packName, r, total);
  InstallResultDTO result;
  for (size_t n = 0; n < total; ++n) {
    // The pack is const, so normalizing works on a copy and the caller's items stay as they were.
    PackItemDTO item = pack.Items[n];
    normalizeItem(item);
    const size_t index = n + 1;
    const std::string name = logItemName(item);
    const std::string type = itemType(item);
    const std::string targets = logRuntimeTargets(item.RuntimeTargets);
    const bool fit = fits(r, item);
    // An item that fails both tests is logged as "runtime_not_supported", since the runtime is
    // tested first.
    if (!fit || !installable(r, item)) {
      ++result.SkippedCount;
      applog::Infof(
          "[Extensions] workflow-pack item skipped: pack_name={} runtime={} index={}/{} item={} type={} adapter={} "
          "targets={} reason={}",
          packName, r, index, total, name, type, item.InstallAdapter, targets,
          fit ? "adapter_not_supported" : "runtime_not_supported");
      continue;
    }
    // The snapshot also holds what this loop has installed so far, so a pack that lists the same
    // named item twice installs it once and counts the second as skipped.
    if (snapshot.itemInstalled(item)) {
      ++result.SkippedCount;
      applog::Infof(
          "[Extensions] workflow-pack item skipped: pack_name={} runtime={} index={}/{} item={} type={} adapter={} "
          "targets={} reason=already_installed",
          packName, r, index, total, name, type, item.InstallAdapter, targets);
      continue;
    }
    applog::Infof(
        "[Extensions] workflow-pack item install start: pack_name={} runtime={} index={}/{} item={} type={} "
        "adapter={} targets={}",
        packName, r, index, total, name, type, item.InstallAdapter, targets);
    auto done = installItem(r, item);
    if (!done) {
      applog::Errorf(
          "[Extensions] workflow-pack item install failed: pack_name={} runtime={} index={}/{} item={} type={} "
          "adapter={} targets={} err={}",
          packName, r, index, total, name, type, item.InstallAdapter, targets, done.error().message());
      // The entry pairs the item's label with the error, as in "Docs: missing npm package".
      result.FailedItems.push_back(name + ": " + done.error().message());
      continue;
    }
    // Done only after a success, so a later duplicate of a failed item is tried again instead of
    // being skipped.
    snapshot.markInstalled(item);
    ++result.InstalledCount;
    applog::Infof(
        "[Extensions] workflow-pack item install success: pack_name={} runtime={} index={}/{} item={} type={}",
        packName, r, index, total, name, type);
  }
  applog::Infof(
      "[Extensions] workflow-pack install complete: pack_id={} pack_name={} runtime={} installed={} skipped={} "
      "failed={}",
      trimmed(pack.ID), packName, r, result.InstalledCount, result.SkippedCount, result.FailedItems.size());
  return result;
}

}  // namespace veltrix::workflowapp
