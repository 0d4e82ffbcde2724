/*
 * Connects the extension pages to the local client manager and to the server's catalogue of
 * skills, agents and commands. Local items and server items are both mapped to page records, and
 * the field tables turn those into JSON. Discovery asks the server first and falls back to a scan
 * of the configured repositories; installs ask for a manifest first and fall back to the
 * repository in the same way. The preload job runs on a shared thread pool, retries the server and
 * then sends one update event per kind. The service's own state is its options, whose application
 * callbacks may be unset.
 */
#include "services/extensionsapp/extensionsapp.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/jsonfields.h"
#include "base/jsonrecord.h"
#include "base/strings.h"
#include "base/task_runner.h"
#include "foundation/applog/applog.h"
#include "foundation/clientmanager/agents.h"
#include "foundation/clientmanager/codex_skills.h"
#include "foundation/clientmanager/install.h"
#include "foundation/clientmanager/repos.h"
#include "foundation/clientmanager/skills.h"
#include "foundation/extensions/runtime.h"
#include "foundation/systempaths/systempaths.h"

namespace veltrix::extensionsapp {
namespace {

using jsonrecord::Field;
using jsonrecord::Omit;
namespace cm = clientmanager;

// One table serves both writing and reading, so a field added here travels in both directions. The
// quoted names are what the page depends on; the member names may change without affecting it.
inline constexpr auto kAgentFields = jsonrecord::Fields<AgentDTO>(
    "extensionsapp.AgentDTO", Field("name", &AgentDTO::Name), Field("description", &AgentDTO::Description),
    Field("model", &AgentDTO::Model), Field("content", &AgentDTO::Content), Field("filePath", &AgentDTO::FilePath),
    Field("isBuiltin", &AgentDTO::IsBuiltin));
inline constexpr auto kCommandFields = jsonrecord::Fields<CommandDTO>(
    "extensionsapp.CommandDTO", Field("name", &CommandDTO::Name), Field("content", &CommandDTO::Content),
    Field("filePath", &CommandDTO::FilePath));
// Used for writing only: installed skills are sent to the page and are not decoded from it.
inline constexpr auto kSkillFields = jsonrecord::Fields<SkillDTO>(
    "extensionsapp.SkillDTO", Field("name", &SkillDTO::Name), Field("description", &SkillDTO::Description),
    Field("directory", &SkillDTO::Directory), Field("filePath", &SkillDTO::FilePath),
    Field("isSymlink", &SkillDTO::IsSymlink), Field("license", &SkillDTO::License));
inline constexpr auto kSkillRepoFields = jsonrecord::Fields<SkillRepoDTO>(
    "extensionsapp.SkillRepoDTO", Field("owner", &SkillRepoDTO::Owner), Field("name", &SkillRepoDTO::Name),
    Field("branch", &SkillRepoDTO::Branch), Field("enabled", &SkillRepoDTO::Enabled));
// Has the fields of the skill repository record plus the types the repository provides.
inline constexpr auto kExtensionRepoFields = jsonrecord::Fields<ExtensionRepoDTO>(
    "extensionsapp.ExtensionRepoDTO", Field("owner", &ExtensionRepoDTO::Owner), Field("name", &ExtensionRepoDTO::Name),
    Field("branch", &ExtensionRepoDTO::Branch), Field("enabled", &ExtensionRepoDTO::Enabled),
    Field("types", &ExtensionRepoDTO::Types));
// Serves single records as well as the lists sent with the skills event. The page sends such a
// record back when it asks for an install, so the keys needed there must stay readable.
inline constexpr auto kDiscoverableSkillFields = jsonrecord::Fields<DiscoverableSkillDTO>(
    "extensionsapp.DiscoverableSkillDTO", Field("key", &DiscoverableSkillDTO::Key),
    Field("name", &DiscoverableSkillDTO::Name), Field("description", &DiscoverableSkillDTO::Description),
    Field("directory", &DiscoverableSkillDTO::Directory), Field("skillPath", &DiscoverableSkillDTO::SkillPath),
    Field("readmeUrl", &DiscoverableSkillDTO::ReadmeURL), Field("repoOwner", &DiscoverableSkillDTO::RepoOwner),
    Field("repoName", &DiscoverableSkillDTO::RepoName), Field("repoBranch", &DiscoverableSkillDTO::RepoBranch),
    Field("runtimeTargets", &DiscoverableSkillDTO::RuntimeTargets),
    Field("installAdapter", &DiscoverableSkillDTO::InstallAdapter),
    Field("installed", &DiscoverableSkillDTO::Installed));
// Unlike a skill, an agent is a single file: it has a model and a filePath where a skill has a
// directory and a skillPath.
inline constexpr auto kDiscoverableAgentFields = jsonrecord::Fields<DiscoverableAgentDTO>(
    "extensionsapp.DiscoverableAgentDTO", Field("key", &DiscoverableAgentDTO::Key),
    Field("name", &DiscoverableAgentDTO::Name), Field("description", &DiscoverableAgentDTO::Description),
    Field("model", &DiscoverableAgentDTO::Model), Field("filePath", &DiscoverableAgentDTO::FilePath),
    Field("repoOwner", &DiscoverableAgentDTO::RepoOwner), Field("repoName", &DiscoverableAgentDTO::RepoName),
    Field("repoBranch", &DiscoverableAgentDTO::RepoBranch),
    Field("runtimeTargets", &DiscoverableAgentDTO::RuntimeTargets),
    Field("installAdapter", &DiscoverableAgentDTO::InstallAdapter),
    Field("installed", &DiscoverableAgentDTO::Installed));
// Matches the agent table but without a model.
inline constexpr auto kDiscoverableCommandFields = jsonrecord::Fields<DiscoverableCommandDTO>(
    "extensionsapp.DiscoverableCommandDTO", Field("key", &DiscoverableCommandDTO::Key),
    Field("name", &DiscoverableCommandDTO::Name), Field("description", &DiscoverableCommandDTO::Description),
    Field("filePath", &DiscoverableCommandDTO::FilePath), Field("repoOwner", &DiscoverableCommandDTO::RepoOwner),
    Field("repoName", &DiscoverableCommandDTO::RepoName), Field("repoBranch", &DiscoverableCommandDTO::RepoBranch),
    Field("runtimeTargets", &DiscoverableCommandDTO::RuntimeTargets),
    Field("installAdapter", &DiscoverableCommandDTO::InstallAdapter),
    Field("installed", &DiscoverableCommandDTO::Installed));

// All items go through one writer, so the list is built as a single text. An empty list gives []
// and not null, and the page can loop over it without a check.
template <class Tbl, class T>
std::string encodeList(const Tbl& table, const std::vector<T>& list) {
  gojson::Writer w;
  w.BeginArray();
  for (const T& item : list) jsonrecord::Write(w, table, item);
  w.EndArray();
  return w.Take();
}

// The values are matched to the fields by position. Most of them are strings, so a changed order
// in the record would still compile and put texts into the wrong fields.
AgentDTO agentDTO(const cm::Agent& a) {
  return {a.Name, a.Description, a.Model, a.Content, a.FilePath, a.IsBuiltin};
}
// Filled by position too, so it depends on the field order of CommandDTO.
CommandDTO commandDTO(const cm::Command& c) { return {c.Name, c.Content, c.FilePath}; }
// Filled by position; the order has to follow the declaration of SkillDTO.
SkillDTO skillDTO(const cm::Skill& s) {
  return {s.Name, s.Description, s.Directory, s.FilePath, s.IsSymlink, s.License};
}

bool inSet(const std::set<std::string>& set, const std::string& a) { return set.count(a) != 0; }

// The catalogue mapping: an item of the service's catalogue to a page record.
DiscoverableSkillDTO skillFromItem(const distribution::ServerExtensionCatalogItemDTO& it,
                                   const std::set<std::string>& installed) {
  DiscoverableSkillDTO d;
  d.Key = it.Key;
  d.Name = it.Name;
  d.Description = it.Description;
  d.Directory = it.Directory;
  d.SkillPath = it.SkillPath;
  d.ReadmeURL = it.ReadmeURL;
  d.RepoOwner = it.RepoOwner;
  d.RepoName = it.RepoName;
  d.RepoBranch = it.RepoBranch;
  // Targets and adapter are normalised with the item's type at hand. The adapter is worked out
  // from the raw targets of the item, not from the normalised list stored one line earlier.
  d.RuntimeTargets = extensions::NormalizeRuntimeTargets(it.RuntimeTargets, it.Type);
  d.InstallAdapter = extensions::NormalizeInstallAdapter(it.InstallAdapter, it.Type, it.RuntimeTargets);
  // A match on either the folder or the name is enough. With the directory "pdf" and the name "PDF
  // tools", a set holding just "pdf" marks the skill as installed.
  d.Installed = inSet(installed, it.Directory) || inSet(installed, it.Name);
  return d;
}

// The installed names come in as a ready set, so a long catalogue does not list the local agents
// again for each item.
DiscoverableAgentDTO agentFromItem(const distribution::ServerExtensionCatalogItemDTO& it,
                                   const std::set<std::string>& installed) {
  DiscoverableAgentDTO d;
  d.Key = it.Key;
  d.Name = it.Name;
  d.Description = it.Description;
  d.Model = it.Model;
  d.FilePath = it.FilePath;
  d.RepoOwner = it.RepoOwner;
  d.RepoName = it.RepoName;
  d.RepoBranch = it.RepoBranch;
  d.RuntimeTargets = extensions::NormalizeRuntimeTargets(it.RuntimeTargets, it.Type);
  d.InstallAdapter = extensions::NormalizeInstallAdapter(it.InstallAdapter, it.Type, it.RuntimeTargets);
  // Agents are matched by name alone, which is what buildInstalledAgentMap collects.
  d.Installed = inSet(installed, it.Name);
  return d;
}

// Works like the agent mapping, except that a command has no model to carry over.
DiscoverableCommandDTO commandFromItem(const distribution::ServerExtensionCatalogItemDTO& it,
                                       const std::set<std::string>& installed) {
  DiscoverableCommandDTO d;
  d.Key = it.Key;
  d.Name = it.Name;
  d.Description = it.Description;
  d.FilePath = it.FilePath;
  d.RepoOwner = it.RepoOwner;
  d.RepoName = it.RepoName;
  d.RepoBranch = it.RepoBranch;
  d.RuntimeTargets = extensions::NormalizeRuntimeTargets(it.RuntimeTargets, it.Type);
  d.InstallAdapter = extensions::NormalizeInstallAdapter(it.InstallAdapter, it.Type, it.RuntimeTargets);
  // Matched by name against the set from buildInstalledCommandMap.
  d.Installed = inSet(installed, it.Name);
  return d;
}

// The repository mapping: a scan record to a page record.
DiscoverableSkillDTO skillFromScan(const cm::DiscoverableSkill& s, std::string adapter) {
  DiscoverableSkillDTO d;
  d.Key = s.Key;
  d.Name = s.Name;
  d.Description = s.Description;
  d.Directory = s.Directory;
  d.SkillPath = s.SkillPath;
  d.ReadmeURL = s.ReadmeURL;
  d.RepoOwner = s.RepoOwner;
  d.RepoName = s.RepoName;
  d.RepoBranch = s.RepoBranch;
  // A scan record brings no targets of its own, so a scanned skill is offered for both runtimes.
  // The adapter comes from the caller, because runtime discovery and the market events use
  // different ones.
  d.RuntimeTargets = {"claude", "codex"};
  d.InstallAdapter = std::move(adapter);
  // This is the scan's own view. DiscoverSkillsForRuntime replaces it with the state for the
  // runtime it was asked about.
  d.Installed = s.Installed;
  return d;
}

// Scanned agents are fixed to the claude runtime and its adapter, and they keep the installed flag
// of the scan. The fields are filled by position, so the order must follow the record's
// declaration.
DiscoverableAgentDTO agentFromScan(const cm::DiscoverableAgent& a) {
  return {a.Key,      a.Name,       a.Description, a.Model,          a.FilePath,
          a.RepoOwner, a.RepoName, a.RepoBranch,  {"claude"}, "claude-agent", a.Installed};
}

// As with scanned agents, the target and the adapter are constants and the order of the values
// matters.
DiscoverableCommandDTO commandFromScan(const cm::DiscoverableCommand& c) {
  return {c.Key,        c.Name,     c.Description, c.FilePath,       c.RepoOwner,
          c.RepoName,  c.RepoBranch, {"claude"}, "claude-command", c.Installed};
}

// A manifest value wins when it is not blank (and is then used untrimmed).
const std::string& pick(const std::string& manifest, const std::string& entry) {
  // Returns a reference to one of its two arguments, so both must outlive its use; the callers
  // copy the text at once.
  return strings::TrimSpace(manifest).empty() ? entry : manifest;
}

// The manifest request names the entry by type, key, name and repository.
template <class Entry>
distribution::ExtensionInstallManifestRequestDTO manifestRequest(const char* type, const Entry& entry) {
  // Fills the part common to all kinds. The caller adds the location: directory and skill path for
  // a skill, file path for an agent or a command.
  distribution::ExtensionInstallManifestRequestDTO req;
  req.Type = type;
  req.Key = entry.Key;
  req.RepoOwner = entry.RepoOwner;
  req.RepoName = entry.RepoName;
  req.RepoBranch = entry.RepoBranch;
  req.Name = entry.Name;
  return req;
}

// The repository an install comes from: the manifest's where it names one (no manifest: the entry's).
template <class Target, class Entry>
void takeRepository(Target& t, const distribution::ExtensionInstallManifestDTO* manifest, const Entry& entry) {
  // The three parts are chosen one by one. A manifest that names an owner and a repository but
  // leaves the branch blank is combined with the branch of the entry.
  t.RepoOwner = manifest ? pick(manifest->RepoOwner, entry.RepoOwner) : entry.RepoOwner;
  t.RepoName = manifest ? pick(manifest->RepoName, entry.RepoName) : entry.RepoName;
  t.RepoBranch = manifest ? pick(manifest->RepoBranch, entry.RepoBranch) : entry.RepoBranch;
}

// In the log line of a failed preload attempt, "<nil>" marks a catalogue that did load.
std::string errText(const std::optional<Error>& e) { return e ? e->message() : "<nil>"; }

}  // namespace

// ---- records ----

std::string AgentDTO::ToJSON() const { return jsonrecord::ToJSON(kAgentFields, *this); }
// A decoding failure comes back as an error in the result, so the caller has to check it before
// using the record.
Result<AgentDTO> AgentDTO::FromJSON(const nlohmann::json& j) { return jsonrecord::Decode(kAgentFields, j); }
std::string CommandDTO::ToJSON() const { return jsonrecord::ToJSON(kCommandFields, *this); }
Result<CommandDTO> CommandDTO::FromJSON(const nlohmann::json& j) { return jsonrecord::Decode(kCommandFields, j); }
std::string SkillDTO::ToJSON() const { return jsonrecord::ToJSON(kSkillFields, *this); }
std::string SkillRepoDTO::ToJSON() const { return jsonrecord::ToJSON(kSkillRepoFields, *this); }
Result<SkillRepoDTO> SkillRepoDTO::FromJSON(const nlohmann::json& j) {
  return jsonrecord::Decode(kSkillRepoFields, j);
}
std::string ExtensionRepoDTO::ToJSON() const { return jsonrecord::ToJSON(kExtensionRepoFields, *this); }
Result<ExtensionRepoDTO> ExtensionRepoDTO::FromJSON(const nlohmann::json& j) {
  return jsonrecord::Decode(kExtensionRepoFields, j);
}
std::string DiscoverableSkillDTO::ToJSON() const { return jsonrecord::ToJSON(kDiscoverableSkillFields, *this); }
Result<DiscoverableSkillDTO> DiscoverableSkillDTO::FromJSON(const nlohmann::json& j) {
  return jsonrecord::Decode(kDiscoverableSkillFields, j);
}
std::string DiscoverableAgentDTO::ToJSON() const { return jsonrecord::ToJSON(kDiscoverableAgentFields, *this); }
Result<DiscoverableAgentDTO> DiscoverableAgentDTO::FromJSON(const nlohmann::json& j) {
  return jsonrecord::Decode(kDiscoverableAgentFields, j);
}
std::string DiscoverableCommandDTO::ToJSON() const { return jsonrecord::ToJSON(kDiscoverableCommandFields, *this); }
Result<DiscoverableCommandDTO> DiscoverableCommandDTO::FromJSON(const nlohmann::json& j) {
  return jsonrecord::Decode(kDiscoverableCommandFields, j);
}

// The text produced here is the payload of the skills event, both from the preload and from a
// refresh.
std::string EncodeSkills(const std::vector<DiscoverableSkillDTO>& list) {
  return encodeList(kDiscoverableSkillFields, list);
}
std::string EncodeAgents(const std::vector<DiscoverableAgentDTO>& list) {
  return encodeList(kDiscoverableAgentFields, list);
}
std::string EncodeCommands(const std::vector<DiscoverableCommandDTO>& list) {
  return encodeList(kDiscoverableCommandFields, list);
}

// ---- the service ----

Service::Service(Options options) : options_(std::move(options)) {}

// The service has to be owned by a shared pointer, because PreloadMarketData calls
// shared_from_this, which throws for an object without such an owner.
std::shared_ptr<Service> NewService(Options options) { return std::make_shared<Service>(std::move(options)); }

// The application callbacks may be unset, and this group of accessors covers for that: no context
// gives null, no server URL or locale gives an empty string, and no emitter makes emit do nothing.
appctx::ContextPtr Service::ctx() const { return options_.App.Context ? options_.App.Context() : nullptr; }
std::string Service::currentServerURL() const {
  return options_.App.CurrentServerURL ? options_.App.CurrentServerURL() : std::string();
}
std::string Service::locale() const { return options_.App.Locale ? options_.App.Locale() : std::string(); }
void Service::emit(const appctx::ContextPtr& c, const char* name, const std::string& payload) const {
  if (options_.App.Emit) options_.App.Emit(c, name, payload);
}

// A listing that fails looks the same as one that is empty, so the page shows no agents in either
// case.
std::vector<AgentDTO> Service::ListAgents() const {
  std::vector<AgentDTO> out;
  if (auto list = cm::ListAgents()) {
    for (const cm::Agent& a : *list) out.push_back(agentDTO(a));
  }
  return out;
}

Result<AgentDTO> Service::GetAgent(const std::string& name) const {
  // TRY returns early with the error, so the mapping below runs on an agent that was found.
  cm::Agent a = TRY(cm::GetAgent(name));
  return agentDTO(a);
}

// FilePath and IsBuiltin of the page record are not passed on, so values sent for them have no
// effect on the save.
Result<void> Service::SaveAgent(const AgentDTO& agent) const {
  cm::Agent a;
  a.Name = agent.Name;
  a.Description = agent.Description;
  a.Model = agent.Model;
  a.Content = agent.Content;
  return cm::SaveAgent(a);
}

Result<void> Service::DeleteAgent(const std::string& name) const { return cm::DeleteAgent(name); }

std::vector<CommandDTO> Service::ListCommands() const {
  std::vector<CommandDTO> out;
  // As with agents, an error ends in an empty list.
  if (auto list = cm::ListCommands()) {
    for (const cm::Command& c : *list) out.push_back(commandDTO(c));
  }
  return out;
}

Result<CommandDTO> Service::GetCommand(const std::string& name) const {
  cm::Command c = TRY(cm::GetCommand(name));
  return commandDTO(c);
}

// Passes on name and content; the file path sent by the page is ignored.
Result<void> Service::SaveCommand(const CommandDTO& command) const {
  cm::Command c;
  c.Name = command.Name;
  c.Content = command.Content;
  return cm::SaveCommand(c);
}

Result<void> Service::DeleteCommand(const std::string& name) const { return cm::DeleteCommand(name); }

// The runtime selects which skills are listed, and a failed listing gives an empty result.
std::vector<SkillDTO> Service::ListSkillsForRuntime(const std::string& runtime) const {
  std::vector<SkillDTO> out;
  if (auto list = extensions::ListSkillsByRuntime(runtime)) {
    for (const cm::Skill& s : *list) out.push_back(skillDTO(s));
  }
  return out;
}

// The lookup needs both the name and the runtime. A failed lookup returns its error unchanged.
Result<SkillDTO> Service::GetSkillForRuntime(const std::string& name, const std::string& runtime) const {
  cm::Skill s = TRY(extensions::GetSkillByRuntime(name, runtime));
  return skillDTO(s);
}

// The runtime is normalised before the comparison, so other spellings that normalise to Codex take
// the first branch. All remaining runtimes go to the general skill deletion.
Result<void> Service::DeleteSkillForRuntime(const std::string& name, const std::string& runtime) const {
  if (extensions::NormalizeRuntime(runtime) == extensions::kRuntimeCodex) return cm::DeleteCodexSkill(name);
  return cm::DeleteSkill(name);
}

Result<void> Service::OpenSkillsDirForRuntime(const std::string& runtime) const {
  // Without a way to open paths the call does nothing and reports success; the other open methods
  // follow the same rule.
  if (!options_.App.OpenPath) return {};
  const bool codex = extensions::NormalizeRuntime(runtime) == extensions::kRuntimeCodex;
  // Codex skills are kept in the agents' skills folder, not in the one used for the other runtime.
  return options_.App.OpenPath(codex ? systempaths::AgentsSkillsDir() : systempaths::SkillsDir());
}

Result<void> Service::OpenSkillDirForRuntime(const std::string& name, const std::string& runtime) const {
  if (!options_.App.OpenPath) return {};
  // The hook is checked before this lookup, so an unknown name gives an error only when a path
  // could be opened at all.
  cm::Skill s = TRY(extensions::GetSkillByRuntime(name, runtime));
  return options_.App.OpenPath(s.FilePath);
}

Result<void> Service::OpenAgentsDir() const {
  if (!options_.App.OpenPath) return {};
  return options_.App.OpenPath(systempaths::AgentsDir());
}

Result<void> Service::OpenCommandsDir() const {
  if (!options_.App.OpenPath) return {};
  return options_.App.OpenPath(systempaths::CommandsDir());
}

std::vector<SkillRepoDTO> Service::GetSkillRepos() const {
  std::vector<SkillRepoDTO> out;
  // Filled by position, so the order has to match SkillRepoDTO.
  for (const cm::SkillRepo& r : cm::GetSkillRepos()) out.push_back({r.Owner, r.Name, r.Branch, r.Enabled});
  return out;
}

Result<void> Service::AddSkillRepo(const SkillRepoDTO& repo) const {
  return cm::AddSkillRepo(repo.Owner, repo.Name, repo.Branch, repo.Enabled);
}

// Ends in the same call as RemoveExtensionRepo. The repository is identified by owner and name,
// and the branch plays no part.
Result<void> Service::RemoveSkillRepo(const std::string& owner, const std::string& name) const {
  return cm::RemoveExtensionRepo(owner, name);
}

std::vector<ExtensionRepoDTO> Service::GetExtensionRepos() const {
  std::vector<ExtensionRepoDTO> out;
  for (const cm::ExtensionRepo& r : cm::GetExtensionRepos()) {
    // The first four values have the same order as in a skill repository record, with the types
    // following them.
    out.push_back({r.Owner, r.Name, r.Branch, r.Enabled, r.Types});
  }
  return out;
}

// Copies by field name into the client manager's record, types included, which AddSkillRepo has no
// parameter for.
Result<void> Service::AddExtensionRepo(const ExtensionRepoDTO& repo) const {
  cm::ExtensionRepo r;
  r.Owner = repo.Owner;
  r.Name = repo.Name;
  r.Branch = repo.Branch;
  r.Enabled = repo.Enabled;
  r.Types = repo.Types;
  return cm::AddExtensionRepo(r);
}

Result<void> Service::RemoveExtensionRepo(const std::string& owner, const std::string& name) const {
  return cm::RemoveExtensionRepo(owner, name);
}

// Despite its name this returns a set of agent names. If the listing fails the set is empty, and
// the catalogue items then show as not installed.
std::set<std::string> Service::buildInstalledAgentMap() const {
  std::set<std::string> out;
  if (auto list = cm::ListAgents()) {
    for (const cm::Agent& a : *list) out.insert(a.Name);
  }
  return out;
}

// The counterpart for commands, also a set of names that is empty when the listing fails.
std::set<std::string> Service::buildInstalledCommandMap() const {
  std::set<std::string> out;
  if (auto list = cm::ListCommands()) {
    for (const cm::Command& c : *list) out.insert(c.Name);
  }
  return out;
}

// ---- catalogues ----

std::vector<DiscoverableSkillDTO> Service::DiscoverSkillsForRuntime(const std::string& runtime) const {
  // The runtime is normalised once, so the installed set and the adapter below are based on the
  // same value.
  const std::string r = extensions::NormalizeRuntime(runtime);
  std::vector<DiscoverableSkillDTO> out;
  auto catalog = distribution::FetchExtensionCatalog(currentServerURL(), locale(), "skill");
  // A catalogue that was fetched is final even when it is empty; only a failed fetch leads to the
  // local scan.
  if (catalog) {
    const std::set<std::string> installed = extensions::BuildInstalledSkillMapForRuntime(r);
    for (const auto& item : *catalog) out.push_back(skillFromItem(item, installed));
    return out;
  }
  auto local = cm::DiscoverSkills();
  // When the server and the scan both fail, the caller gets an empty list and no error.
  if (!local) return out;
  const std::set<std::string> installed = extensions::BuildInstalledSkillMapForRuntime(r);
  // The scanned skill carries the adapter of the runtime that was asked for, although its targets
  // name both runtimes.
  const std::string adapter = r == extensions::kRuntimeCodex ? "codex-skill" : "claude-skill";
  for (const cm::DiscoverableSkill& s : *local) {
    DiscoverableSkillDTO d = skillFromScan(s, adapter);
    // DiscoverSkills is not told the runtime, so its installed flag is replaced here with the
    // state for r. The folder-or-name rule is the same as for catalogue items.
    d.Installed = inSet(installed, s.Directory) || inSet(installed, s.Name);
    out.push_back(std::move(d));
  }
  return out;
}

// Tries the server's catalogue first and scans the repositories if the fetch fails. Installed
// state is computed here for catalogue items, while scanned agents bring their own.
std::vector<DiscoverableAgentDTO> Service::DiscoverAgents() const {
  std::vector<DiscoverableAgentDTO> out;
  auto catalog = distribution::FetchExtensionCatalog(currentServerURL(), locale(), "agent");
  if (catalog) {
    const std::set<std::string> installed = buildInstalledAgentMap();
    for (const auto& item : *catalog) out.push_back(agentFromItem(item, installed));
    return out;
  }
  auto local = cm::DiscoverAgents();
  if (!local) return out;
  for (const cm::DiscoverableAgent& a : *local) out.push_back(agentFromScan(a));
  return out;
}

// Takes the same two routes as DiscoverAgents, with commands matched by name.
std::vector<DiscoverableCommandDTO> Service::DiscoverCommands() const {
  std::vector<DiscoverableCommandDTO> out;
  auto catalog = distribution::FetchExtensionCatalog(currentServerURL(), locale(), "command");
  if (catalog) {
    const std::set<std::string> installed = buildInstalledCommandMap();
    for (const auto& item : *catalog) out.push_back(commandFromItem(item, installed));
    return out;
  }
  // Reached only after a failed fetch. If the scan fails as well, the empty list is returned.
  auto local = cm::DiscoverCommands();
  if (!local) return out;
  for (const cm::DiscoverableCommand& c : *local) out.push_back(commandFromScan(c));
  return out;
}

// Installs along one of two routes. With a manifest, the archive is downloaded from the server and
// unpacked from memory; without one, the skill is fetched from the repository named in the entry.
// The runtime then decides between the Codex and the general installer on either route.
Result<void> Service::InstallSkillFromRepoForRuntime(const DiscoverableSkillDTO& entry,
                                                     const std::string& runtime) const {
  const bool codex = extensions::NormalizeRuntime(runtime) == extensions::kRuntimeCodex;
  distribution::ExtensionInstallManifestRequestDTO req = manifestRequest("skill", entry);
  req.Directory = entry.Directory;
  req.SkillPath = entry.SkillPath;
  // A failure here is not reported to the caller; it selects the repository route below.
  auto manifest = distribution::FetchExtensionInstallManifest(currentServerURL(), locale(), req);
  cm::DiscoverableSkill s;
  s.Key = entry.Key;
  s.Name = entry.Name;
  s.Description = entry.Description;
  s.ReadmeURL = entry.ReadmeURL;
  // With no manifest to consult, the location and the repository come from the entry unchanged.
  if (!manifest) {
    s.Directory = entry.Directory;
    s.SkillPath = entry.SkillPath;
    takeRepository(s, nullptr, entry);
    return codex ? cm::InstallCodexSkillFromRepo(s) : cm::InstallSkillFromRepo(s);
  }
  // Once there is a manifest, a failed download ends the install with its error. There is no
  // second try through the repository at this point.
  std::string data = TRY(distribution::DownloadExtensionArtifact(currentServerURL(), &*manifest));
  // The manifest may move the skill to another folder or path; blank values in it leave those of
  // the entry in force.
  s.Directory = pick(manifest->Directory, entry.Directory);
  s.SkillPath = pick(manifest->SkillPath, entry.SkillPath);
  takeRepository(s, &*manifest, entry);
  return codex ? cm::InstallCodexSkillFromArchiveData(data, s) : cm::InstallSkillFromArchiveData(data, s);
}

// Follows the same two routes as a skill install, but takes no runtime, since there is a single
// installer for agents.
Result<void> Service::InstallAgentFromRepo(const DiscoverableAgentDTO& entry) const {
  distribution::ExtensionInstallManifestRequestDTO req = manifestRequest("agent", entry);
  req.FilePath = entry.FilePath;
  auto manifest = distribution::FetchExtensionInstallManifest(currentServerURL(), locale(), req);
  cm::DiscoverableAgent a;
  a.Key = entry.Key;
  a.Name = entry.Name;
  a.Description = entry.Description;
  // The entry supplies model, file path and repository when the server gives no manifest.
  if (!manifest) {
    a.Model = entry.Model;
    a.FilePath = entry.FilePath;
    takeRepository(a, nullptr, entry);
    return cm::InstallAgentFromRepo(a);
  }
  std::string data = TRY(distribution::DownloadExtensionArtifact(currentServerURL(), &*manifest));
  a.Model = pick(manifest->Model, entry.Model);
  a.FilePath = pick(manifest->FilePath, entry.FilePath);
  takeRepository(a, &*manifest, entry);
  // For an agent the downloaded data is handed over as the file's content, not as an archive to
  // unpack.
  return cm::InstallAgentFromContent(data, a);
}

// The same sequence as for an agent, without a model to settle.
Result<void> Service::InstallCommandFromRepo(const DiscoverableCommandDTO& entry) const {
  distribution::ExtensionInstallManifestRequestDTO req = manifestRequest("command", entry);
  req.FilePath = entry.FilePath;
  auto manifest = distribution::FetchExtensionInstallManifest(currentServerURL(), locale(), req);
  cm::DiscoverableCommand c;
  c.Key = entry.Key;
  c.Name = entry.Name;
  c.Description = entry.Description;
  // As with the other kinds, a missing manifest means an install straight from the repository of
  // the entry.
  if (!manifest) {
    c.FilePath = entry.FilePath;
    takeRepository(c, nullptr, entry);
    return cm::InstallCommandFromRepo(c);
  }
  // A failed download returns its error here, before anything is installed.
  std::string data = TRY(distribution::DownloadExtensionArtifact(currentServerURL(), &*manifest));
  c.FilePath = pick(manifest->FilePath, entry.FilePath);
  takeRepository(c, &*manifest, entry);
  return cm::InstallCommandFromContent(data, c);
}

// ---- market preload and refresh ----

void Service::PreloadMarketData() {
  applog::Infof("[Preload] 开始预加载市场数据...");
  // The job holds its own shared pointer, so the service stays alive until the job has finished,
  // even if its other owners let go earlier. Capturing a plain this would leave the job with a
  // dangling pointer in that case.
  std::shared_ptr<Service> self = shared_from_this();
  task::ThreadPool::Shared().Post([self] { self->runPreload(); });
}

// Runs on a pool thread. The costly refresh of all repositories starts only after the server has
// failed in all its attempts.
void Service::runPreload() {
  if (preloadMarketDataFromServer()) return;
  applog::Infof("[Preload] 服务端目录不可用，回退到本地仓库刷新");
  cm::RepoContents local = cm::RefreshAllMarketData();
  applog::Infof("[Preload] 本地刷新完成: Skills={}, Agents={}, Commands={}", local.skills.size(), local.agents.size(),
                local.commands.size());
  emitLocalMarketData(local.skills, local.agents, local.commands);
}

// Returns true as soon as one attempt has loaded all three catalogues and handed them on for
// sending. False tells runPreload to use the local data.
bool Service::preloadMarketDataFromServer() {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto skills = distribution::FetchExtensionCatalog(currentServerURL(), locale(), "skill");
    auto agents = distribution::FetchExtensionCatalog(currentServerURL(), locale(), "agent");
    auto commands = distribution::FetchExtensionCatalog(currentServerURL(), locale(), "command");
    // All three must succeed in the same attempt. If two load and one fails, the two are discarded
    // and the next attempt fetches everything again, so a partial set is not sent.
    if (skills && agents && commands) {
      applog::Infof("[Preload] 服务端目录加载完成: Skills={}, Agents={}, Commands={}", skills->size(), agents->size(),
                    commands->size());
      emitServerMarketData(*skills, *agents, *commands);
      return true;
    }
    // Turns a result into an optional error that is empty on success, which errText then prints.
    auto err = [](const auto& r) { return r ? std::optional<Error>() : std::optional<Error>(r.error()); };
    applog::Infof("[Preload] 服务端目录加载失败 (attempt={}): skills={} agents={} commands={}", attempt,
                  errText(err(skills)), errText(err(agents)), errText(err(commands)));
    // The hook stands in for the real sleep when it is set. The pause follows each failed attempt,
    // the third included, so the local fallback begins after three pauses. Without the hook the
    // pool thread is blocked for that time.
    if (options_.Pause) {
      options_.Pause(options_.PreloadPause);
    } else {
      std::this_thread::sleep_for(options_.PreloadPause);
    }
  }
  return false;
}

