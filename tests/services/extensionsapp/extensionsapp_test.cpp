// The extensions service against the loopback catalogue and a fake GitHub:
// discovery (service first, the last scan otherwise), installs (manifest and
// artifact first, the repository when no manifest comes), the market
// preload and refresh events, and the installed-extension operations.
#include "services/extensionsapp/extensionsapp.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "fakes/fake_catalog/fake_catalog.h"
#include "foundation/appctx/shell_context.h"
#include "foundation/applog/applog.h"
#include "foundation/clientmanager/agents.h"
#include "foundation/clientmanager/repo_home.h"
#include "foundation/clientmanager/repos.h"

namespace veltrix::extensionsapp {
namespace {

struct Event {
  std::string name;
  std::string payload;
};

class ExtensionsTest : public testing::RepoHome {
 protected:
  void SetUp() override {
    RepoHome::SetUp();
    ASSERT_TRUE(catalog_.Start());
    log_path_ = Root("console.log");
    log_fd_ = ::open(log_path_.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
    applog::SetConsoleForTest(log_fd_, log_fd_);
    ctx_ = std::make_shared<appctx::ShellContext>();
    // Only the test repository is scanned.
    ASSERT_TRUE(clientmanager::SaveExtensionRepos({{"", "o", "exts", "main", true, {}}}));
  }
  void TearDown() override {
    service_.reset();
    catalog_.Stop();
    applog::SetConsoleForTest(1, 2);
    ::close(log_fd_);
    RepoHome::TearDown();
  }

  Service& S() {
    if (!service_) {
      Options o;
      o.App.CurrentServerURL = [this] { return server_url_.empty() ? catalog_.BaseURL() : server_url_; };
      o.App.Locale = [] { return std::string("en"); };
      o.App.OpenPath = [this](const std::string& p) -> Result<void> {
        std::lock_guard<std::mutex> lock(mu_);
        opened_.push_back(p);
        return {};
      };
      o.App.Emit = [this](const appctx::ContextPtr& c, const std::string& n, const std::string& p) {
        std::lock_guard<std::mutex> lock(mu_);
        if (c == ctx_) events_.push_back({n, p});
      };
      o.App.Context = [this] { return with_context_ ? ctx_ : nullptr; };
      o.Pause = [this](std::chrono::milliseconds d) {
        std::lock_guard<std::mutex> lock(mu_);
        pauses_.push_back(d);
      };
      service_ = NewService(std::move(o));
    }
    return *service_;
  }
  void Load(const nlohmann::json& scenario) { ASSERT_TRUE(catalog_.LoadScenario(scenario.dump())); }
  void Unreachable() { server_url_ = "http://127.0.0.1:1"; }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::string Log() const { return fs::ReadFile(log_path_).value_or(""); }
  // A scan of the test repository: one skill, one agent, one command.
  void ServeRepo() {
    ServeArchive("o", "exts", "main",
                 {{"skills/pdf/SKILL.md", "---\nname: pdf\ndescription: PDF tools\n---\nUse it."},
                  {"agents/reviewer.md", "---\ndescription: reviews\nmodel: opus\n---\nBe strict."},
                  {"commands/ship.md", "---\ndescription: ship it\n---\nRelease."}});
  }
  void Scan() {
    ServeRepo();
    auto all = clientmanager::RefreshAllMarketData();
    ASSERT_EQ(all.skills.size(), 1u);
  }
  static nlohmann::json Parse(const std::string& text) { return nlohmann::json::parse(text); }

  fakes::FakeCatalog catalog_;
  std::shared_ptr<Service> service_;
  appctx::ContextPtr ctx_;
  bool with_context_ = true;
  std::string server_url_;
  std::mutex mu_;
  std::vector<std::string> opened_;  // guarded by mu_
  std::vector<Event> events_;        // guarded by mu_
  std::vector<std::chrono::milliseconds> pauses_;  // guarded by mu_
  std::string log_path_;
  int log_fd_ = -1;
};

TEST_F(ExtensionsTest, CatalogueSkillsAreNormalisedAndMarked) {
  ASSERT_TRUE(fs::MkdirAll(Home(".claude/skills/pdf-tools")));
  ASSERT_TRUE(fs::MkdirAll(Home(".agents/skills/codex-only")));
  Load({{"extensions",
         {{"skill",
           {{{"type", "skill"}, {"name", "pdf-tools"}, {"directory", "pdf"}, {"key", "k1"}, {"title", "T"}},
            {{"type", "skill"}, {"name", "c"}, {"directory", "codex-only"}, {"runtime_targets", {"codex"}}},
            {{"type", "skill"}, {"name", "d"}, {"install_adapter", "SHARED-SKILL"}},
            {{"type", ""}, {"name", "e"}}}}}}});
  auto claude = S().DiscoverSkillsForRuntime(" Claude ");
  ASSERT_EQ(claude.size(), 4u);
  EXPECT_EQ(claude[0].RuntimeTargets, (std::vector<std::string>{"claude", "codex"}));
  EXPECT_EQ(claude[0].InstallAdapter, "shared-skill");
  EXPECT_TRUE(claude[0].Installed) << "the name matches an installed folder";
  EXPECT_EQ(claude[1].RuntimeTargets, std::vector<std::string>{"codex"});
  EXPECT_EQ(claude[1].InstallAdapter, "codex-skill");
  EXPECT_FALSE(claude[1].Installed);
  EXPECT_EQ(claude[2].InstallAdapter, "shared-skill");
  EXPECT_EQ(claude[3].RuntimeTargets, std::vector<std::string>{"claude"});
  EXPECT_EQ(claude[3].InstallAdapter, "");
  auto codex = S().DiscoverSkillsForRuntime("CODEX");
  EXPECT_FALSE(codex[0].Installed);
  EXPECT_TRUE(codex[1].Installed);
  auto reqs = catalog_.RequestsTo("GET", "/api/extensions/catalog");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].query, "limit=500&type=skill");
  EXPECT_EQ(reqs[0].Header("Accept-Language"), "en");
  EXPECT_EQ(EncodeSkills(claude).substr(0, 9), "[{\"key\":\"");
}

TEST_F(ExtensionsTest, AnEmptyCatalogueIsTheAnswerAndAFailedOneFallsBackToTheScan) {
  Scan();
  WriteFile(Home(".claude/agents/reviewer.md"), "x");
  Load({{"extensions", {{"skill", nlohmann::json::array()}, {"agent", nlohmann::json::array()},
                        {"command", nlohmann::json::array()}}}});
  EXPECT_TRUE(S().DiscoverSkillsForRuntime("claude").empty());
  EXPECT_TRUE(S().DiscoverAgents().empty());
  EXPECT_TRUE(S().DiscoverCommands().empty());

  struct Failure {
    const char* name;
    fakes::Reply reply;
  };
  for (const Failure& f : std::vector<Failure>{{"500", {500, {}, "down"}}, {"not JSON", {200, {}, "<html>"}}}) {
    SCOPED_TRACE(f.name);
    catalog_.Override("GET", "/api/extensions/catalog", f.reply);
    auto skills = S().DiscoverSkillsForRuntime("codex");
    ASSERT_EQ(skills.size(), 1u);
    EXPECT_EQ(skills[0].Name, "pdf");
    EXPECT_EQ(skills[0].InstallAdapter, "codex-skill");
    EXPECT_EQ(skills[0].RuntimeTargets, (std::vector<std::string>{"claude", "codex"}));
    EXPECT_EQ(S().DiscoverSkillsForRuntime("claude")[0].InstallAdapter, "claude-skill");
    auto agents = S().DiscoverAgents();
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0].InstallAdapter, "claude-agent");
    EXPECT_TRUE(agents[0].Installed);
    auto commands = S().DiscoverCommands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].RuntimeTargets, std::vector<std::string>{"claude"});
    EXPECT_FALSE(commands[0].Installed);
  }
}

