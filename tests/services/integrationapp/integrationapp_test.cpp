// The integration service: MCP servers of both agents, the MCP market (the
// service's catalogue first, the registries when it fails), registries,
// plugins and marketplaces with a fake `claude`, and the market index.
#include "services/integrationapp/integrationapp.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/strings.h"
#include "fakes/fake_catalog/fake_catalog.h"
#include "foundation/clientmanager/market.h"
#include "foundation/clientmanager/mcp.h"
#include "foundation/clientmanager/plugin_home.h"

namespace veltrix::integrationapp {
namespace {

// Fixture with two separate fake servers, so that a test can tell who answered: catalog_ plays the
// service, while registries_ plays the registries and the market index. The agents' configuration
// files, the two listing files and runs.log sit under the test's own directories, and state
// carries over between calls through these files and the fakes.
class IntegrationTest : public testing::PluginHome {
 protected:
  // The fakes start before their BaseURL() is used for the endpoints, and the two agent
  // directories exist before a test writes a server into them.
  void SetUp() override {
    PluginHome::SetUp();
    ASSERT_TRUE(catalog_.Start());
    ASSERT_TRUE(registries_.Start());
    ASSERT_TRUE(fs::MkdirAll(Home(".claude")));
    ASSERT_TRUE(fs::MkdirAll(Home(".codex")));
    // The endpoints are set through a free function, not through Service options, so they outlast
    // any one Service and TearDown() has to reset them.
    clientmanager::SetMarketEndpointsForTest(
        {registries_.BaseURL(), registries_.BaseURL(), registries_.BaseURL() + "/index.json"});
    // `claude` answers the two listings from files and records every other run.
    WriteFile(Root("plugins.json"), "[]");
    WriteFile(Root("markets.json"), "[]");
    // The shell's $* joins the arguments with blanks, so each pattern has to match the whole
    // command line. The listings are read from their files on every run, which lets a test rewrite
    // plugins.json or markets.json halfway. Anything else becomes one line of runs.log: `claude
    // plugin install p@` leaves "plugin install p@".
    FakeClaude("case \"$*\" in\n"
               "  'plugin list --json') cat '" + Root("plugins.json") + "';;\n"
               "  'plugin marketplace list --json') cat '" + Root("markets.json") + "';;\n"
               "  *) echo \"$*\" >> '" + Root("runs.log") + "';;\n"
               "esac");
  }
  void TearDown() override {
    catalog_.Stop();
    registries_.Stop();
    clientmanager::ResetMarketEndpointsForTest();
    PluginHome::TearDown();
  }
  // Builds a new Service for each call, so nothing a test sees can depend on state held in an
  // instance. The locale carries blanks on purpose, since the request header is later expected to
  // be plain "zh". The address is looked up through the callback, and because that captures the
  // fixture, the Service must not outlive it.
  Service S() {
    return Service(Options{.App = {
                               .Locale = [] { return std::string(" zh "); },
                               .CurrentServerURL = [this] { return server_url_.empty() ? catalog_.BaseURL() : server_url_; },
                           }});
  }
  // Nothing is expected to listen on port 1 of the loopback address, so requests fail at once with
  // a refused connection and need no timeout.
  void Unreachable() { server_url_ = "http://127.0.0.1:1"; }
  // A log that was never written reads as empty text and gives an empty list. Empty pieces, such
  // as the one after the last newline, are dropped, but blanks inside a line stay, which the
  // marketplace table relies on.
  std::vector<std::string> Runs() const {
    std::vector<std::string> out;
    for (auto& l : strings::Split(fs::ReadFile(Root("runs.log")).value_or(""), "\n")) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }
  static std::vector<std::string> Names(const std::vector<MCPMarketItemDTO>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.Name);
    return out;
  }
  // The "<missing>" text keeps an absent file apart from an empty one, so before and after texts
  // can be compared even when the file was never created.
  std::string MCPText() const { return fs::ReadFile(Home(".claude/.mcp.json")).value_or("<missing>"); }
  std::string CodexText() const { return fs::ReadFile(Home(".codex/config.toml")).value_or("<missing>"); }

