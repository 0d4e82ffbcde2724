// The client-side MCP market (registry list, parallel search, Glama detail,
// market install) and the market index, against the loopback catalogue.
#include "foundation/clientmanager/market.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http.h"

#include "base/fs.h"
#include "fakes/fake_catalog/fake_catalog.h"
#include "foundation/clientmanager/mcp.h"
#include "foundation/clientmanager/plugin_home.h"

namespace veltrix::clientmanager {
namespace {

// The market functions run here against a loopback catalogue that plays the official registry, the
// Glama feed and the market index at once. Set-up starts it and points the three endpoints at its
// address; a test then loads a scenario, calls the code under test and compares both the returned
// items and the requests the catalogue received. The configuration files live in the temporary
// home of the base fixture, so a test that wants an installed server or an edited registry list
// creates it there first.
class MarketTest : public testing::PluginHome {
 protected:
  void SetUp() override {
    PluginHome::SetUp();
    ASSERT_TRUE(catalog_.Start());
    ASSERT_TRUE(fs::MkdirAll(Home(".claude")));
    // The first two values are base addresses to which the code adds its own paths, while the
    // third is the full address of the index document. The catalogue has to be started before its
    // address is read here.
    SetMarketEndpointsForTest({catalog_.BaseURL(), catalog_.BaseURL(), catalog_.BaseURL() + "/index.json"});
  }
  void TearDown() override {
    catalog_.Stop();
    // The endpoints are set through free functions and outlive the fixture object. Without the
    // reset a later test in the same process would still address the stopped catalogue.
    ResetMarketEndpointsForTest();
    PluginHome::TearDown();
  }
  void Load(const std::string& scenario) { ASSERT_TRUE(catalog_.LoadScenario(scenario)); }
  std::string OfficialURL() const { return catalog_.BaseURL() + "/v0.1/servers"; }
  std::string GlamaURL() const { return catalog_.BaseURL() + "/mcp/servers/feeds/recent-servers.xml"; }
  static std::vector<std::string> Names(const std::vector<MCPMarketItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.Name);
    return out;
  }
  // The marker text lets a comparison tell a missing file from one that holds an empty list.
  std::string RegistriesText() const { return fs::ReadFile(mcpRegistriesConfigPath()).value_or("<missing>"); }