TEST_F(ExtensionsTest, NoServiceAndNoScanGiveEmptyLists) {
  Unreachable();
  EXPECT_TRUE(S().DiscoverSkillsForRuntime("claude").empty());
  EXPECT_TRUE(S().DiscoverAgents().empty());
  EXPECT_TRUE(S().DiscoverCommands().empty());
  EXPECT_EQ(EncodeAgents({}), "[]");
}

TEST_F(ExtensionsTest, InstallFallsBackToTheRepositoryOnlyWithoutAManifest) {
  ServeRepo();
  Load({{"manifests", nlohmann::json::object()}});
  DiscoverableSkillDTO entry;
  entry.Key = "o/exts/pdf";
  entry.Name = "pdf";
  entry.Directory = "pdf";
  entry.SkillPath = "skills/pdf";
  entry.RepoOwner = "o";
  entry.RepoName = "exts";
  entry.RepoBranch = "main";
  entry.InstallAdapter = "claude-skill";
  // Manifest 404: the skill comes from the GitHub archive, into Codex's
  // folder whatever the entry's adapter says.
  ASSERT_TRUE(S().InstallSkillFromRepoForRuntime(entry, "codex"));
  EXPECT_TRUE(fs::Exists(Home(".agents/skills/pdf/SKILL.md")));
  auto posted = catalog_.RequestsTo("POST", "/api/extensions/install-manifest");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body, R"({"type":"skill","key":"o/exts/pdf","repo_owner":"o","repo_name":"exts",)"
                            R"("repo_branch":"main","directory":"pdf","skill_path":"skills/pdf","name":"pdf"})");

  DiscoverableAgentDTO agent;
  agent.Key = "o/exts/reviewer";
  agent.Name = "reviewer";
  agent.FilePath = "agents/reviewer.md";
  agent.RepoOwner = "o";
  agent.RepoName = "exts";
  agent.RepoBranch = "main";
  raw_.Handle("GET", "/o/exts/main/agents/reviewer.md",
              {200, {}, "---\ndescription: reviews\nmodel: opus\n---\nBe strict."});
  ASSERT_TRUE(S().InstallAgentFromRepo(agent));
  EXPECT_TRUE(clientmanager::GetAgent("reviewer"));
  EXPECT_EQ(catalog_.RequestsTo("POST", "/api/extensions/install-manifest").size(), 2u);
}