void Service::emitServerMarketData(const std::vector<distribution::ServerExtensionCatalogItemDTO>& skills,
                                   const std::vector<distribution::ServerExtensionCatalogItemDTO>& agents,
                                   const std::vector<distribution::ServerExtensionCatalogItemDTO>& commands) const {
  appctx::ContextPtr c = ctx();
  // With no context or no emitter nobody could receive the events, so the work of building the
  // lists is skipped.
  if (!c || !options_.App.Emit) return;
  // The installed flags in the skills event are those of the Claude runtime. The state for Codex
  // has to be asked for through DiscoverSkillsForRuntime.
  const std::set<std::string> installedSkills = extensions::BuildInstalledSkillMapForRuntime(extensions::kRuntimeClaude);
  std::vector<DiscoverableSkillDTO> s;
  for (const auto& item : skills) s.push_back(skillFromItem(item, installedSkills));
  const std::set<std::string> installedAgents = buildInstalledAgentMap();
  std::vector<DiscoverableAgentDTO> a;
  for (const auto& item : agents) a.push_back(agentFromItem(item, installedAgents));
  const std::set<std::string> installedCommands = buildInstalledCommandMap();
  std::vector<DiscoverableCommandDTO> m;
  for (const auto& item : commands) m.push_back(commandFromItem(item, installedCommands));
  // The events go out after all three lists are complete, in the order skills, agents, commands.
  emit(c, kSkillsUpdatedEvent, EncodeSkills(s));
  emit(c, kAgentsUpdatedEvent, EncodeAgents(a));
  emit(c, kCommandsUpdatedEvent, EncodeCommands(m));
}

