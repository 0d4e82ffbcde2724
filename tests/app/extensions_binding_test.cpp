// The extensions, integrations and workflow-pack methods of App: every name
// with its argument count, the forms without a runtime acting on Claude
// Code, argument order reaching the operations, and the market events
// (refresh on its own task, preload after the window is shown).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/binding.h"
#include "base/env.h"
#include "base/fs.h"
#include "fakes/fake_catalog/fake_catalog.h"
#include "fakes/http_server/http_server.h"
#include "fakes/shell/fake_shell.h"
#include "foundation/appctx/shell_context.h"
#include "foundation/clientconfig/clientconfig.h"
#include "foundation/clientmanager/market.h"
#include "foundation/clientmanager/mcp.h"
#include "foundation/clientmanager/repos.h"

namespace veltrix::app {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;

// Dispatches App's methods by name against a temporary home, a fake catalogue server and a script
// standing in for `claude`. The environment and the market endpoints are replaced before the App
// is created, and teardown shuts the App down before it stops the catalogue and deletes the home.
// Results are checked from the outside: returned JSON, files, requests the catalogue recorded,
// paths passed to the opener and events sent to a fake shell. Tests that use such a shell or their
// own server keep them as locals, so they must shut the App down themselves before returning.
class ExtensionsAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veltrix-appext-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    home_ = root_ + "/home";
    stdfs::create_directories(home_ + "/.claude");
    stdfs::create_directories(home_ + "/.codex");
    stdfs::create_directories(root_ + "/bin");
    env::ResetOverridesForTest();
    env::Set("HOME", home_);
    // A CODEX_HOME inherited from the developer's shell would lead Codex files away from the test
    // home.
    env::Unset("CODEX_HOME");
    // The test's bin directory comes first so that its `claude` wins over an installed one. The
    // system directories stay for the shell that runs the script.
    env::Set("PATH", root_ + "/bin:/usr/bin:/bin");
    // `claude` lists nothing and records every other run.
    ASSERT_TRUE(fs::WriteFileAtomic(root_ + "/bin/claude",
                                    "#!/bin/sh\ncase \"$*\" in *--json) printf '[]';; *) echo \"$*\" >> '" + root_ +
                                        "/runs.log';; esac\n",
                                    0755));
    clientconfig::SetDesktopMode(true);
    clientconfig::UpdateGlobalConfigPath();
    ASSERT_TRUE(catalog_.Start());
    env::Set("SERVER_ENDPOINT", catalog_.BaseURL());
    clientmanager::SetMarketEndpointsForTest(
        {catalog_.BaseURL(), catalog_.BaseURL(), catalog_.BaseURL() + "/index.json"});
    // The opener only records the path, so no file manager or editor starts during a test.
    app_ = NewApp(AppOptions{.Opener = [this](const std::string& p) -> Result<void> {
      std::lock_guard<std::mutex> lock(mu_);
      opened_.push_back(p);
      return {};
    }});
  }
  void TearDown() override {
    // The App may be missing if setup stopped early. Some tests have already called Shutdown, so a
    // second call must do no harm.
    if (app_) app_->Shutdown();
    app_.reset();
    catalog_.Stop();
    clientmanager::ResetMarketEndpointsForTest();
    env::ResetOverridesForTest();
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  Result<std::string> Call(const std::string& method, const json& args = json::array()) {
    return app_->registry().Dispatch(method, args.dump());
  }
  // For calls that must succeed. A failure is recorded with the method's name and message, then an
  // empty string is returned and the test goes on, so parsing that result as JSON throws.
  std::string Ok(const std::string& method, const json& args = json::array()) {
    auto r = Call(method, args);
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().message());
    return r ? *r : std::string();
  }
  // Returns a copy made under the lock, so the caller can compare it while the opener is still
  // able to add paths.
  std::vector<std::string> Opened() {
    std::lock_guard<std::mutex> lock(mu_);
    return opened_;
  }
  std::string H(const std::string& rel) const { return home_ + "/" + rel; }

  std::string root_, home_;
  fakes::FakeCatalog catalog_;
  std::unique_ptr<App> app_;
  std::mutex mu_;
  std::vector<std::string> opened_;  // guarded by mu_
};