  fakes::FakeCatalog catalog_;
};

TEST_F(MarketTest, RegistryListDefaultsAndEdits) {
  auto defaults = GetMCPRegistries();
  ASSERT_EQ(defaults.size(), 2u);
  // Nothing has been saved in this home yet, so the list comes from the built-in entries. Their
  // order matters below, where Glama is addressed by index 1.
  EXPECT_EQ(defaults[0], (MCPRegistry{"Official", OfficialURL(), "official", true}));
  EXPECT_EQ(defaults[1], (MCPRegistry{"Glama", GlamaURL(), "glama", true}));

  // The first edit writes the built-in list with the change.
  ASSERT_TRUE(AddMCPRegistry({"Mine", "http://r.example/v0/servers", "", false}));
  auto list = GetMCPRegistries();
  ASSERT_EQ(list.size(), 3u);
  // The entry was added with an empty kind and switched off, yet it comes back as "custom" and
  // enabled: adding fills in the kind and turns the registry on.
  EXPECT_EQ(list[2], (MCPRegistry{"Mine", "http://r.example/v0/servers", "custom", true}));
  const std::string before = RegistriesText();
  // The first 16 characters pin the layout to a two-space indent with the name as the first
  // member. The next check pins that the file ends without a newline.
  EXPECT_EQ(before.substr(0, 16), "[\n  {\n    \"name\"");
  EXPECT_NE(before.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(mcpRegistriesConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A registry is identified by its URL alone. The new name and kind do not help, the add is
  // refused, and the file must keep its exact bytes.
  auto dup = AddMCPRegistry({"Again", "http://r.example/v0/servers", "official", true});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "Registry 已存在: http://r.example/v0/servers");
  EXPECT_EQ(RegistriesText(), before);

  ASSERT_TRUE(ToggleMCPRegistry(GlamaURL(), false));
  EXPECT_FALSE(GetMCPRegistries()[1].Enabled);
  ASSERT_TRUE(ToggleMCPRegistry("http://nowhere", true));  // saved all the same
  // Toggling an unknown URL succeeds but adds no entry, so the count stays at three.
  EXPECT_EQ(GetMCPRegistries().size(), 3u);

  // The list is fetched once, before the first removal, and includes the registry that was just
  // disabled.
  for (const auto& r : GetMCPRegistries()) ASSERT_TRUE(RemoveMCPRegistry(r.URL));
  // Removing the last entry stores an empty array, but reading an empty array gives the built-in
  // list again. A user therefore cannot end up with no registries by removing them all.
  EXPECT_EQ(RegistriesText(), "[]");
  EXPECT_EQ(GetMCPRegistries(), defaultMCPRegistries());

  // Three kinds of damage: cut-off JSON, an object in place of the array, and an entry whose name
  // is a number. Reading reports no error for them and falls back to the complete built-in list.
  for (const char* broken : {"{", "{}", "[{\"name\": 1}]"}) {
    ASSERT_TRUE(fs::WriteFileAtomic(mcpRegistriesConfigPath(), broken, 0644));
    EXPECT_EQ(GetMCPRegistries(), defaultMCPRegistries()) << broken;
  }
}

// Traced by rounds: the first takes A1, B1 and C1, the second A2 and B2 because C has run out, the
// third A3. B2 comes after C1 in the input and still joins the group that B1 opened.
TEST(InterleaveBySource, RoundRobinInOrderOfFirstAppearance) {
  auto item = [](std::string name, std::string source) {
    MCPMarketItem i;
    i.Name = std::move(name);
    i.Source = std::move(source);
    return i;
  };
  std::vector<MCPMarketItem> in = {item("A1", "A"), item("A2", "A"), item("A3", "A"), item("B1", "B"),
                                   item("C1", "C"), item("B2", "B")};
  std::vector<std::string> got;
  for (const auto& i : interleaveBySource(in)) got.push_back(i.Name);
  EXPECT_EQ(got, (std::vector<std::string>{"A1", "B1", "C1", "A2", "B2", "A3"}));
  EXPECT_TRUE(interleaveBySource({}).empty());
}

// Shared scenario for the search tests. "fs" lists a pypi package before its npm one, "git"
// mentions weather only in its description, "shared" exists in both sources, and one feed entry
// has an empty title so that its name must come from its address.
constexpr const char* kRegistries = R"({
  "official_servers": [
    {"name": "fs", "title": "Files", "description": "read files", "version": "1.0",
     "repository": {"url": "https://github.com/o/fs"},
     "packages": [{"registryType": "pypi", "identifier": "fs-py"}, {"registryType": "npm", "identifier": "@o/fs"}]},
    {"name": "git", "description": "weather and git", "packages": []},
    {"name": "shared"}
  ],
  "glama_entries": [
    {"title": "shared", "href": "https://glama.ai/mcp/servers/shared"},
    {"title": "", "href": "https://glama.ai/mcp/servers/abc/weather-tool"},
    {"title": "Browser", "href": "https://glama.ai/mcp/servers/browser"}
  ]
})";

TEST_F(MarketTest, SearchMergesDeduplicatesInterleavesAndMarks) {
  Load(kRegistries);
  // This puts a server called "git" into the client's configuration, which is what the installed
  // mark is compared with.
  ASSERT_TRUE(AddMCPServer("git", "npx", {}, {}));
  // The official registry answers first, so "shared" is its entry.
  catalog_.ClearRequests();
  // A limit of 0 and a negative offset are replaced by the defaults, 30 entries from position 0.
  // The last argument asks for installed marks.
  auto found = searchMCPMarketWithRegistries("", 0, -5, GetMCPRegistries(), true);
  // Three registry entries and three feed entries make six; "shared" is in both and is kept once,
  // which leaves five.
  EXPECT_EQ(Names(found).size(), 5u);
  auto official = catalog_.RequestsTo("GET", "/v0.1/servers");
  ASSERT_EQ(official.size(), 1u);
  EXPECT_EQ(official[0].query, "limit=15&version=latest");  // 30 divided among two
  EXPECT_EQ(catalog_.RequestsTo("GET", "/mcp/servers/feeds/recent-servers.xml").size(), 1u);

  // The registries are queried in parallel and either may answer first, so the items are looked up
  // by name instead of by position. The pointers refer into the result list, which must stay
  // unchanged while they are used.
  const MCPMarketItem* fs = nullptr;
  const MCPMarketItem* weather = nullptr;
  for (const auto& i : found) {
    if (i.Name == "fs") fs = &i;
    if (i.Name == "weather-tool") weather = &i;
    if (i.Name == "git") {
      EXPECT_TRUE(i.Installed);
    } else {
      EXPECT_FALSE(i.Installed) << i.Name;
    }
  }
  ASSERT_NE(fs, nullptr);
  // The npm package is picked although the pypi one stands first in the list, since installing
  // goes through npx.
  EXPECT_EQ(fs->Package, "@o/fs");
  EXPECT_EQ(fs->Repository, "https://github.com/o/fs");
  EXPECT_EQ(fs->Source, "Official");
  ASSERT_NE(weather, nullptr);
  // The empty title is kept as it is, and the name "weather-tool" is the last part of the entry's
  // address.
  EXPECT_EQ(weather->Title, "");
  EXPECT_EQ(weather->Homepage, "https://glama.ai/mcp/servers/abc/weather-tool");
  EXPECT_EQ(weather->Source, "Glama");
}