TEST_F(ExtensionsTest, InstallFromTheVerifiedArtifact) {
  // The artifact is the skill's branch archive; the manifest names a folder
  // of its own, which wins over the entry's.
  using namespace testing;
  std::vector<ArchiveItem> items{DirItem("exts-main/"), FileItem("exts-main/skills/pdf/SKILL.md", "---\nname: pdf\n---\n")};
  std::string zip = BuildArchive(items);
  catalog_.ServeArtifact("/artifacts/pdf.zip", zip);
  catalog_.ServeArtifact("/artifacts/ship.md", "Release now.");
  Load({{"manifests",
         {{"k-skill",
           {{"download_url", "/artifacts/pdf.zip"}, {"directory", "pdf-from-manifest"}, {"skill_path", " "},
            {"repo_owner", "o"}, {"repo_name", "exts"}, {"repo_branch", "main"}}},
          {"k-bad", {{"download_url", "/artifacts/pdf.zip"}, {"checksum", std::string(64, 'f')},
                     {"checksum_type", "sha256"}}},
          {"k-cmd", {{"download_url", "/artifacts/ship.md"}}}}}});
  DiscoverableSkillDTO entry;
  entry.Key = "k-skill";
  entry.Name = "pdf";
  entry.Directory = "pdf";
  entry.SkillPath = "skills/pdf";
  ASSERT_TRUE(S().InstallSkillFromRepoForRuntime(entry, "claude"));
  EXPECT_TRUE(fs::Exists(Home(".claude/skills/pdf-from-manifest/SKILL.md")));
  EXPECT_TRUE(WebPaths().empty()) << "GitHub is not asked";

  entry.Key = "k-bad";
  entry.Directory = "other";
  auto bad = S().InstallSkillFromRepoForRuntime(entry, "claude");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "checksum mismatch");
  EXPECT_FALSE(fs::Exists(Home(".claude/skills/other")));
  EXPECT_TRUE(WebPaths().empty()) << "an artifact error is not followed by the repository";

  DiscoverableCommandDTO cmd;
  cmd.Key = "k-cmd";
  cmd.Name = "ship";
  ASSERT_TRUE(S().InstallCommandFromRepo(cmd));
  EXPECT_EQ(clientmanager::GetCommand("ship").value().Content, "Release now.");
}

