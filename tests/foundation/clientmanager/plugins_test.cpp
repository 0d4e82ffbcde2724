// The plugin listing: `claude plugin list --json`, its deadline and the
// state-file fallback, and the metadata read from each plugin's folder.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "foundation/clientmanager/plugin_home.h"
#include "foundation/clientmanager/plugins.h"

namespace veltrix::clientmanager {
namespace {

using Strings = std::vector<std::string>;

// Runs the plugin listing against a scripted `claude` in a temporary HOME and compares the
// returned records field by field. Each test lays out plugin folders, a fake program or a state
// file, then calls the listing, or one of the path, manifest and folder-scan functions directly.
// When the program succeeds, its output alone decides the result, even if that is a parse error;
// when it fails, is killed, is absent or runs too long, installed_plugins.json decides. SetUp
// builds a fresh HOME for each test, but within one test a later FakeClaude or ClaudeListing
// replaces the earlier script.
class PluginsTest : public testing::PluginHome {};

TEST_F(PluginsTest, PluginsDirIsBelowTheClaudeFolder) {
  EXPECT_EQ(PluginsDir(), Home(".claude/plugins"));
  EXPECT_FALSE(fs::Exists(PluginsDir()));  // only the path is built
}

TEST_F(PluginsTest, ClaudePathPrefersTheSearchPath) {
  EXPECT_EQ(claudePath(), Root("bin/claude"));

  // With the fake gone, a real install at one of the paths below could be found instead, so the
  // test skips on machines that have one.
  ASSERT_EQ(::unlink(Root("bin/claude").c_str()), 0);
  for (const char* p : {"/usr/local/bin/claude", "/opt/homebrew/bin/claude", "/usr/bin/claude"}) {
    if (fs::Exists(p)) GTEST_SKIP() << p << " exists on this machine";
  }
  // Finding nothing is not an error: the bare program name comes back.
  EXPECT_EQ(claudePath(), "claude");
  // Any kind of entry counts, even one that cannot run.
  WriteFile(Home(".local/bin/claude"), "not a program");
  EXPECT_EQ(claudePath(), Home(".local/bin/claude"));
}

TEST_F(PluginsTest, ListsWhatClaudeReports) {
  const std::string plugin = Root("p/formatter");
  // The manifest's name and version differ from the listing on purpose. The checks below expect
  // "formatter" and "1.2.0", not "ignored" and "9", so the listing wins for those two fields.
  WriteFile(plugin + "/.claude-plugin/plugin.json",
            R"({"name":"ignored","description":"Formats code","version":"9","author":{"name":"Ann","email":"a@x"},)"
            R"("repository":"https://example.com/formatter","keywords":["fmt","style"],"extra":{"x":1}})");
  WriteFile(plugin + "/agents/reviewer.md", "a");
  WriteFile(plugin + "/agents/notes.txt", "not an agent");
  WriteFile(plugin + "/commands/fmt.md", "c");
  WriteFile(plugin + "/commands/beta.md", "c");
  ASSERT_TRUE(fs::MkdirAll(plugin + "/commands/sub.md"));  // a folder, not a command
  ASSERT_TRUE(fs::MkdirAll(plugin + "/skills/tidy"));
  WriteFile(plugin + "/skills/file.md", "not a skill");
  // The link points to a real skill folder, yet only "tidy" is expected in Skills: a symlink does
  // not count as a folder here.
  ASSERT_EQ(::symlink((plugin + "/skills/tidy").c_str(), (plugin + "/skills/linked").c_str()), 0);

  // The three entries cover a full record with an unknown key, a record with a null version and no
  // install path, and an id with more than one at sign.
  ClaudeListing(R"([{"id":"formatter@market","version":"1.2.0","scope":"user","enabled":true,"installPath":")" +
                plugin +
                R"(","installedAt":"2026-01-01T00:00:00Z","lastUpdated":"2026-02-01T00:00:00Z","unknown":5},)"
                R"({"id":"bare","enabled":false,"version":null},)"
                R"({"id":"two@at@signs","installPath":"/nowhere"}])");

  auto plugins = ListPlugins();
  ASSERT_TRUE(plugins) << plugins.error().message();
  ASSERT_EQ(plugins->size(), 3u);