TEST_F(MarketTest, SearchOrderFilterAndPaging) {
  Load(kRegistries);
  // Make the answer order fixed: the feed answers after the registry.
  fakes::Reply feed;
  {
    // Fetch the feed body once to replay it with a delay.
    fakes::FakeCatalog probe;
    // A second server with the same scenario supplies the feed body, because the reply that
    // replaces the feed on the main catalogue has to carry the body itself.
    ASSERT_TRUE(probe.LoadScenario(kRegistries));
    ASSERT_TRUE(probe.Start());
    http::Request req;
    req.url = probe.BaseURL() + "/mcp/servers/feeds/recent-servers.xml";
    feed.body = http::Do(req).value().body;
  }
  // Merging depends on which source answers first. With the feed held back half a second the
  // registry's entries go in first, and its "shared" wins over the feed's.
  feed.delay = std::chrono::milliseconds(500);
  catalog_.Override("GET", "/mcp/servers/feeds/recent-servers.xml", feed);
  auto all = searchMCPMarketWithRegistries("", 30, 0, GetMCPRegistries(), false);
  // After the merge the registry holds fs, git and shared, and the feed holds weather-tool and
  // Browser. Taking one from each in turn gives this order.
  EXPECT_EQ(Names(all), (std::vector<std::string>{"fs", "weather-tool", "git", "Browser", "shared"}));
  for (const auto& i : all) {
    if (i.Name == "shared") {
      EXPECT_EQ(i.Source, "Official");
    }
  }

  // One search: the query and page asked for, and the names expected in order.
  struct Case {
    std::string query;
    int64_t limit, offset;
    std::vector<std::string> want;
  };
  // The queries also show that matching ignores case: "WEATHER" finds lower-case text and
  // "browser" finds a capitalised title.
  std::vector<Case> cases = {
      {"WEATHER", 30, 0, {"git", "weather-tool"}},  // description for the registry, name for the feed
      // Each registry is asked for ceil((limit + offset) / 2) entries.
      {"", 2, 0, {"fs", "shared"}},
      {"", 2, 2, {"git", "weather-tool"}},
      {"", 2, 4, {"shared"}},
      {"", 2, 5, {}},
      {"browser", 30, 0, {"Browser"}},
  };
  // Trace for limit 2, offset 2: each source is asked for (2 + 2) / 2 = 2 entries, giving fs and
  // git, then shared and weather-tool. Interleaved that is fs, shared, git, weather-tool, and
  // skipping two leaves git and weather-tool. At offset 4 the share is 3, so the registry also
  // delivers "shared", its copy replaces the feed's, and it moves to the fifth place. Offset 5
  // equals the length of the merged list and gives an empty page.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " " + std::to_string(c.limit) + "/" + std::to_string(c.offset));
    EXPECT_EQ(Names(searchMCPMarketWithRegistries(c.query, c.limit, c.offset, GetMCPRegistries(), false)), c.want);
  }
}

