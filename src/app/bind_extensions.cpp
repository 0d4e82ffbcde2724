// Page methods of the extensions, integrations and workflow packs. Each
// forwards to one service operation; the forms without a runtime argument
// act on Claude Code ("claude").
#include "app/app.h"
#include "app/binding.h"
#include "app/bindings.h"
#include "services/extensionsapp/extensionsapp.h"
#include "services/integrationapp/integrationapp.h"
#include "services/workflowapp/workflowapp.h"

namespace veltrix::app {
namespace {

// Stands in for the runtime argument wherever a short form below calls a "...ForRuntime" operation
// of the skills, MCP servers or workflow packs. Changing it redirects all of those short forms at
// once, while agents, commands and plugins have no runtime parameter and stay as they are.
constexpr const char* kClaude = "claude";

// The name strings are the contract with the page, so renaming one breaks its callers at run time,
// not at compile time. Each lambda captures app by reference, so the App must outlive the
// Registry, and the service is looked up through app on every call, not when the method is bound.
// The lambda's parameter list is also its decoding rule: Registry::Bind derives the argument count
// and types from it.
void bindExtensionMethods(Registry& r, App& app) {
  using namespace extensionsapp;
  r.Bind("ListAgents", [&app]() { return app.extensions().ListAgents(); });
  // One JSON object is decoded into the record before the lambda runs. A string or a number in its
  // place is rejected by the decoder and never reaches the service.
  r.Bind("SaveAgent", [&app](AgentDTO a) { return app.extensions().SaveAgent(a); });
  r.Bind("DeleteAgent", [&app](std::string name) { return app.extensions().DeleteAgent(name); });
  r.Bind("DiscoverAgents", [&app]() { return app.extensions().DiscoverAgents(); });
  r.Bind("InstallAgentFromRepo", [&app](DiscoverableAgentDTO d) { return app.extensions().InstallAgentFromRepo(d); });
  r.Bind("OpenAgentsDir", [&app]() { return app.extensions().OpenAgentsDir(); });
  r.Bind("ListCommands", [&app]() { return app.extensions().ListCommands(); });
  r.Bind("SaveCommand", [&app](CommandDTO c) { return app.extensions().SaveCommand(c); });
  r.Bind("DeleteCommand", [&app](std::string name) { return app.extensions().DeleteCommand(name); });
  r.Bind("DiscoverCommands", [&app]() { return app.extensions().DiscoverCommands(); });
  r.Bind("InstallCommandFromRepo",
         [&app](DiscoverableCommandDTO d) { return app.extensions().InstallCommandFromRepo(d); });
  r.Bind("OpenCommandsDir", [&app]() { return app.extensions().OpenCommandsDir(); });
  // The runtime is forwarded as the page sent it. The decoder checks that it is a string, not that
  // it names a known runtime.
  r.Bind("ListSkillsForRuntime", [&app](std::string rt) { return app.extensions().ListSkillsForRuntime(rt); });
  // The name comes first and the runtime last, as in the other two-argument skill methods. Both
  // are strings, so a page that swaps them gets no decoding error.
  r.Bind("DeleteSkillForRuntime",
         [&app](std::string name, std::string rt) { return app.extensions().DeleteSkillForRuntime(name, rt); });
  r.Bind("OpenSkillsDirForRuntime", [&app](std::string rt) { return app.extensions().OpenSkillsDirForRuntime(rt); });
  r.Bind("OpenSkillDirForRuntime",
         [&app](std::string name, std::string rt) { return app.extensions().OpenSkillDirForRuntime(name, rt); });
  r.Bind("DiscoverSkillsForRuntime",
         [&app](std::string rt) { return app.extensions().DiscoverSkillsForRuntime(rt); });
  // The record is argument 1 and the runtime argument 2. A call with the record alone fails with
  // "InstallSkillFromRepoForRuntime: expects 2 arguments, got 1"; use InstallSkillFromRepo for
  // that form.
  r.Bind("InstallSkillFromRepoForRuntime", [&app](DiscoverableSkillDTO d, std::string rt) {
    return app.extensions().InstallSkillFromRepoForRuntime(d, rt);
  });
  r.Bind("GetExtensionRepos", [&app]() { return app.extensions().GetExtensionRepos(); });
  // Goes to App itself, not to the extensions service. The lambda has no return statement, so the
  // page is answered with null once the call is over and learns nothing else about the outcome.
  r.Bind("RefreshMarketData", [&app](std::string kind) { app.RefreshMarketData(kind); });
  r.Bind("GetAgent", [&app](std::string name) { return app.extensions().GetAgent(name); });
  r.Bind("GetCommand", [&app](std::string name) { return app.extensions().GetCommand(name); });
  // The short form takes no argument at all. Passing a runtime is an error and is not ignored:
  // ["codex"] gives "ListSkills: expects 0 arguments, got 1".
  r.Bind("ListSkills", [&app]() { return app.extensions().ListSkillsForRuntime(kClaude); });
  r.Bind("GetSkill", [&app](std::string name) { return app.extensions().GetSkillForRuntime(name, kClaude); });
  r.Bind("GetSkillForRuntime",
         [&app](std::string name, std::string rt) { return app.extensions().GetSkillForRuntime(name, rt); });
  r.Bind("DeleteSkill", [&app](std::string name) { return app.extensions().DeleteSkillForRuntime(name, kClaude); });
  r.Bind("OpenSkillsDir", [&app]() { return app.extensions().OpenSkillsDirForRuntime(kClaude); });
  r.Bind("OpenSkillDir", [&app](std::string name) { return app.extensions().OpenSkillDirForRuntime(name, kClaude); });
  r.Bind("DiscoverSkills", [&app]() { return app.extensions().DiscoverSkillsForRuntime(kClaude); });
  r.Bind("InstallSkillFromRepo",
         [&app](DiscoverableSkillDTO d) { return app.extensions().InstallSkillFromRepoForRuntime(d, kClaude); });
  r.Bind("GetSkillRepos", [&app]() { return app.extensions().GetSkillRepos(); });
  r.Bind("AddSkillRepo", [&app](SkillRepoDTO s) { return app.extensions().AddSkillRepo(s); });
  // A repository is addressed by two separate strings, owner first, and not by one joined
  // "owner/name" string, which would fail the argument count.
  r.Bind("RemoveSkillRepo",
         [&app](std::string owner, std::string name) { return app.extensions().RemoveSkillRepo(owner, name); });
  // The page's form: no source and no types are stored.
  r.Bind("AddExtensionRepo", [&app](ExtensionRepoDTO e) {
    // The record is this call's own decoded copy, so it can be changed freely. Types sent by the
    // page are still decoded, and a malformed record is still refused, but the list is emptied
    // before the service sees it.
    e.Types.clear();
    return app.extensions().AddExtensionRepo(e);
  });
  r.Bind("RemoveExtensionRepo",
         [&app](std::string owner, std::string name) { return app.extensions().RemoveExtensionRepo(owner, name); });
}

// The using directive is kept inside the function so that the record names of one service
// namespace do not mix with those of the others bound in this file.
void bindIntegrationMethods(Registry& r, App& app) {
  using namespace integrationapp;
  r.Bind("ListMCPServersForRuntime", [&app](std::string rt) { return app.integration().ListMCPServersForRuntime(rt); });
  r.Bind("AddMCPServerForRuntime",
         [&app](MCPServerDTO s, std::string rt) { return app.integration().AddMCPServerForRuntime(s, rt); });
  // The old name travels apart from the new record, so the service receives both. The order is old
  // name, record, runtime.
  r.Bind("UpdateMCPServerForRuntime", [&app](std::string oldName, MCPServerDTO s, std::string rt) {
    return app.integration().UpdateMCPServerForRuntime(oldName, s, rt);
  });
  r.Bind("RemoveMCPServerForRuntime",
         [&app](std::string name, std::string rt) { return app.integration().RemoveMCPServerForRuntime(name, rt); });
  r.Bind("OpenMCPConfigForRuntime", [&app](std::string rt) { return app.integration().OpenMCPConfigForRuntime(rt); });
  // Limit and offset must be whole numbers: 20 and 20.0 are accepted, 20.5 and "20" are refused.
  // Their range is not checked at this point, so a negative value is forwarded too.
  r.Bind("SearchMCPMarketForRuntime", [&app](std::string query, int64_t limit, int64_t offset, std::string rt) {
    return app.integration().SearchMCPMarketForRuntime(query, limit, offset, rt);
  });
  r.Bind("InstallMCPFromMarketForRuntime", [&app](MCPMarketItemDTO item, std::string rt) {
    return app.integration().InstallMCPFromMarketForRuntime(item, rt);
  });
  r.Bind("FetchMCPDetail", [&app](MCPMarketItemDTO item) { return app.integration().FetchMCPDetail(item); });
  r.Bind("ListPlugins", [&app]() { return app.integration().ListPlugins(); });
  r.Bind("ListMarketplacePlugins", [&app]() { return app.integration().ListMarketplacePlugins(); });
  // The plugin operations from here to UpdatePlugin take a single id string and no runtime, so
  // they have no second form.
  r.Bind("InstallPlugin", [&app](std::string id) { return app.integration().InstallPlugin(id); });
  r.Bind("UninstallPlugin", [&app](std::string id) { return app.integration().UninstallPlugin(id); });
  r.Bind("EnablePlugin", [&app](std::string id) { return app.integration().EnablePlugin(id); });
  r.Bind("DisablePlugin", [&app](std::string id) { return app.integration().DisablePlugin(id); });
  r.Bind("UpdatePlugin", [&app](std::string id) { return app.integration().UpdatePlugin(id); });
  r.Bind("ListMCPServers", [&app]() { return app.integration().ListMCPServersForRuntime(kClaude); });
  r.Bind("GetMCPServer", [&app](std::string name) { return app.integration().GetMCPServerForRuntime(name, kClaude); });
  r.Bind("GetMCPServerForRuntime",
         [&app](std::string name, std::string rt) { return app.integration().GetMCPServerForRuntime(name, rt); });
  r.Bind("AddMCPServer", [&app](MCPServerDTO s) { return app.integration().AddMCPServerForRuntime(s, kClaude); });
  // Same order as the long form without its last argument. The runtime is last in every long form,
  // so a short form is called by dropping the tail of the list.
  r.Bind("UpdateMCPServer", [&app](std::string oldName, MCPServerDTO s) {
    return app.integration().UpdateMCPServerForRuntime(oldName, s, kClaude);
  });
  r.Bind("RemoveMCPServer",
         [&app](std::string name) { return app.integration().RemoveMCPServerForRuntime(name, kClaude); });
  r.Bind("OpenMCPConfig", [&app]() { return app.integration().OpenMCPConfigForRuntime(kClaude); });
  r.Bind("SearchMCPMarket", [&app](std::string query, int64_t limit, int64_t offset) {
    return app.integration().SearchMCPMarketForRuntime(query, limit, offset, kClaude);
  });
  r.Bind("InstallMCPFromMarket",
         [&app](MCPMarketItemDTO item) { return app.integration().InstallMCPFromMarketForRuntime(item, kClaude); });
  r.Bind("GetMCPRegistries", [&app]() { return app.integration().GetMCPRegistries(); });
  r.Bind("AddMCPRegistry", [&app](MCPRegistryDTO reg) { return app.integration().AddMCPRegistry(reg); });
  r.Bind("RemoveMCPRegistry", [&app](std::string url) { return app.integration().RemoveMCPRegistry(url); });
  // The wanted state is passed explicitly and must be a JSON boolean. Sending 1 fails with
  // "ToggleMCPRegistry: argument 2 must be bool, got number".
  r.Bind("ToggleMCPRegistry",
         [&app](std::string url, bool enabled) { return app.integration().ToggleMCPRegistry(url, enabled); });
  r.Bind("ListPluginMarketplaces", [&app]() { return app.integration().ListPluginMarketplaces(); });
  // Adding takes a source string, whereas removing and updating below take a name. Both are plain
  // strings, so the decoder cannot notice when one is sent for the other.
  r.Bind("AddPluginMarketplace", [&app](std::string source) { return app.integration().AddPluginMarketplace(source); });
  r.Bind("RemovePluginMarketplace", [&app](std::string name) { return app.integration().RemovePluginMarketplace(name); });
  r.Bind("UpdatePluginMarketplace", [&app](std::string name) { return app.integration().UpdatePluginMarketplace(name); });
  r.Bind("FetchMarketIndex", [&app](std::string url) { return app.integration().FetchMarketIndex(url); });
  // Agents and commands from a market item are installed by the integration service, whereas
  // InstallAgentFromRepo and InstallCommandFromRepo go to the extensions service with a different
  // record type.
  r.Bind("InstallAgentFromMarket", [&app](AgentMarketItemDTO i) { return app.integration().InstallAgentFromMarket(i); });
  r.Bind("InstallCommandFromMarket",
         [&app](CommandMarketItemDTO i) { return app.integration().InstallCommandFromMarket(i); });
}

// The page names say "WorkflowPack" where the service operations say only "Pack"; keep this in
// mind when searching for callers.
void bindWorkflowMethods(Registry& r, App& app) {
  using namespace workflowapp;
  r.Bind("ListWorkflowPacksForRuntime", [&app](std::string rt) { return app.workflow().ListPacksForRuntime(rt); });
  r.Bind("InstallWorkflowPackForRuntime",
         [&app](PackDTO pack, std::string rt) { return app.workflow().InstallPackForRuntime(pack, rt); });
  r.Bind("ListWorkflowPacks", [&app]() { return app.workflow().ListPacksForRuntime(kClaude); });
  r.Bind("InstallWorkflowPack", [&app](PackDTO pack) { return app.workflow().InstallPackForRuntime(pack, kClaude); });
}

}  // namespace

// The three groups can be bound in any order because their names do not overlap. Keep them
// distinct when adding methods: Registry stores handlers by name, so a second binding of the same
// name silently replaces the first.
void BindExtensions(Registry& r, App& app) {
  bindExtensionMethods(r, app);
  bindIntegrationMethods(r, app);
  bindWorkflowMethods(r, app);
}

}  // namespace veltrix::app