  fakes::FakeCatalog catalog_;
  fakes::FakeCatalog registries_;
  // Empty means the address of catalog_.
  std::string server_url_;
};

// The runtime is matched without regard to case or surrounding blanks. Codex names lead to
// config.toml, and the other values tried, the empty and the unknown one included, lead to
// Claude's .mcp.json.
TEST_F(IntegrationTest, RuntimeChoosesTheAgentsFile) {
  struct Case {
    std::string runtime;
    bool codex;
  };
  for (const Case& c : std::vector<Case>{{"CODEX", true}, {" codex ", true}, {"", false}, {"Claude", false},
                                          {"other", false}}) {
    SCOPED_TRACE("'" + c.runtime + "'");
    // The length and the suffix give each row its own name: srv5x, srv7x, srv0c, srv6c and srv5c.
    // "CODEX" and "other" have the same length, so only the suffix parts them.
    const std::string name = "srv" + std::to_string(c.runtime.size()) + (c.codex ? "x" : "c");
    ASSERT_TRUE(S().AddMCPServerForRuntime({name, "node", {"a.js"}, {{"K", "V"}}}, c.runtime));
    EXPECT_EQ(strings::Contains(CodexText(), name), c.codex);
    EXPECT_EQ(strings::Contains(MCPText(), name), !c.codex);
    auto got = S().GetMCPServerForRuntime(name, c.runtime);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Env.at("K"), "V");
  }
  // Two rows went to Codex and three to Claude, so neither list mixes in the other agent's
  // servers.
  EXPECT_EQ(S().ListMCPServersForRuntime("codex").size(), 2u);
  EXPECT_EQ(S().ListMCPServersForRuntime("claude").size(), 3u);
  auto missing = S().GetMCPServerForRuntime("nope", "claude");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "file does not exist");
  EXPECT_EQ(S().RemoveMCPServerForRuntime("nope", "codex").error().message(), "file does not exist");
  EXPECT_EQ(S().AddMCPServerForRuntime({" ", "x", {}, {}}, "codex").error().message(), "server name is required");
  // srv0c came from the row with the empty runtime, so it is in Claude's file. An update may
  // change the name, and the old entry must then be gone.
  ASSERT_TRUE(S().UpdateMCPServerForRuntime("srv0c", {"renamed", "uvx", {}, {}}, ""));
  EXPECT_TRUE(S().GetMCPServerForRuntime("renamed", "claude"));
  EXPECT_FALSE(S().GetMCPServerForRuntime("srv0c", "claude"));
  EXPECT_TRUE(S().OpenMCPConfigForRuntime("codex")) << "no opener: nothing to do";
  // Empty arguments are written as null, while an empty environment leaves its key out.
  EXPECT_EQ((MCPServerDTO{"a", "b", {}, {}}).ToJSON(), R"({"name":"a","command":"b","args":null})");
}