  const Plugin& f = (*plugins)[0];
  EXPECT_EQ(f.ID, "formatter@market");
  EXPECT_EQ(f.Name, "formatter");
  EXPECT_EQ(f.Marketplace, "market");
  EXPECT_EQ(f.Version, "1.2.0");
  EXPECT_EQ(f.Scope, "user");
  EXPECT_TRUE(f.Enabled);
  EXPECT_EQ(f.InstallPath, plugin);
  EXPECT_EQ(f.InstalledAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(f.LastUpdated, "2026-02-01T00:00:00Z");
  EXPECT_EQ(f.Description, "Formats code");
  EXPECT_EQ(f.Author, "Ann");
  EXPECT_EQ(f.Homepage, "https://example.com/formatter");  // no homepage: the repository
  EXPECT_EQ(f.Keywords, (Strings{"fmt", "style"}));
  EXPECT_EQ(f.Agents, (Strings{"reviewer"}));
  // Names lose their .md ending and come back sorted, so "beta" precedes "fmt" although fmt.md was
  // written first.
  EXPECT_EQ(f.Commands, (Strings{"beta", "fmt"}));
  EXPECT_EQ(f.Skills, (Strings{"tidy"}));

  const Plugin& bare = (*plugins)[1];
  EXPECT_EQ(bare.Name, "bare");
  EXPECT_EQ(bare.Marketplace, "");
  EXPECT_FALSE(bare.Enabled);
  EXPECT_EQ(bare.Version, "");

  const Plugin& two = (*plugins)[2];
  // "formatter@market" is split at its single at sign, but an id with two of them stays whole and
  // gets no marketplace.
  EXPECT_EQ(two.Name, "two@at@signs");
  EXPECT_EQ(two.Marketplace, "");
  // The install path /nowhere does not exist. That leaves the metadata empty without failing the
  // entry or the listing.
  EXPECT_TRUE(two.Description.empty());
  EXPECT_TRUE(two.Commands.empty());
}

// Each case has a commands/c.md, so an empty Commands list shows that a missing or rejected
// manifest also stops the component scan. One field of the wrong type discards the whole manifest,
// including a valid description.
TEST_F(PluginsTest, ManifestRules) {
  struct Case {
    std::string name;
    std::string manifest;  // "" = no file
    std::string description;
    std::string author;
    std::string homepage;
    Strings commands;
  };
  const std::vector<Case> cases = {
      {"homepage wins", R"({"homepage":"https://h","repository":"https://r","description":"d"})", "d", "", "https://h",
       {"c"}},
      {"author as plain text fails the manifest", R"({"description":"d","author":"Ann"})", "", "", "", {}},
      {"keywords of another type fail it", R"({"description":"d","keywords":"fmt"})", "", "", "", {}},
      {"broken JSON", R"({"description":)", "", "", "", {}},
      {"missing manifest", "", "", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer difference yields the case index, m/0 to m/4, and works only while c is a
    // reference into the vector. Separate folders keep one case's manifest from being found by the
    // "missing manifest" case.
    const std::string dir = Root("m/" + std::to_string(&c - &cases[0]));
    WriteFile(dir + "/commands/c.md", "x");
    if (!c.manifest.empty()) WriteFile(dir + "/.claude-plugin/plugin.json", c.manifest);
    Plugin p;
    p.InstallPath = dir;
    loadPluginMetadata(p);
    EXPECT_EQ(p.Description, c.description);
    EXPECT_EQ(p.Author, c.author);
    EXPECT_EQ(p.Homepage, c.homepage);
    EXPECT_EQ(p.Commands, c.commands);
  }
}

// The script exits with 0 here, so bad output must surface as an error and not lead to the state
// file. That file does not exist in this test, and falling back to it would give an empty list
// without error, which the check would catch.
TEST_F(PluginsTest, BadProgramOutputIsAnError) {
  const std::vector<std::string> outputs = {
      "not json",
      R"({"id":"x"})",
      R"([{"id":"x","enabled":"yes"}])",
      R"([{"id":7}])",
  };
  for (const auto& out : outputs) {
    SCOPED_TRACE(out);
    ClaudeListing(out);
    auto plugins = ListPlugins();
    ASSERT_FALSE(plugins);
    EXPECT_FALSE(plugins.error().message().empty());
  }
}

TEST_F(PluginsTest, FallsBackToTheStateFile) {
  const std::string plugin = Root("p/linter");
  WriteFile(plugin + "/.claude-plugin/plugin.json", R"({"description":"Lints"})");
  // An id maps to a list of installs and the first one is used: project scope at version 2.0, not
  // user scope at 1.0. The id with an empty list yields no plugin, hence the expected size of 1.
  WriteFile(PluginsDirPath() + "/installed_plugins.json",
            R"({"version":2,"plugins":{"linter@market":[{"scope":"project","installPath":")" + plugin +
                R"(","version":"2.0","installedAt":"t1","lastUpdated":"t2"},{"scope":"user","installPath":"/old","version":"1.0"}],)"
                R"("gone@market":[]}})");

  struct Case {
    std::string name;
    std::string script;  // "" = no program at all
  };
  const std::vector<Case> cases = {
      {"program fails", "exit 1"},
      {"program killed", "kill -9 $$"},
      {"no program", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.script.empty()) {
      // This case stands last because GTEST_SKIP leaves the whole test body, and any case after it
      // would not run.
      ASSERT_EQ(::unlink(Root("bin/claude").c_str()), 0);
      if (fs::Exists("/usr/local/bin/claude") || fs::Exists("/usr/bin/claude")) GTEST_SKIP();
    } else {
      FakeClaude(c.script);
    }
    auto plugins = ListPlugins();
    ASSERT_TRUE(plugins) << plugins.error().message();
    ASSERT_EQ(plugins->size(), 1u);
    const Plugin& p = (*plugins)[0];
    EXPECT_EQ(p.ID, "linter@market");
    EXPECT_EQ(p.Name, "linter");
    EXPECT_EQ(p.Marketplace, "market");
    EXPECT_EQ(p.Scope, "project");
    EXPECT_EQ(p.Version, "2.0");
    EXPECT_EQ(p.InstallPath, plugin);
    EXPECT_EQ(p.InstalledAt, "t1");
    EXPECT_EQ(p.LastUpdated, "t2");
    // The state file carries no enabled flag, and its plugins count as enabled.
    EXPECT_TRUE(p.Enabled);
    EXPECT_EQ(p.Description, "Lints");
  }
}