TEST_F(ExtensionsAppTest, EveryMethodIsBoundWithItsArgumentCount) {
  const std::vector<std::pair<const char*, int>> methods = {
      // extensions
      {"ListAgents", 0}, {"SaveAgent", 1}, {"DeleteAgent", 1}, {"DiscoverAgents", 0}, {"InstallAgentFromRepo", 1},
      {"OpenAgentsDir", 0}, {"ListCommands", 0}, {"SaveCommand", 1}, {"DeleteCommand", 1}, {"DiscoverCommands", 0},
      {"InstallCommandFromRepo", 1}, {"OpenCommandsDir", 0}, {"ListSkillsForRuntime", 1},
      {"DeleteSkillForRuntime", 2}, {"OpenSkillsDirForRuntime", 1}, {"OpenSkillDirForRuntime", 2},
      {"DiscoverSkillsForRuntime", 1}, {"InstallSkillFromRepoForRuntime", 2}, {"GetExtensionRepos", 0},
      {"RefreshMarketData", 1}, {"GetAgent", 1}, {"GetCommand", 1}, {"ListSkills", 0}, {"GetSkill", 1},
      {"GetSkillForRuntime", 2}, {"DeleteSkill", 1}, {"OpenSkillsDir", 0}, {"OpenSkillDir", 1},
      {"DiscoverSkills", 0}, {"InstallSkillFromRepo", 1}, {"GetSkillRepos", 0}, {"AddSkillRepo", 1},
      {"RemoveSkillRepo", 2}, {"AddExtensionRepo", 1}, {"RemoveExtensionRepo", 2},
      // integrations
      {"ListMCPServersForRuntime", 1}, {"AddMCPServerForRuntime", 2}, {"UpdateMCPServerForRuntime", 3},
      {"RemoveMCPServerForRuntime", 2}, {"OpenMCPConfigForRuntime", 1}, {"SearchMCPMarketForRuntime", 4},
      {"InstallMCPFromMarketForRuntime", 2}, {"FetchMCPDetail", 1}, {"ListPlugins", 0},
      {"ListMarketplacePlugins", 0}, {"InstallPlugin", 1}, {"UninstallPlugin", 1}, {"EnablePlugin", 1},
      {"DisablePlugin", 1}, {"UpdatePlugin", 1}, {"ListMCPServers", 0}, {"GetMCPServer", 1},
      {"GetMCPServerForRuntime", 2}, {"AddMCPServer", 1}, {"UpdateMCPServer", 2}, {"RemoveMCPServer", 1},
      {"OpenMCPConfig", 0}, {"SearchMCPMarket", 3}, {"InstallMCPFromMarket", 1}, {"GetMCPRegistries", 0},
      {"AddMCPRegistry", 1}, {"RemoveMCPRegistry", 1}, {"ToggleMCPRegistry", 2}, {"ListPluginMarketplaces", 0},
      {"AddPluginMarketplace", 1}, {"RemovePluginMarketplace", 1}, {"UpdatePluginMarketplace", 1},
      {"FetchMarketIndex", 1}, {"InstallAgentFromMarket", 1}, {"InstallCommandFromMarket", 1},
      // workflow packs
      {"ListWorkflowPacksForRuntime", 1}, {"InstallWorkflowPackForRuntime", 2}, {"ListWorkflowPacks", 0},
      {"InstallWorkflowPack", 1},
  };
  // Guards the table itself: a row lost in an edit would otherwise quietly reduce what the loop
  // checks.
  ASSERT_EQ(methods.size(), 74u);
  for (const auto& [name, arity] : methods) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(app_->registry().Has(name));
    json tooMany = json::array();
    // The bound is inclusive, which gives one argument too many: a method taking 2 gets
    // [null,null,null]. The count must be refused before any argument is read, so even the
    // deleting and installing methods do nothing here.
    for (int i = 0; i <= arity; ++i) tooMany.push_back(nullptr);
    auto r = Call(name, tooMany);
    ASSERT_FALSE(r);
    // The wording follows the count: "DeleteSkill: expects 1 argument, got 2", but "ListAgents:
    // expects 0 arguments, got 1".
    EXPECT_EQ(r.error().message(), std::string(name) + ": expects " + std::to_string(arity) + " argument" +
                                       (arity == 1 ? "" : "s") + ", got " + std::to_string(arity + 1));
  }
}