TEST_F(ExtensionsTest, InstalledExtensionsAndOpeners) {
  ASSERT_TRUE(S().SaveAgent({"helper", "d", "sonnet", "body", "/elsewhere/x.md", true}));
  EXPECT_TRUE(fs::Exists(Home(".claude/agents/helper.md")));
  auto agents = S().ListAgents();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_FALSE(agents[0].IsBuiltin);
  EXPECT_TRUE(S().GetAgent("nope").error().Is(ErrorKind::kNotFound));

  auto missing = S().OpenSkillDirForRuntime("nope", "claude");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  ASSERT_TRUE(fs::MkdirAll(Home(".agents/skills/s1")));
  ASSERT_TRUE(S().OpenSkillDirForRuntime("s1", " CODEX "));
  ASSERT_TRUE(S().OpenSkillsDirForRuntime("codex"));
  ASSERT_TRUE(S().OpenSkillsDirForRuntime(""));
  ASSERT_TRUE(S().OpenAgentsDir());
  {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(opened_, (std::vector<std::string>{Home(".agents/skills/s1"), Home(".agents/skills"),
                                                 Home(".claude/skills"), Home(".claude/agents")}));
  }
  EXPECT_EQ(S().ListSkillsForRuntime("codex").size(), 1u);
  EXPECT_TRUE(S().ListSkillsForRuntime("claude").empty());
  ASSERT_TRUE(S().DeleteSkillForRuntime("s1", "codex"));
  EXPECT_FALSE(fs::Exists(Home(".agents/skills/s1")));

  Service quiet(Options{});
  EXPECT_TRUE(quiet.OpenSkillDirForRuntime("nope", "claude")) << "without an opener nothing is looked up";
  EXPECT_TRUE(quiet.OpenCommandsDir());
}

TEST_F(ExtensionsTest, RepositoryLists) {
  ASSERT_TRUE(S().AddExtensionRepo({"acme", "tools", "", true, {"skill"}}));
  ASSERT_TRUE(S().AddExtensionRepo({"acme", "plain", "dev", true, {}}));
  auto repos = S().GetExtensionRepos();
  ASSERT_EQ(repos.size(), 3u);
  EXPECT_EQ(repos[1].Types, std::vector<std::string>{"skill"});
  EXPECT_EQ(repos[1].Branch, "main");
  EXPECT_EQ(repos[2].ToJSON(), R"({"owner":"acme","name":"plain","branch":"dev","enabled":true,"types":null})");
  ASSERT_TRUE(S().RemoveSkillRepo("acme", "tools"));
  EXPECT_EQ(S().GetExtensionRepos().size(), 2u);
  ASSERT_TRUE(S().AddSkillRepo({"old", "list", "main", true}));
  bool listed = false;
  for (const auto& r : S().GetSkillRepos()) listed = listed || (r.Owner == "old" && r.Name == "list");
  EXPECT_TRUE(listed);
}

// ---- preload and refresh ----

nlohmann::json ThreeCatalogues() {
  return {{"extensions",
           {{"skill", {{{"type", "skill"}, {"name", "s"}, {"directory", "s"}}}},
            {"agent", {{{"type", "agent"}, {"name", "a"}}}},
            {"command", nlohmann::json::array()}}}};
}