TEST_F(MarketTest, ShareFailuresAndKinds) {
  Load(kRegistries);
  // Port 1 on the loopback address is expected to have no listener, so this registry fails at once
  // without a wait.
  const std::string bad = "http://127.0.0.1:1/v0.1/servers";
  // A and B use the same address under different kinds. Both are queried, and their equal names
  // collapse into one set of entries.
  std::vector<MCPRegistry> three = {{"A", OfficialURL(), "official", true},
                                    {"B", OfficialURL(), "custom", true},
                                    {"Down", bad, "official", true}};
  catalog_.ClearRequests();
  auto page = searchMCPMarketWithRegistries("", 30, 30, three, false);
  auto reqs = catalog_.RequestsTo("GET", "/v0.1/servers");
  ASSERT_EQ(reqs.size(), 2u);
  // The share is (30 + 30) / 3 = 20. The registry that is down still counts in the division,
  // although only the other two requests reach the catalogue.
  for (const auto& r : reqs) EXPECT_NE(r.query.find("limit=20&version=latest"), std::string::npos) << r.query;
  EXPECT_TRUE(page.empty()) << "only three entries survive the merge";

  // A failing registry loses only its own entries.
  EXPECT_EQ(Names(searchMCPMarketWithRegistries("", 30, 0, three, false)),
            (std::vector<std::string>{"fs", "git", "shared"}));

  // "Glama" in capitals is an official-kind registry: asked with ?limit=.
  catalog_.ClearRequests();
  (void)searchMCPMarketWithRegistries("q x", 30, 0, {{"G", GlamaURL(), "Glama", true}}, false);
  auto asked = catalog_.RequestsTo("GET", "/mcp/servers/feeds/recent-servers.xml");
  ASSERT_EQ(asked.size(), 1u);
  // The kind is compared with case, so this one gets a registry query even though the address is
  // the feed's. A single registry is asked for all 30 entries, and the space in the query is sent
  // as a plus sign.
  EXPECT_EQ(asked[0].query, "limit=30&version=latest&search=q+x");

  catalog_.ClearRequests();
  // A disabled registry is left out before anything is sent, as the empty request log confirms.
  EXPECT_TRUE(searchMCPMarketWithRegistries("", 30, 0, {{"A", OfficialURL(), "official", false}}, true).empty());
  EXPECT_TRUE(catalog_.Requests().empty());

  // Every registry failing: an empty list, no error.
  catalog_.Override("GET", "/v0.1/servers", {200, {}, "not json"});
  // Both replies have status 200, so it is the body that makes them useless: one is not JSON and
  // the other is a feed without entries.
  catalog_.Override("GET", "/mcp/servers/feeds/recent-servers.xml", {200, {}, "<rss/>"});
  EXPECT_TRUE(SearchMCPMarket("", 30, 0).empty());
}

TEST_F(MarketTest, DetailOnlyFromTheGlamaHost) {
  // The backslash sequences sit in raw strings and reach the page unchanged as JSON escapes.
  // Decoding turns them into an ampersand and a line break, and the break then becomes a single
  // space in the description.
  const std::string page = R"(<script>{"@type":"SoftwareSourceCode","description":"Reads \u0026 writes\nfiles",)"
                           R"("codeRepository":"https://github.com/o/r"}</script>)";
  nlohmann::json sc = {{"pages", {{"/mcp/servers/x", page}}}};
  Load(sc.dump());
  MCPMarketItem item;
  item.Name = "x";
  // The catalogue address counts as the Glama host here because set-up installed it as that
  // endpoint.
  item.Homepage = catalog_.BaseURL() + "/mcp/servers/x";
  MCPMarketItem done = FetchMCPDetail(item);
  EXPECT_EQ(done.Description, "Reads & writes files");
  EXPECT_EQ(done.Repository, "https://github.com/o/r");

  item.Repository = "https://keep.example";
  // A repository that is already known is not overwritten. The request still goes out because the
  // description is empty, which is why the count below is two.
  EXPECT_EQ(FetchMCPDetail(item).Repository, "https://keep.example");
  EXPECT_EQ(catalog_.RequestsTo("GET", "/mcp/servers/x").size(), 2u);

  // No request: a description already there, another host that merely holds
  // the directory's host in its text, a scheme other than http(s).
  catalog_.ClearRequests();
  MCPMarketItem described = item;
  described.Description = "has one";
  // The whole item is compared, so a skipped fetch must leave all its fields as they were.
  EXPECT_EQ(FetchMCPDetail(described), described);
  for (const std::string& home : {"http://evil.example/?u=" + catalog_.BaseURL() + "/mcp/servers/x",
                                  "ftp://" + catalog_.BaseURL().substr(7) + "/mcp/servers/x", std::string()}) {
    MCPMarketItem other = item;
    other.Homepage = home;
    EXPECT_EQ(FetchMCPDetail(other), other) << home;
  }
  EXPECT_TRUE(catalog_.Requests().empty());

  // A page without the keys, or one that does not answer, gives nothing.
  EXPECT_EQ(fetchGlamaPageDetail(catalog_.BaseURL() + "/nothing"), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(fetchGlamaPageDetail("http://127.0.0.1:1/x"), (std::pair<std::string, std::string>{}));
}

TEST_F(MarketTest, InstallFromMarketWritesAnNpxServer) {
  MCPMarketItem item;
  item.Name = "fs";
  auto none = InstallMCPFromMarket(item);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "该 MCP 服务器没有 npm 包，请手动配置");
  // A package name that begins with a dash would be read by npx as an option, so it is refused
  // with an error that names the item.
  item.Package = "--yes-run-this";
  auto option = InstallMCPFromMarket(item);
  ASSERT_FALSE(option);
  EXPECT_NE(option.error().message().find("fs"), std::string::npos) << option.error().message();
  // Both refusals happen before the configuration is touched, so no file has been created.
  EXPECT_FALSE(fs::Exists(Home(".claude/.mcp.json")));

  // An existing server of the same name, with other arguments and an environment, shows what an
  // install does on a name clash.
  ASSERT_TRUE(AddMCPServer("fs", "node", {"old.js"}, {{"K", "V"}}));
  item.Package = "@o/fs";
  ASSERT_TRUE(InstallMCPFromMarket(item));
  auto servers = ListMCPServers().value();
  ASSERT_EQ(servers.size(), 1u);
  // The install replaces the entry instead of adding a second one, and the old environment is
  // gone. The "-y" goes before the package so that npx does not stop to ask for confirmation.
  EXPECT_EQ(servers[0], (MCPServer{"fs", "npx", {"-y", "@o/fs"}, {}}));
}