TEST_F(IntegrationTest, SearchAsksTheServiceFirstAndMarksPerRuntime) {
  ASSERT_TRUE(catalog_.LoadScenario(R"({"mcp_catalog": [{"name": "fs", "package": "@o/fs", "installed": true},
                                                        {"name": "git"}]})"));
  ASSERT_TRUE(registries_.LoadScenario(R"({"official_servers": [{"name": "local-only"}], "glama_entries": []})"));
  // Only git is put into Codex's file, so the same answer must show git as installed for Codex and
  // nothing as installed for Claude.
  ASSERT_TRUE(clientmanager::upsertCodexMCPServer("", "git", "npx", {}, {}));
  auto claude = S().SearchMCPMarketForRuntime("", 30, 0, "claude");
  ASSERT_EQ(Names(claude), (std::vector<std::string>{"fs", "git"}));
  EXPECT_FALSE(claude[0].Installed) << "the source's mark is not used";
  EXPECT_FALSE(claude[1].Installed);
  EXPECT_EQ(claude[0].RuntimeTargets, (std::vector<std::string>{"claude", "codex"}));
  EXPECT_EQ(claude[0].InstallAdapter, "shared-mcp");
  EXPECT_TRUE(S().SearchMCPMarketForRuntime("", 30, 0, "codex")[1].Installed);
  // One request for each of the two searches. The empty query is still sent as "q=", and the
  // locale arrives without its blanks.
  auto reqs = catalog_.RequestsTo("GET", "/api/mcp/catalog");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].query, "limit=30&offset=0&q=");
  EXPECT_EQ(reqs[0].Header("Accept-Language"), "zh");
  EXPECT_TRUE(registries_.Requests().empty());

  // An empty answer is the result; the registries are not asked.
  catalog_.Override("GET", "/api/mcp/catalog", {200, {}, R"({"items": []})"});
  EXPECT_TRUE(S().SearchMCPMarketForRuntime("x", 0, -1, "claude").empty());
  // A limit of 0 and a negative offset go to the service unchanged.
  EXPECT_EQ(catalog_.RequestsTo("GET", "/api/mcp/catalog").back().query, "limit=0&offset=-1&q=x");
  EXPECT_TRUE(registries_.Requests().empty());

  // The service down: the registries' page.
  Unreachable();
  EXPECT_EQ(Names(S().SearchMCPMarketForRuntime("", 30, 0, "claude")), std::vector<std::string>{"local-only"});
  // With every registry switched off the fallback has no one left to ask, and the result is an
  // empty list.
  for (const auto& r : clientmanager::GetMCPRegistries()) ASSERT_TRUE(clientmanager::ToggleMCPRegistry(r.URL, false));
  EXPECT_TRUE(S().SearchMCPMarketForRuntime("", 30, 0, "claude").empty());
}

TEST_F(IntegrationTest, MarketInstallForEitherAgent) {
  // Both texts are kept so that the refusals below can be shown to leave the files untouched.
  const std::string mcpBefore = MCPText(), codexBefore = CodexText();
  MCPMarketItemDTO item;
  item.Name = "fs";
  for (const char* rt : {"claude", "codex"}) {
    EXPECT_EQ(S().InstallMCPFromMarketForRuntime(item, rt).error().message(), "该 MCP 服务器没有 npm 包，请手动配置");
  }
  // npx would read a package that starts with a dash as one of its own options, so the install is
  // refused and the message names the item.
  item.Package = "-c";
  for (const char* rt : {"claude", "codex"}) {
    auto refused = S().InstallMCPFromMarketForRuntime(item, rt);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(strings::Contains(refused.error().message(), "fs")) << refused.error().message();
  }
  EXPECT_EQ(MCPText(), mcpBefore);
  EXPECT_EQ(CodexText(), codexBefore);

  // A proper package becomes the command `npx -y @o/fs` for both agents; -y keeps npx from
  // stopping to ask before it installs.
  item.Package = "@o/fs";
  ASSERT_TRUE(S().InstallMCPFromMarketForRuntime(item, "codex"));
  ASSERT_TRUE(S().InstallMCPFromMarketForRuntime(item, "claude"));
  for (const char* rt : {"claude", "codex"}) {
    auto s = S().GetMCPServerForRuntime("fs", rt).value();
    EXPECT_EQ(s.Command, "npx");
    EXPECT_EQ(s.Args, (std::vector<std::string>{"-y", "@o/fs"}));
  }
}