TEST_F(ExtensionsAppTest, FormsWithoutRuntimeActOnClaudeCode) {
  // Each runtime gets a skill and an MCP server under names the other lacks, so that their answers
  // can be told apart.
  stdfs::create_directories(H(".claude/skills/mine"));
  stdfs::create_directories(H(".agents/skills/theirs"));
  ASSERT_TRUE(clientmanager::AddMCPServer("c1", "node", {}, {}));
  ASSERT_TRUE(clientmanager::upsertCodexMCPServer("", "x1", "node", {}, {}));
  // The catalogue offers names that are present for Claude Code only, which lets the market
  // listings differ between the runtimes as well.
  ASSERT_TRUE(catalog_.LoadScenario(R"({"mcp_catalog": [{"name": "c1"}], "workflow_packs": [
      {"id": "p", "items": [{"type": "skill", "name": "mine", "directory": "mine"}]}],
      "extensions": {"skill": [{"type": "skill", "name": "mine", "directory": "mine"}]}})"));
  // Pairs a method without a runtime with its ForRuntime form. The runtime is the last argument,
  // and codexArgs serves as the contrast.
  struct Twin {
    const char* plain;
    json plainArgs;
    const char* runtime;
    json claudeArgs;
    json codexArgs;
  };
  std::vector<Twin> twins = {
      {"ListSkills", json::array(), "ListSkillsForRuntime", {"claude"}, {"codex"}},
      {"GetSkill", {"mine"}, "GetSkillForRuntime", {"mine", "claude"}, {"mine", "codex"}},
      {"ListMCPServers", json::array(), "ListMCPServersForRuntime", {"claude"}, {"codex"}},
      {"GetMCPServer", {"c1"}, "GetMCPServerForRuntime", {"c1", "claude"}, {"c1", "codex"}},
      {"DiscoverSkills", json::array(), "DiscoverSkillsForRuntime", {"claude"}, {"codex"}},
      {"SearchMCPMarket", {"", 30, 0}, "SearchMCPMarketForRuntime", {"", 30, 0, "claude"}, {"", 30, 0, "codex"}},
      {"ListWorkflowPacks", json::array(), "ListWorkflowPacksForRuntime", {"claude"}, {"codex"}},
  };
  for (const Twin& t : twins) {
    SCOPED_TRACE(t.plain);
    auto plain = Call(t.plain, t.plainArgs);
    auto claude = Call(t.runtime, t.claudeArgs);
    auto codex = Call(t.runtime, t.codexArgs);
    ASSERT_TRUE(plain) << plain.error().message();
    ASSERT_TRUE(claude);
    EXPECT_EQ(*plain, *claude);
    // Equality with the Claude answer proves little if both runtimes answer alike, so the Codex
    // answer must differ. An error from Codex counts as different.
    EXPECT_NE(*plain, codex ? *codex : std::string("<error>"));
  }
  EXPECT_EQ(Ok("OpenSkillsDir"), "null");
  EXPECT_EQ(Ok("OpenSkillDir", {"mine"}), "null");
  EXPECT_EQ(Ok("OpenMCPConfig"), "null");
  EXPECT_EQ(Ok("OpenMCPConfigForRuntime", {"codex"}), "null");
  // The order is that of the four calls above. Only the last one names Codex, and only it leads to
  // the Codex file.
  EXPECT_EQ(Opened(), (std::vector<std::string>{H(".claude/skills"), H(".claude/skills/mine"), H(".claude/.mcp.json"),
                                                H(".codex/config.toml")}));
  EXPECT_EQ(Ok("DeleteSkill", {"mine"}), "null");
  EXPECT_FALSE(stdfs::exists(H(".claude/skills/mine")));
  EXPECT_TRUE(stdfs::exists(H(".agents/skills/theirs")));
  EXPECT_EQ(Ok("AddMCPServer", {{{"name", "c2"}, {"command", "uvx"}}}), "null");
  EXPECT_EQ(Ok("InstallMCPFromMarket", {{{"name", "c3"}, {"package", "@o/c3"}}}), "null");
  // Three are c1 from the start plus c2 and c3 added without a runtime. Codex still has just x1,
  // so neither addition went there.
  EXPECT_EQ(json::parse(Ok("ListMCPServers")).size(), 3u);
  EXPECT_EQ(json::parse(Ok("ListMCPServersForRuntime", {"codex"})).size(), 1u);
  EXPECT_EQ(Ok("RemoveMCPServer", {"c2"}), "null");
}