// ---- the market index ----

constexpr const char* kIndex = R"({"version": "3", "updatedAt": "2026-01-02",
  "agents": [{"name": "reviewer", "url": "URL/agents/reviewer.md", "category": "qa", "installed": true},
             {"name": "helper", "url": "URL/agents/helper.md", "installed": true}],
  "commands": [{"name": "ship", "url": "URL/commands/ship.md"}],
  "skills": [{"name": "pdf", "repository": "https://github.com/o/s", "installCmd": "npx skills add pdf"}],
  "plugins": [{"name": "formatter", "repository": "https://github.com/o/p"}, {"name": "other"}]})";

// Adds an index document whose addresses point at the running catalogue. They can only be filled
// in at run time, after set-up has started it.
class MarketIndexTest : public MarketTest {
 protected:
  std::string IndexText() const {
    std::string t = kIndex;
    // Each pass searches again from the start and replaces one marker. The loop ends because the
    // inserted address does not contain the upper-case marker itself; the lower-case member names
    // do not match.
    for (size_t at; (at = t.find("URL")) != std::string::npos;) t.replace(at, 3, catalog_.BaseURL());
    return t;
  }
};

TEST_F(MarketIndexTest, FetchKeepsTheBodyAndRecomputesMarks) {
  nlohmann::json sc = {{"market_index", IndexText()}};
  Load(sc.dump());
  // Installed marks come from local files: "helper" has one, while "reviewer" has none although
  // the document marks it as installed.
  WriteFile(Home(".claude/agents/helper.md"), "plain");
  // A plugin key is cut at the "@", so "formatter@some-market" counts as "formatter". The key "x"
  // has no market and an empty list and still counts as installed.
  WriteFile(PluginsDirPath() + "/installed_plugins.json",
            R"({"version": 2, "plugins": {"formatter@some-market": [{}], "x": []}})");

  // An empty address selects the configured index endpoint.
  MarketIndex index = FetchMarketIndex("").value();
  EXPECT_EQ(index.Version, "3");
  ASSERT_EQ(index.Agents.size(), 2u);
  EXPECT_FALSE(index.Agents[0].Installed) << "the document's own mark is not trusted";
  EXPECT_TRUE(index.Agents[1].Installed);
  EXPECT_EQ(index.Agents[0].Category, "qa");
  ASSERT_EQ(index.Plugins.size(), 2u);
  EXPECT_TRUE(index.Plugins[0].Installed);
  EXPECT_FALSE(index.Plugins[1].Installed);
  EXPECT_EQ(index.Skills[0].InstallCmd, "npx skills add pdf");
  // The cache keeps the downloaded bytes, including the marks the document brought along, so marks
  // have to be computed again whenever the cache is read.
  EXPECT_EQ(fs::ReadFile(marketCachePath()).value(), IndexText());
  EXPECT_EQ(getInstalledPlugins(), (std::set<std::string>{"formatter", "x"}));

  // Not JSON: the cache stays and answers, with marks of the moment.
  catalog_.Override("GET", "/index.json", {200, {}, "<html>oops</html>"});
  // The agent file is removed after the cache was written. A cached answer that reused earlier
  // marks would still show "helper" as installed.
  ASSERT_EQ(::unlink((Home(".claude/agents/helper.md")).c_str()), 0);
  MarketIndex cached = FetchMarketIndex(catalog_.BaseURL() + "/index.json").value();
  EXPECT_EQ(fs::ReadFile(marketCachePath()).value(), IndexText());
  EXPECT_EQ(cached.Version, "3");
  EXPECT_FALSE(cached.Agents[1].Installed);

  // No network and no cache: an empty index, no error.
  ASSERT_EQ(::unlink((marketCachePath()).c_str()), 0);
  MarketIndex empty = FetchMarketIndex("http://127.0.0.1:1/index.json").value();
  EXPECT_EQ(empty, MarketIndex{});
}