TEST_F(IntegrationTest, DetailAndRegistries) {
  MCPMarketItemDTO item{"n", "t", "has one", "1", "r", "https://x", "p", "S", {"claude"}, "shared-mcp", true};
  // The item comes back with its texts and its installed mark, but the runtime targets and the
  // adapter are dropped, hence the null and the empty string.
  MCPMarketItemDTO got = S().FetchMCPDetail(item);
  EXPECT_EQ(got.ToJSON(), R"({"name":"n","title":"t","description":"has one","version":"1","repository":"r",)"
                          R"("homepage":"https://x","package":"p","source":"S","runtimeTargets":null,)"
                          R"("installAdapter":"","installed":true})");

  ASSERT_TRUE(catalog_.LoadScenario(R"({"mcp_registries": [{"name": "Remote", "url": "u", "type": "official"}]})"));
  auto remote = S().GetMCPRegistries();
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote[0].Name, "Remote");
  // The scenario gives no "enabled" value, and an absent one reads as false.
  EXPECT_FALSE(remote[0].Enabled);
  // The addition goes to the local list, which shows only once the service is down. There the
  // empty type has become "custom" and the registry is enabled, although false was passed in.
  ASSERT_TRUE(S().AddMCPRegistry({"Mine", "http://m", "", false}));
  Unreachable();
  auto local = S().GetMCPRegistries();
  ASSERT_EQ(local.size(), 3u);
  EXPECT_EQ(local[2].ToJSON(), R"({"name":"Mine","url":"http://m","type":"custom","enabled":true})");
  ASSERT_TRUE(S().ToggleMCPRegistry("http://m", false));
  ASSERT_TRUE(S().RemoveMCPRegistry(local[0].URL));
  local = S().GetMCPRegistries();
  // Removing the first entry moves Mine from index 2 to 1, where it still carries the switch-off
  // made just before.
  ASSERT_EQ(local.size(), 2u);
  EXPECT_FALSE(local[1].Enabled);
}

// The text after "@" names the marketplace. If `claude` already knows it, the plugin is installed
// directly; otherwise the service is asked where it lives, and it is added before the install.
TEST_F(IntegrationTest, EnsureMarketplaceTable) {
  WriteFile(Root("markets.json"), R"([{"name": "Known-Market", "source": "github", "repo": "o/known"}])");
  // A repo that is not blank wins over the source, and both are trimmed: " o/from-repo " is added
  // as o/from-repo. The third entry has neither, which is an error.
  ASSERT_TRUE(catalog_.LoadScenario(R"({"plugin_marketplaces": [
      {"name": "from-repo", "repo": " o/from-repo ", "source": "ignored"},
      {"name": "from-source", "repo": "", "source": " https://example.com/m.git "},
      {"name": "nothing", "repo": " ", "source": ""}]})"));
  struct Case {
    const char* name;
    std::string id;
    bool down;
    std::string err;                 // "" = success
    std::vector<std::string> runs;   // changing `claude` runs
  };
  // Without text on both sides of "@" there is no lookup and the id goes straight to `claude`.
  // Trimming and ignoring case serve the lookup only: "  p@known-market " is installed with its
  // blanks, so three blanks follow "install" in the log.
  std::vector<Case> cases = {
      {"no @", "plain", false, "", {"plugin install plain"}},
      {"@ first", "@market", false, "", {"plugin install @market"}},
      {"@ last", "p@", false, "", {"plugin install p@"}},
      {"known in another case", "  p@known-market ", false, "", {"plugin install   p@known-market "}},
      {"repo", "p@FROM-REPO", false, "", {"plugin marketplace add o/from-repo", "plugin install p@FROM-REPO"}},
      {"source", "p@from-source", false, "",
       {"plugin marketplace add https://example.com/m.git", "plugin install p@from-source"}},
      {"both empty", "p@nothing", false, "plugin marketplace source not found: nothing", {}},
      {"not listed", "p@elsewhere", false, "plugin marketplace not found on server: elsewhere", {}},
      {"unknown, service down", "p@elsewhere", true, "connection refused", {}},
  };
  // The fake appends to its log, so the log is removed before each row; otherwise Runs() would
  // also return the lines of earlier rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(Root("runs.log").c_str());
    server_url_ = c.down ? "http://127.0.0.1:1" : "";
    auto r = S().InstallPlugin(c.id);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(strings::Contains(r.error().message(), c.err)) << r.error().message();
    }
    // Checked for failing rows too: their empty list shows that nothing was added or installed
    // before the error.
    EXPECT_EQ(Runs(), c.runs);
  }
}