TEST_F(ExtensionsTest, PreloadFirstTrySucceeds) {
  Load(ThreeCatalogues());
  S().runPreload();
  auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "market:skills:updated");
  EXPECT_EQ(events[1].name, "market:agents:updated");
  EXPECT_EQ(events[2].name, "market:commands:updated");
  EXPECT_EQ(Parse(events[0].payload)[0]["installAdapter"], "shared-skill");
  EXPECT_EQ(events[2].payload, "[]");
  EXPECT_TRUE(WebPaths().empty()) << "no scan";
  EXPECT_NE(Log().find("[Preload] 服务端目录加载完成: Skills=1, Agents=1, Commands=0"), std::string::npos) << Log();
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(ExtensionsTest, PreloadRetriesAfterAFailedTry) {
  // The agent catalogue is missing in the first try and back after its pause.
  nlohmann::json sc = ThreeCatalogues();
  sc["extensions"].erase("agent");
  Load(sc);
  int pauses = 0;
  Options o;
  o.App.CurrentServerURL = [this] { return catalog_.BaseURL(); };
  o.App.Context = [this] { return ctx_; };
  o.App.Emit = [this](const appctx::ContextPtr&, const std::string& n, const std::string& p) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back({n, p});
  };
  o.Pause = [&](std::chrono::milliseconds d) {
    ++pauses;
    EXPECT_EQ(d, std::chrono::milliseconds(300));
    Load(ThreeCatalogues());
  };
  auto s = NewService(std::move(o));
  EXPECT_TRUE(s->preloadMarketDataFromServer());
  EXPECT_EQ(pauses, 1);
  const std::string log = Log();
  EXPECT_NE(log.find("[Preload] 服务端目录加载失败 (attempt=1): skills=<nil> agents=status 500: no catalogue for agent "
                     "commands=<nil>"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("attempt=2"), std::string::npos);
  EXPECT_EQ(Events().size(), 3u);
}

TEST_F(ExtensionsTest, PreloadScansAfterThreeFailedTries) {
  ServeRepo();
  nlohmann::json sc = ThreeCatalogues();
  sc["extensions"].erase("command");
  Load(sc);
  ASSERT_TRUE(fs::MkdirAll(Home(".agents/skills/pdf")));  // Codex only: not installed in the events
  S().runPreload();
  const std::string log = Log();
  for (const char* line : {"(attempt=1)", "(attempt=2)", "(attempt=3)", "[Preload] 服务端目录不可用，回退到本地仓库刷新",
                           "[Preload] 本地刷新完成: Skills=1, Agents=1, Commands=1"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(pauses_.size(), 3u);
  }
  auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  auto skills = Parse(events[0].payload);
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0]["installAdapter"], "shared-skill");
  EXPECT_EQ(skills[0]["runtimeTargets"], nlohmann::json({"claude", "codex"}));
  EXPECT_EQ(skills[0]["installed"], false);
  EXPECT_EQ(Parse(events[1].payload)[0]["installAdapter"], "claude-agent");
  EXPECT_EQ(catalog_.RequestsTo("GET", "/api/extensions/catalog").size(), 9u);
}

TEST_F(ExtensionsTest, PreloadReturnsAtOnceAndEmitsFromItsTask) {
  Load(ThreeCatalogues());
  S().PreloadMarketData();
  Service* raw = service_.get();
  service_.reset();  // the task keeps the service alive
  (void)raw;
  for (int i = 0; i < 500 && Events().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Events().size(), 3u);
  EXPECT_NE(Log().find("[Preload] 开始预加载市场数据..."), std::string::npos);
}

TEST_F(ExtensionsTest, RefreshKindsTable) {
  Load(ThreeCatalogues());
  struct Case {
    std::string kind;
    std::vector<std::string> events;
  };
  const std::vector<std::string> all = {"market:skills:updated", "market:agents:updated", "market:commands:updated"};
  std::vector<Case> cases = {
      {" Agents ", {"market:agents:updated"}}, {"skill", {"market:skills:updated"}},
      {"COMMANDS", {"market:commands:updated"}}, {"all", all}, {"plugins", all}, {"", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.kind + "'");
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.clear();
    }
    S().RefreshMarketData(c.kind);
    std::vector<std::string> got;
    for (const auto& e : Events()) {
      got.push_back(e.name);
      EXPECT_TRUE(Parse(e.payload).is_array());
    }
    EXPECT_EQ(got, c.events);
  }

  // Unreachable service, no scan: three empty arrays.
  Unreachable();
  {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
  }
  S().RefreshMarketData("");
  auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.payload, "[]");

  // Without a context nothing is asked and nothing emitted.
  with_context_ = false;
  catalog_.ClearRequests();
  S().RefreshMarketData("agents");
  EXPECT_TRUE(catalog_.Requests().empty());
  EXPECT_EQ(Events().size(), 3u);
}

}  // namespace
}  // namespace veltrix::extensionsapp