TEST_F(PluginsTest, AStuckProgramMeetsItsDeadline) {
  WriteFile(PluginsDirPath() + "/installed_plugins.json",
            R"({"version":2,"plugins":{"slow@m":[{"installPath":"/x"}]}})");
  FakeClaude("sleep 30; printf '[]'");
  // This overload takes the deadline as an argument, so the test waits about 300 ms and not the
  // default, which is only compared as a value below.
  auto plugins = listPlugins(std::chrono::milliseconds(300));
  ASSERT_TRUE(plugins) << plugins.error().message();
  ASSERT_EQ(plugins->size(), 1u);
  // The state file answered: the program never got to print its list.
  EXPECT_EQ((*plugins)[0].Name, "slow");
  EXPECT_EQ(kPluginListDeadline, std::chrono::seconds(15));
}

TEST_F(PluginsTest, StateFileCases) {
  FailingClaude();
  // Missing file: empty, no error.
  auto none = ListPlugins();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Unlike a missing file, a damaged one is an error: cut-off JSON, a version given as text, an
  // object where the list of installs belongs, and a fractional version.
  for (const std::string bad : {"{", R"({"version":"2","plugins":{}})", R"({"plugins":{"a@b":{"scope":"x"}}})",
                                R"({"version":2.5})"}) {
    SCOPED_TRACE(bad);
    WriteFile(PluginsDirPath() + "/installed_plugins.json", bad);
    EXPECT_FALSE(ListPlugins());
  }
}

TEST_F(PluginsTest, ComponentScans) {
  const std::string dir = Root("c");
  WriteFile(dir + "/b.md", "");
  WriteFile(dir + "/a.md", "");
  WriteFile(dir + "/c.txt", "");
  ASSERT_TRUE(fs::MkdirAll(dir + "/z.md"));
  ASSERT_TRUE(fs::MkdirAll(dir + "/sub"));
  // c.txt drops out by its extension and z.md because it is a folder; the rest is sorted and
  // stripped of ".md".
  EXPECT_EQ(scanPluginComponentDir(dir, ".md"), (Strings{"a", "b"}));
  // The folder scan keeps names whole, so "z.md" retains its ending.
  EXPECT_EQ(scanPluginComponentDirs(dir), (Strings{"sub", "z.md"}));
  EXPECT_TRUE(scanPluginComponentDir(Root("missing"), ".md").empty());
  EXPECT_TRUE(scanPluginComponentDirs(Root("missing")).empty());
}

}  // namespace
}  // namespace veltrix::clientmanager