// The local counterpart of emitServerMarketData sends the same three events. It keeps the
// installed flags found by the scan and does not build sets of its own.
void Service::emitLocalMarketData(const std::vector<cm::DiscoverableSkill>& skills,
                                  const std::vector<cm::DiscoverableAgent>& agents,
                                  const std::vector<cm::DiscoverableCommand>& commands) const {
  appctx::ContextPtr c = ctx();
  if (!c || !options_.App.Emit) return;
  std::vector<DiscoverableSkillDTO> s;
  // The event is not tied to one runtime, so the shared adapter is used here, where
  // DiscoverSkillsForRuntime would name a specific one.
  for (const auto& item : skills) s.push_back(skillFromScan(item, "shared-skill"));
  std::vector<DiscoverableAgentDTO> a;
  for (const auto& item : agents) a.push_back(agentFromScan(item));
  std::vector<DiscoverableCommandDTO> m;
  for (const auto& item : commands) m.push_back(commandFromScan(item));
  emit(c, kSkillsUpdatedEvent, EncodeSkills(s));
  emit(c, kAgentsUpdatedEvent, EncodeAgents(a));
  emit(c, kCommandsUpdatedEvent, EncodeCommands(m));
}

// Runs discovery on the calling thread, including the server fetch, and sends the matching event
// as soon as its list is ready. Without a context or an emitter it returns before fetching
// anything.
void Service::RefreshMarketData(const std::string& kind) const {
  appctx::ContextPtr c = ctx();
  if (!c || !options_.App.Emit) return;
  // Trimming and lower-casing make " Skills " count as "skills"; singular and plural are both
  // accepted below.
  const std::string k = strings::ToLower(strings::TrimSpace(kind));
  const bool skills = k == "skill" || k == "skills";
  const bool agents = k == "agent" || k == "agents";
  const bool commands = k == "command" || k == "commands";
  // An empty or unknown kind refreshes everything and is not rejected.
  const bool all = !skills && !agents && !commands;
  // The skills are looked up for the claude runtime, as in the preload, so both sources of this
  // event agree on what installed means.
  if (skills || all) emit(c, kSkillsUpdatedEvent, EncodeSkills(DiscoverSkillsForRuntime("claude")));
  if (agents || all) emit(c, kAgentsUpdatedEvent, EncodeAgents(DiscoverAgents()));
  if (commands || all) emit(c, kCommandsUpdatedEvent, EncodeCommands(DiscoverCommands()));
}

}  // namespace veltrix::extensionsapp