TEST_F(ExtensionsAppTest, ArgumentsReachTheOperationsInOrder) {
  ASSERT_TRUE(clientmanager::upsertCodexMCPServer("", "old", "node", {}, {}));
  // The current name comes first, then the new definition, then the runtime. One entry called
  // "new" must remain afterwards: the old one is replaced, not kept beside it.
  EXPECT_EQ(Ok("UpdateMCPServerForRuntime", {"old", {{"name", "new"}, {"command", "uvx"}, {"args", {"a"}}}, "codex"}),
            "null");
  auto renamed = json::parse(Ok("ListMCPServersForRuntime", {"codex"}));
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0]["name"], "new");
  EXPECT_EQ(Ok("InstallMCPFromMarketForRuntime", {{{"name", "git"}, {"package", "@o/git"}}, "codex"}), "null");
  EXPECT_EQ(Ok("RemoveMCPServerForRuntime", {"new", "codex"}), "null");
  // Index 0 is "git" only if the removal took "new" and left the server just installed.
  EXPECT_EQ(json::parse(Ok("ListMCPServersForRuntime", {"codex"}))[0]["name"], "git");

  ASSERT_TRUE(catalog_.LoadScenario(R"({"mcp_catalog": []})"));
  (void)Ok("SearchMCPMarketForRuntime", {"web", 5, 10, "codex"});
  // Limit 5 and offset 10 differ so that swapped arguments would show. The last recorded request
  // is the one this search made.
  EXPECT_EQ(catalog_.RequestsTo("GET", "/api/mcp/catalog").back().query, "limit=5&offset=10&q=web");

  stdfs::create_directories(H(".agents/skills/s"));
  EXPECT_EQ(Ok("DeleteSkillForRuntime", {"s", "codex"}), "null");
  EXPECT_FALSE(stdfs::exists(H(".agents/skills/s")));

  // A pack install for Codex hands its MCP item to the Codex file.
  json pack = {{"id", "p"}, {"name", "P"}, {"items", {{{"type", "mcp"}, {"name", "pk"}, {"package", "@o/pk"}}}}};
  auto result = json::parse(Ok("InstallWorkflowPackForRuntime", {pack, "codex"}));
  EXPECT_EQ(result["installedCount"], 1);
  // The item names only a package, and the install turns it into arguments: "@o/pk" becomes ["-y",
  // "@o/pk"].
  EXPECT_EQ(json::parse(Ok("GetMCPServerForRuntime", {"pk", "codex"}))["args"], json({"-y", "@o/pk"}));

  // The page's repository form stores no types; registry edits by URL.
  EXPECT_EQ(Ok("AddExtensionRepo", {{{"owner", "acme"}, {"name", "tools"}, {"types", {"skill"}}, {"enabled", true}}}),
            "null");
  // The flag is needed because the check on the types sits inside the loop and would never run if
  // the repository had not been stored. It was sent with ["skill"] and must come back with no
  // types.
  bool found = false;
  for (const auto& r : clientmanager::GetExtensionRepos()) {
    if (r.Owner == "acme") {
      found = true;
      EXPECT_TRUE(r.Types.empty());
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(Ok("RemoveSkillRepo", {"acme", "tools"}), "null");
  EXPECT_EQ(Ok("AddMCPRegistry", {{{"name", "Mine"}, {"url", "http://m"}}}), "null");
  EXPECT_EQ(Ok("ToggleMCPRegistry", {"http://m", false}), "null");
  // The registry added above is expected at the end of the list. It was sent without an enabled
  // state, then switched off by its URL.
  EXPECT_FALSE(clientmanager::GetMCPRegistries().back().Enabled);
  EXPECT_EQ(Ok("UninstallPlugin", {"p@m"}), "null");
  EXPECT_EQ(Ok("UpdatePluginMarketplace", {""}), "null");
  // The script's log shows the exact command lines in order. An empty marketplace name adds no
  // argument, so the second line ends after "update".
  EXPECT_EQ(fs::ReadFile(root_ + "/runs.log").value_or(""), "plugin uninstall p@m\nplugin marketplace update\n");
  // The name contains a path step out of the agents folder, and saving under it must fail.
  auto bad = Call("SaveAgent", {{{"name", "../x"}}});
  ASSERT_FALSE(bad);
}

TEST_F(ExtensionsAppTest, RefreshReturnsAtOnceAndEmitsFromItsTask) {
  ASSERT_TRUE(catalog_.LoadScenario(R"({"extensions": {"agent": [{"type": "agent", "name": "a"}]}})"));
  fakes::FakeShell shell;
  auto ctx = std::make_shared<appctx::ShellContext>();
  ctx->shell = &shell;
  // Hands over the context without going through Startup, whose preload would send market events
  // of its own and upset the count of one below.
  app_->StoreContextForTest(ctx);
  // The kind is given with spaces and a capital letter, yet the event is called
  // "market:agents:updated", so the input is normalised first.
  EXPECT_EQ(Ok("RefreshMarketData", {" Agents "}), "null");
  // Polls for at most about 10 seconds, 1000 steps of 10 ms, and stops at the first event.
  for (int i = 0; i < 1000 && shell.Events().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto events = shell.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "market:agents:updated");
  EXPECT_EQ(json::parse(events[0].payload_json)[0]["name"], "a");
  EXPECT_EQ(catalog_.RequestsTo("GET", "/api/extensions/catalog").size(), 1u);
  // The context holds a plain pointer to the local shell, so the App is shut down while that shell
  // still exists. TearDown would be too late.
  app_->Shutdown();
}

TEST_F(ExtensionsAppTest, PreloadRunsAfterTheWindowIsShown) {
  fakes::FakeShell shell;
  // The catalogue notes whether the window was up when it was first asked.
  fakes::FakeHttpServer service;
  // -1 means not asked yet, 0 asked before the window was shown, 1 asked afterwards. It is atomic
  // because the server's handler writes it while the test waits.
  std::atomic<int> shownAtRequest{-1};
  service.HandleFunc("GET", "/api/extensions/catalog", [&](const fakes::RecordedRequest&) {
    // Only the first request decides. Later ones would find the window shown even if the preload
    // had begun too early.
    if (shownAtRequest.load() < 0) {
      bool shown = false;
      for (const auto& op : shell.Operations()) shown = shown || op == "Show";
      shownAtRequest = shown ? 1 : 0;
    }
    return fakes::Reply{200, {}, R"({"items": []})"};
  });
  ASSERT_TRUE(service.Start());
  // Replaces the endpoint chosen in setup and must happen before Startup, which sets off the
  // preload.
  env::Set("SERVER_ENDPOINT", service.BaseURL());
  auto ctx = std::make_shared<appctx::ShellContext>();
  ctx->shell = &shell;
  app_->Startup(ctx);
  // Waits for three events, one for each kind, again for about 10 seconds at most. The loop below
  // then keeps only the market events.
  for (int i = 0; i < 1000 && shell.Events().size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> names;
  for (const auto& e : shell.Events()) {
    if (e.name.rfind("market:", 0) == 0) {
      names.push_back(e.name);
      EXPECT_EQ(e.payload_json, "[]");
    }
  }
  // The comparison covers order as well as names: skills, then agents, then commands.
  EXPECT_EQ(names, (std::vector<std::string>{"market:skills:updated", "market:agents:updated",
                                             "market:commands:updated"}));
  EXPECT_EQ(shownAtRequest.load(), 1);
  // The App stops before the server it asks and the shell it reports to, as both are locals of
  // this test.
  app_->Shutdown();
  service.Stop();
}

}  // namespace
}  // namespace veltrix::app