TEST_F(IntegrationTest, OffersAreMarkedInstalledAndEnabled) {
  // An offer is matched by name@marketplace. fmt@m is installed but disabled, which keeps the two
  // marks apart, and lint from "M" does not match lint@m.
  WriteFile(Root("plugins.json"), R"([{"id": "fmt@m", "enabled": false}, {"id": "lint@m", "enabled": true}])");
  ASSERT_TRUE(catalog_.LoadScenario(R"({"plugin_catalog": [{"name": "fmt", "marketplace": "m"},
      {"name": "lint", "marketplace": "m", "version": "2"}, {"name": "lint", "marketplace": "M"}]})"));
  auto offers = S().ListMarketplacePlugins();
  ASSERT_EQ(offers.size(), 3u);
  EXPECT_TRUE(offers[0].Installed);
  EXPECT_FALSE(offers[0].Enabled);
  EXPECT_TRUE(offers[1].Installed);
  EXPECT_TRUE(offers[1].Enabled);
  EXPECT_FALSE(offers[2].Installed) << "ids compare exactly";
  EXPECT_EQ(offers[1].ToJSON(), R"({"name":"lint","description":"","version":"2","author":"","marketplace":"m",)"
                                R"("runtimeTargets":["claude"],"installAdapter":"claude-plugin","installed":true,)"
                                R"("enabled":true})");

  // A null list in a good answer counts as no offers and does not lead to the local marketplaces.
  catalog_.Override("GET", "/api/plugins/catalog", {200, {}, R"({"items": null})"});
  EXPECT_TRUE(S().ListMarketplacePlugins().empty());
  auto installed = S().ListPlugins();
  ASSERT_EQ(installed.size(), 2u);
  // The listing gives only the id, so the name is the part of "fmt@m" before the "@".
  EXPECT_EQ(installed[0].Name, "fmt");

  // The service down: Claude Code's own marketplaces and their offers.
  const std::string loc = Root("local-market");
  WriteFile(loc + "/.claude-plugin/marketplace.json",
            R"({"plugins": [{"name": "fmt", "description": "d", "version": "3"}, {"name": "new"}]})");
  // The local offers are read from the manifest below installLocation. Their marketplace name
  // comes from this listing, so fmt becomes fmt@m and still matches the installed plugin.
  WriteFile(Root("markets.json"), R"([{"name": "m", "repo": "o/l", "installLocation": ")" + loc + R"("}])");
  Unreachable();
  auto markets = S().ListPluginMarketplaces();
  ASSERT_EQ(markets.size(), 1u);
  EXPECT_EQ(markets[0].InstallLocation, loc);
  auto local = S().ListMarketplacePlugins();
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local[0].Marketplace, "m");
  EXPECT_TRUE(local[0].Installed);
  EXPECT_FALSE(local[0].Enabled);
  EXPECT_FALSE(local[1].Installed);
  EXPECT_EQ(local[1].InstallAdapter, "claude-plugin");
}

TEST_F(IntegrationTest, MarketIndexIsCopiedWithEveryList) {
  // A failed fetch gives an empty index, not an error, and its lists are written as [] and not as
  // null.
  MarketIndexDTO empty = S().FetchMarketIndex("http://127.0.0.1:1/index.json");
  EXPECT_EQ(empty.ToJSON(), R"({"version":"","updatedAt":"","agents":[],"commands":[],"skills":[],"plugins":[]})");
  ASSERT_TRUE(registries_.LoadScenario(R"({"market_index": {"version": "9", "agents": [{"name": "a", "url": "u"}]}})"));
  // An empty address stands for the index endpoint set in SetUp(), which registries_ serves.
  MarketIndexDTO index = S().FetchMarketIndex("");
  EXPECT_EQ(index.Version, "9");
  ASSERT_EQ(index.Agents.size(), 1u);
  EXPECT_EQ(index.Agents[0].URL, "u");
  EXPECT_EQ(S().InstallAgentFromMarket({"a", "", "", "", "", false}).error().message(), "无效的 Agent URL");
}

}  // namespace
}  // namespace veltrix::integrationapp
