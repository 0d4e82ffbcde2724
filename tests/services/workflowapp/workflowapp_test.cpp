// Workflow packs: listing with install state per agent, and pack installs
// item by item with their counts, skip reasons and failed items. The
// installers of the other services are recorded.
#include "services/workflowapp/workflowapp.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/strings.h"
#include "fakes/fake_catalog/fake_catalog.h"
#include "foundation/applog/applog.h"
#include "foundation/clientmanager/plugin_home.h"

namespace veltrix::workflowapp {
namespace {

// Runs the workflow service against a fake catalog and checks which packs it lists and what it
// does with each item of a pack. Serve loads packs into the catalog and points urls_ at it. The
// installers from MakeOptions append a line to calls_ in place of a real install, so a test can
// compare the exact calls and their order. The console log goes to a file under the test's root,
// which Log reads back for the skip and failure reasons.
class WorkflowTest : public testing::PluginHome {
 protected:
  void SetUp() override {
    PluginHome::SetUp();
    ASSERT_TRUE(catalog_.Start());
    log_fd_ = ::open(Root("console.log").c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
    applog::SetConsoleForTest(log_fd_, log_fd_);
  }
  void TearDown() override {
    catalog_.Stop();
    // The console is handed back before its descriptor is closed, and the base class tears down
    // last, once nothing here uses its folders.
    applog::SetConsoleForTest(1, 2);
    ::close(log_fd_);
    PluginHome::TearDown();
  }
  Options MakeOptions() {
    Options o;
    // The spaces are deliberate: the listing test expects the Accept-Language header to be "en",
    // so the service has to trim the locale.
    o.App.Locale = [] { return std::string(" en "); };
    // Read through the fixture on each call, so Serve can change the URLs after the Service was
    // built.
    o.ServerURLs = [this] { return urls_; };
    o.InstallSkill = [this](const RepoItem& i, const std::string& rt) -> Result<void> {
      calls_.push_back("skill " + rt + " " + i.Directory + " " + i.RepoBranch);
      // A real install makes the folder, so a later snapshot sees it.
      (void)fs::MkdirAll(Home(rt == "codex" ? ".agents/skills/" : ".claude/skills/") + i.Directory);
      return {};
    };
    o.InstallAgent = [this](const RepoItem& i) -> Result<void> {
      calls_.push_back("agent " + i.Name + " " + i.FilePath + " " + i.RepoBranch);
      return fail_agent_ ? Result<void>(Fail("download failed")) : Result<void>();
    };
    o.InstallCommand = [this](const RepoItem& i) -> Result<void> {
      calls_.push_back("command " + i.Name);
      return {};
    };
    o.InstallMCP = [this](const MCPItem& i, const std::string& rt) -> Result<void> {
      calls_.push_back("mcp " + rt + " " + i.Name + " " + i.Package);
      return {};
    };
    o.InstallPlugin = [this](const std::string& id) -> Result<void> {
      calls_.push_back("plugin " + id);
      return {};
    };
    return o;
  }
  // A failed assertion here returns from this helper only; urls_ then keeps its old value and the
  // test goes on.
  void Serve(const nlohmann::json& packs) {
    ASSERT_TRUE(catalog_.LoadScenario(nlohmann::json{{"workflow_packs", packs}}.dump()));
    urls_ = {catalog_.BaseURL()};
  }
  static PackDTO Pack(std::vector<PackItemDTO> items, std::string name = "Pack") {
    PackDTO p;
    p.ID = "p1";
    p.Name = std::move(name);
    p.Items = std::move(items);
    return p;
  }
  // Sets the type and the name only. Adapter, targets and references stay empty, so a test shows
  // what the service derives or reports as missing.
  static PackItemDTO Item(std::string type, std::string name) {
    PackItemDTO i;
    i.Type = std::move(type);
    i.Name = std::move(name);
    return i;
  }
  std::string Log() const { return fs::ReadFile(Root("console.log")).value_or(""); }

  fakes::FakeCatalog catalog_;
  std::vector<std::string> urls_;
  std::vector<std::string> calls_;
  bool fail_agent_ = false;
  int log_fd_ = -1;
};

TEST_F(WorkflowTest, ListingNeedsAURLAndA200) {
  Service s(MakeOptions());
  EXPECT_TRUE(s.ListPacksForRuntime("claude").empty());
  EXPECT_TRUE(catalog_.Requests().empty());
  Serve(nlohmann::json::array());
  // The list hides the failure and comes back empty; only fetchPacks gives the status and the
  // body, with its line break kept.
  catalog_.Override("GET", "/api/workflow-packs", {500, {}, "down\n"});
  EXPECT_TRUE(s.ListPacksForRuntime("claude").empty());
  EXPECT_EQ(s.fetchPacks(catalog_.BaseURL()).error().message(), "status 500: down\n");
  // The first base URL that answers wins.
  catalog_.ClearOverride("GET", "/api/workflow-packs");
  // Nothing is expected to listen on port 1, so the first URL fails and the second has to be
  // tried.
  urls_ = {"http://127.0.0.1:1", catalog_.BaseURL()};
  EXPECT_TRUE(s.ListPacksForRuntime("claude").empty());
  auto reqs = catalog_.RequestsTo("GET", "/api/workflow-packs");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().Header("Accept-Language"), "en");
}

TEST_F(WorkflowTest, ListingCountsWhatFitsAndWhatIsInstalled) {
  // The item is named "PDF" but its directory is "pdf-folder", so this folder marks it as
  // installed by directory, not by name.
  ASSERT_TRUE(fs::MkdirAll(Home(".claude/skills/pdf-folder")));
  Serve(nlohmann::json::parse(R"([
    {"id": "a", "name": "Other agent", "sort_order": 3, "created_at": "2026-01-01",
     "items": [{"type": "agent", "name": "x"}]},
    {"id": "b", "name": "Mixed", "items": [
      {"type": " Skill ", "name": "PDF", "directory": "pdf-folder"},
      {"type": "mcp", "name": "m", "install_adapter": "codex-mcp", "runtime_targets": ["claude", "codex"]}]}])"));
  Service s(MakeOptions());
  auto codex = s.ListPacksForRuntime("codex");
  ASSERT_EQ(codex.size(), 2u);
  // A pack with no item for the runtime is still listed, with a count of 0. Zero installed out of
  // zero does not make it installed.
  EXPECT_EQ(codex[0].ItemCount, 0);
  EXPECT_EQ(codex[0].InstalledItemCount, 0);
  EXPECT_FALSE(codex[0].Installed);
  EXPECT_EQ(codex[0].SortOrder, 3);

  auto claude = s.ListPacksForRuntime("claude");
  // The served order is kept: the pack with sort_order 3 stays ahead of this one, which has none.
  const PackDTO& mixed = claude[1];
  // Both items target Claude, so both are counted. The second has a Codex adapter and cannot be
  // installed here, so Installed depends on the first alone.
  EXPECT_EQ(mixed.ItemCount, 2);
  EXPECT_EQ(mixed.InstalledItemCount, 1);
  EXPECT_TRUE(mixed.Installed) << "the one installable item is installed";
  EXPECT_TRUE(mixed.Items[0].Installed);
  // The type " Skill " is trimmed and lowercased before the adapter is derived from it; an adapter
  // given in the pack, as in the next item, is kept.
  EXPECT_EQ(mixed.Items[0].InstallAdapter, "shared-skill");
  EXPECT_EQ(mixed.Items[1].InstallAdapter, "codex-mcp");
  auto page = nlohmann::json::parse(claude[0].ToJSON());
  EXPECT_EQ(page["sortOrder"], 3);
  EXPECT_EQ(page["createdAt"], "2026-01-01");
  // An empty time is left out of the JSON instead of being written as "".
  EXPECT_FALSE(page.contains("updatedAt"));
  EXPECT_EQ(page["items"][0]["runtimeTargets"], nlohmann::json({"claude"}));
}

// Each of the ten items ends in exactly one tally: 3 installed, 4 skipped and 3 failed. A failed
// item does not stop the ones after it, as the last item, git, is still installed.
TEST_F(WorkflowTest, InstallCountsSkipsAndFailures) {
  ASSERT_TRUE(fs::MkdirAll(Home(".claude/agents")));
  WriteFile(Home(".claude/agents/have.md"), "x");
  PackItemDTO skill = Item("skill", "pdf");
  skill.RepoOwner = "o";
  skill.RepoName = "r";
  skill.Directory = "pdf";
  PackItemDTO again = skill;  // the same skill twice
  PackItemDTO agent = Item("agent", "reviewer");
  agent.RepoOwner = "o";
  agent.RepoName = "r";
  agent.FilePath = "agents/reviewer.md";
  agent.RepoBranch = "dev";
  PackItemDTO have = agent;
  // Only the name differs from the reviewer item; the file path is the same. The skip therefore
  // comes from have.md, which matches the name.
  have.Name = "have";
  PackItemDTO noPackage = Item("mcp", "fs");
  PackItemDTO unnamed = Item("command", "");
  PackItemDTO codexOnly = Item("skill", "c");
  codexOnly.RuntimeTargets = {"codex"};
  PackItemDTO oddShared = Item("widget", "w");
  // The shared adapter gets this item past the adapter check, so it fails on its type. The next
  // one has no adapter and is skipped earlier.
  oddShared.InstallAdapter = "shared-widget";
  PackItemDTO oddBare = Item("widget", "w2");
  PackItemDTO mcp = Item("mcp", "git");
  mcp.Package = "@o/git";

  Service s(MakeOptions());
  // The runtime is given as "Claude", yet the calls and the log show "claude".
  InstallResultDTO r = s.InstallPackForRuntime(
      Pack({skill, again, agent, have, noPackage, unnamed, codexOnly, oddShared, oddBare, mcp}), "Claude");
  EXPECT_EQ(r.InstalledCount, 3);
  EXPECT_EQ(r.SkippedCount, 4);  // again, have, codexOnly, oddBare
  EXPECT_EQ(r.FailedItems, (std::vector<std::string>{"fs: missing npm package", "<unnamed>: missing repo command reference",
                                                     "w: unsupported item type: widget"}));
  // The skill has no branch and is installed from "main", while the agent keeps its own "dev".
  EXPECT_EQ(calls_, (std::vector<std::string>{"skill claude pdf main", "agent reviewer agents/reviewer.md dev",
                                              "mcp claude git @o/git"}));
  EXPECT_EQ(r.ToJSON(), R"({"installedCount":3,"skippedCount":4,"failedItems":["fs: missing npm package",)"
                        R"("\u003cunnamed\u003e: missing repo command reference","w: unsupported item type: widget"]})");
  const std::string log = Log();
  // The index counts from 1 in pack order, so "2/10" is the repeated skill.
  for (const char* line : {"workflow-pack install start: pack_id=p1 pack_name=Pack runtime=claude total_items=10",
                           "index=2/10 item=pdf type=skill adapter=shared-skill targets=claude,codex reason=already_installed",
                           "index=7/10 item=c type=skill adapter=codex-skill targets=codex reason=runtime_not_supported",
                           "index=9/10 item=w2 type=widget adapter= targets=claude reason=adapter_not_supported",
                           "item install failed: pack_name=Pack runtime=claude index=5/10 item=fs type=mcp",
                           "install complete: pack_id=p1 pack_name=Pack runtime=claude installed=3 skipped=4 failed=3"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }

  // For Codex the odd type does not fit at all; an empty result has [].
  calls_.clear();
  // Neither item fits Codex, so both are skipped before an installer or a type check could fail
  // them.
  InstallResultDTO codex = s.InstallPackForRuntime(Pack({oddShared, agent}, " "), "codex");
  EXPECT_EQ(codex.SkippedCount, 2);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(codex.ToJSON(), R"({"installedCount":0,"skippedCount":2,"failedItems":[]})");
  EXPECT_NE(Log().find("pack_name=p1 runtime=codex"), std::string::npos) << "a blank name logs the id";
}

// A plugin counts as installed when its name and marketplace match in any letter case, as
// fmt@market does with Fmt@Market. It also counts when the name alone matches: lint is found
// although its marketplace differs.
TEST_F(WorkflowTest, PluginsByIdOrByNameAndMarketplace) {
  ClaudeListing(R"([{"id": "Fmt@Market", "enabled": true}, {"id": "lint@other", "enabled": true}])");
  PackItemDTO byPair = Item("plugin", "fmt");
  byPair.Marketplace = "market";
  PackItemDTO byName = Item("plugin", "lint");
  byName.Marketplace = "elsewhere";
  PackItemDTO fresh = Item("plugin", "new");
  fresh.Marketplace = "m";
  PackItemDTO byId = Item("plugin", "");
  // The spaces around the id are trimmed, as the recorded call "plugin x@y" shows.
  byId.PluginID = " x@y ";
  PackItemDTO none = Item("plugin", "lonely");

  Service s(MakeOptions());
  EXPECT_TRUE(s.IsItemInstalledForRuntime(byPair, "claude").value());
  EXPECT_TRUE(s.IsItemInstalledForRuntime(byName, "claude").value());
  EXPECT_FALSE(s.IsItemInstalledForRuntime(fresh, "claude").value());
  EXPECT_FALSE(s.IsItemInstalledForRuntime(byPair, "codex").value());
  // Of five items, the two listed ones are skipped, two are installed, and the one with neither id
  // nor marketplace fails.
  InstallResultDTO r = s.InstallPackForRuntime(Pack({byPair, byName, fresh, byId, none}), "claude");
  EXPECT_EQ(r.InstalledCount, 2);
  EXPECT_EQ(r.SkippedCount, 2);
  EXPECT_EQ(r.FailedItems, std::vector<std::string>{"lonely: missing plugin reference"});
  EXPECT_EQ(calls_, (std::vector<std::string>{"plugin new@m", "plugin x@y"}));
}

// The items carry complete references, so the missing installer is the only thing left to fail
// them. An empty function must be reported as a failed item, since calling it would throw.
TEST_F(WorkflowTest, AbsentInstallersFailTheirItems) {
  PackItemDTO skill = Item("skill", "s");
  skill.RepoOwner = "o";
  skill.RepoName = "r";
  skill.Directory = "s";
  PackItemDTO mcp = Item("mcp", "m");
  mcp.Package = "p";
  PackItemDTO plugin = Item("plugin", "p");
  plugin.PluginID = "p@m";
  Service s(Options{});
  InstallResultDTO r = s.InstallPackForRuntime(Pack({skill, mcp, plugin}), "claude");
  EXPECT_EQ(r.FailedItems, (std::vector<std::string>{"s: skill installer unavailable", "m: mcp installer unavailable",
                                                     "p: plugin installer unavailable"}));
  // Called directly because a pack install skips such items first and would not show these errors.
  EXPECT_EQ(s.installItem("codex", Item("agent", "a")).error().message(), "runtime not supported: codex");
  PackItemDTO bare = Item("widget", "w");
  EXPECT_EQ(s.installItem("claude", bare).error().message(), "install adapter not available for runtime: claude");
}

}  // namespace
}  // namespace veltrix::workflowapp