TEST(ParseAgentContent, Table) {
  struct Case {
    const char* name;
    std::string text;
    Agent want;
  };
  // Without front matter the text is kept untouched, and with it the body is trimmed. A name that
  // is present but empty replaces the given one, whereas a head that cannot be parsed is cut off
  // and the given name stays. Carriage returns after the dashes keep the head from being
  // recognised, so everything is content.
  std::vector<Case> cases = {
      {"no front matter", "just text\n", {"entry", "", "", "just text\n"}},
      {"renamed", "---\nname: other\ndescription: d\nmodel: opus\n---\n\n body \n", {"other", "d", "opus", "body"}},
      {"empty values replace", "---\nname: ''\nmodel:\n---\nb", {"", "", "", "b"}},
      {"broken head keeps the name", "---\n[x\n---\nbody", {"entry", "", "", "body"}},
      {"windows line ends", "---\r\nname: x\r\n---\r\nbody", {"entry", "", "", "---\r\nname: x\r\n---\r\nbody"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The given name "entry" is what the agent is called when the text does not set another.
    Agent got = parseAgentContent("entry", c.text);
    EXPECT_EQ(got.Name, c.want.Name);
    EXPECT_EQ(got.Description, c.want.Description);
    EXPECT_EQ(got.Model, c.want.Model);
    EXPECT_EQ(got.Content, c.want.Content);
  }
}

TEST_F(MarketIndexTest, InstallAgentsAndCommandsFromTheirFiles) {
  nlohmann::json sc = {{"pages",
                        {{"/agents/reviewer.md", "---\nname: critic\ndescription: reviews\n---\nBe strict."},
                         {"/commands/ship.md", "---\ndescription: ship it\n---\nRun the release."}}}};
  Load(sc.dump());
  // An empty address is refused with its own message before any download is tried.
  EXPECT_EQ(InstallAgentFromMarket({"reviewer", "", "", "", "", false}).error().message(), "无效的 Agent URL");
  EXPECT_EQ(InstallCommandFromMarket({"ship", "", "", "", false}).error().message(), "无效的 Command URL");
  auto missing = InstallAgentFromMarket({"reviewer", "", "", catalog_.BaseURL() + "/agents/none.md", "", false});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "下载失败: HTTP 404");
  // None of the failed installs may leave the agents directory behind.
  EXPECT_FALSE(fs::Exists(Home(".claude/agents")));

  ASSERT_TRUE(InstallAgentFromMarket({"reviewer", "", "", catalog_.BaseURL() + "/agents/reviewer.md", "", false}));
  // The agent is stored under the name in its front matter, "critic", and the name from the index
  // is not used. The lookup of "reviewer" below must therefore fail.
  Agent critic = GetAgent("critic").value();
  EXPECT_EQ(critic.Description, "reviews");
  EXPECT_EQ(critic.Content, "Be strict.");
  EXPECT_FALSE(GetAgent("reviewer"));

  ASSERT_TRUE(InstallCommandFromMarket({"ship", "", "", catalog_.BaseURL() + "/commands/ship.md", false}));
  // A command, unlike an agent, is stored under its index name and keeps its front matter as part
  // of the content.
  EXPECT_EQ(GetCommand("ship").value().Content, "---\ndescription: ship it\n---\nRun the release.");
}

}  // namespace
}  // namespace veltrix::clientmanager
