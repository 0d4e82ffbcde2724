// The changing plugin and marketplace commands of `claude` (a fake on PATH
// records its argv and standard input), their errors and time bound, the
// marketplace listings with their state-file fallback, and the GitHub
// address reader.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/strings.h"
#include "foundation/clientmanager/plugin_home.h"
#include "foundation/clientmanager/plugins.h"
#include "support/procs.h"

namespace veltrix::clientmanager {
namespace {

using Strings = std::vector<std::string>;

// The plugin functions start a program called claude, and this fixture puts a shell script in its
// place. The script logs how it was called and then behaves as the test tells it, so a test can
// check the exact words passed, the messages built from output and exit status, and what happens
// when the program hangs or is missing.
class PluginCommandsTest : public testing::PluginHome {
 protected:
  // A fake `claude` that appends its argv (one line per word, then "--") to
  // argv.log, notes its standard input, and then runs `body`.
  void RecordingClaude(const std::string& body) {
    // The log is opened for appending, so several runs add up until a test deletes it. The link of
    // descriptor 0 under /proc names the file behind standard input. The body comes last, which
    // makes its exit status that of the program.
    FakeClaude("{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo --; } >> '" + Root("argv.log") +
               "'\nreadlink /proc/$$/fd/0 > '" + Root("stdin") + "'\n" + body);
  }
  // The runs recorded so far, one list of words per run.
  std::vector<Strings> Runs() const {
    std::vector<Strings> runs;
    Strings current;
    // A log that does not exist gives no runs. Splitting leaves an empty piece after the final
    // newline, and blank lines are skipped so that it does not become a word.
    for (const auto& line : strings::Split(fs::ReadFile(Root("argv.log")).value_or(""), "\n")) {
      if (line == "--") {
        runs.push_back(current);
        current.clear();
      } else if (!line.empty()) {
        current.push_back(line);
      }
    }
    return runs;
  }
};

// One public function with the command line it should produce and the word its error messages
// start with.
struct CommandCase {
  const char* name;
  std::function<Result<void>(const std::string&)> run;
  Strings args;  // after the program, with "V" for the value
  const char* verb;
};

const std::vector<CommandCase>& Commands() {
  static const std::vector<CommandCase> cases = {
      {"install", InstallPlugin, {"plugin", "install", "V"}, "安装"},
      {"uninstall", UninstallPlugin, {"plugin", "uninstall", "V"}, "卸载"},
      {"enable", EnablePlugin, {"plugin", "enable", "V"}, "启用"},
      {"disable", DisablePlugin, {"plugin", "disable", "V"}, "禁用"},
      {"update", UpdatePlugin, {"plugin", "update", "V"}, "更新"},
      {"add", AddMarketplace, {"plugin", "marketplace", "add", "V"}, "添加"},
      {"remove", RemoveMarketplace, {"plugin", "marketplace", "remove", "V"}, "移除"},
      {"update-marketplace", UpdateMarketplace, {"plugin", "marketplace", "update", "V"}, "更新"},
  };
  return cases;
}

TEST_F(PluginCommandsTest, EachCommandRunsItsArgumentsAndReportsFailures) {
  const std::string value = " my plugin@market ";  // passed unchanged, spaces and all
  for (const auto& c : Commands()) {
    SCOPED_TRACE(c.name);
    // The log grows with each run, so it has to be removed before the next command. On the first
    // pass it does not exist yet, which is accepted.
    ASSERT_EQ(::unlink(Root("argv.log").c_str()) == 0 || errno == ENOENT, true);
    RecordingClaude("exit 0");
    ASSERT_TRUE(c.run(value));
    Strings want = c.args;
    // The placeholder is the last word in each row and is replaced by the real value.
    want.back() = value;
    EXPECT_EQ(Runs(), std::vector<Strings>{want});
    // The program gets an empty standard input, so a prompt would read end of file and could not
    // block. The newline comes from readlink.
    EXPECT_EQ(fs::ReadFile(Root("stdin")).value_or(""), "/dev/null\n");

    RecordingClaude("echo '  went wrong'; echo 'on stderr' >&2; exit 3");
    auto failed = c.run(value);
    ASSERT_FALSE(failed);
    // Standard output and standard error are joined in the order written and trimmed at both ends,
    // and the exit status follows in brackets.
    EXPECT_EQ(failed.error().message(), std::string(c.verb) + "失败: went wrong\non stderr (exit status 3)");

    RecordingClaude("exit 4");
    // Without output the exit status takes the place of the text and loses its brackets.
    EXPECT_EQ(c.run(value).error().message(), std::string(c.verb) + "失败: exit status 4");
  }
}

TEST_F(PluginCommandsTest, EmptyMarketplaceNameUpdatesAll) {
  RecordingClaude("exit 0");
  ASSERT_TRUE(UpdateMarketplace(""));
  EXPECT_EQ(Runs(), (std::vector<Strings>{{"plugin", "marketplace", "update"}}));
}

TEST_F(PluginCommandsTest, LeadingDashIsRefusedBeforeAnythingRuns) {
  RecordingClaude("exit 0");
  for (const auto& c : Commands()) {
    // The program would take a value with a leading dash as an option of its own, so it is
    // rejected as invalid input.
    auto refused = c.run("--help");
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().kind(), ErrorKind::kInvalidInput);
    EXPECT_TRUE(strings::HasPrefix(refused.error().message(), std::string(c.verb) + "失败: ")) << refused.error().message();
    EXPECT_FALSE(c.run("-x")) << c.name;
  }
  EXPECT_TRUE(Runs().empty());
  // An empty list of runs could also come from an empty log; the missing file shows that the
  // script was not started at all.
  EXPECT_FALSE(fs::Exists(Root("argv.log")));
}

TEST_F(PluginCommandsTest, MissingProgramIsAStartError) {
  ASSERT_EQ(::unlink(Root("bin/claude").c_str()), 0);
  // Removing the fake is not enough on a machine with a real installation in one of these places,
  // where the install below could really run. The test is skipped there.
  for (const char* p : {"/usr/local/bin/claude", "/opt/homebrew/bin/claude", "/usr/bin/claude"}) {
    if (fs::Exists(p)) GTEST_SKIP() << p << " exists on this machine";
  }
  auto failed = InstallPlugin("a@b");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(strings::HasPrefix(failed.error().message(), "安装失败: ")) << failed.error().message();
  EXPECT_NE(failed.error().message().find("claude"), std::string::npos);
  // Listings fall back to the (absent) state files.
  EXPECT_EQ(ListMarketplaces().value(), std::vector<PluginMarketplace>{});
  EXPECT_EQ(ListPlugins().value(), std::vector<Plugin>{});
}

TEST_F(PluginCommandsTest, AHangIsKilledWithItsGroupAtTheDeadline) {
  // The script prints something, leaves a sleeping child behind, records that child's process id
  // and waits for it. Killing the script alone would leave the child running.
  RecordingClaude("echo 'partial output'\nsleep 60 &\necho $! > '" + Root("sleeper") + "'\nwait");
  auto start = std::chrono::steady_clock::now();
  // The inner function is called directly because it takes the deadline as an argument; the usual
  // one is ten minutes.
  auto failed = runPluginCommand("安装", "a@b", {"plugin", "install", "a@b"}, std::chrono::milliseconds(300));
  // Twenty seconds leaves room for a slow machine but is well below the 60 seconds of the sleep,
  // so passing means the wait was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::kTimeout);
  // Output received before the deadline is kept in the message, with the time limit in place of an
  // exit status.
  EXPECT_EQ(failed.error().message(), "安装失败: partial output (timed out after 300ms)");
  const std::string pid = std::string(strings::TrimSpace(fs::ReadFile(Root("sleeper")).value_or("")));
  ASSERT_FALSE(pid.empty());
  // The grandchild is gone too (a zombie waiting for its reaper counts as gone).
  auto alive = [&] {
    // A process id that no longer appears in the list falls through to false, which means gone.
    for (const auto& p : testprocs::AllProcesses()) {
      if (p.pid == std::stoi(pid)) return p.Live();
    }
    return false;
  };
  // The kill takes effect a little later in the child, so the check is repeated for up to 500
  // times 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive());
  EXPECT_EQ(kPluginCommandDeadline, std::chrono::minutes(10));
}

TEST_F(PluginCommandsTest, FormatPluginCommandError) {
  // The four calls combine output and cause: both, output only, cause only, neither. Output made
  // of white space counts as none, so no empty text or brackets appear.
  EXPECT_EQ(formatPluginCommandError("添加", Error("exit status 1"), " out \n").message(), "添加失败: out (exit status 1)");
  EXPECT_EQ(formatPluginCommandError("添加", std::nullopt, "out").message(), "添加失败: out");
  EXPECT_EQ(formatPluginCommandError("添加", Error("exit status 1"), " \n").message(), "添加失败: exit status 1");
  EXPECT_EQ(formatPluginCommandError("添加", std::nullopt, "").message(), "添加失败");
}

TEST_F(PluginCommandsTest, MarketplacesFromTheProgramWithManifests) {
  const std::string loc = Root("markets/main");
  // The top-level description is empty, so the one under "metadata" is used. Unknown members such
  // as "extra" are ignored.
  WriteFile(loc + "/.claude-plugin/marketplace.json",
            R"({"description":"","metadata":{"description":"Nested"},"plugins":[)"
            R"({"name":"fmt","description":"Formats","version":"1.0","author":{"name":"Ann"}},)"
            R"({"name":"lint","author":{"name":"Bob","email":"b@x"},"extra":1}]})");
  // The author is plain text where an object is expected. That spoils the plugin list of this
  // manifest, but its description is still read.
  WriteFile(Root("markets/broken/.claude-plugin/marketplace.json"),
            R"({"description":"Own","plugins":[{"name":"x","author":"plain text"}]})");
  WriteFile(Root("listing.json"), R"([{"name":"main","source":"github","repo":"o/main","installLocation":")" + loc +
                                      R"("},{"name":"broken","installLocation":")" + Root("markets/broken") +
                                      R"("},{"name":"bare"}])");
  // The second id differs from "lint@main" in one capital letter, which is enough for "lint" to
  // count as not installed.
  WriteFile(Root("plugins.json"), R"([{"id":"fmt@main","enabled":false},{"id":"lint@Main","enabled":true}])");
  // The script compares all its arguments as one string, so a call with other words or another
  // order exits with 2 instead of returning a listing.
  FakeClaude("case \"$*\" in\n"
             "'plugin marketplace list --json') cat '" + Root("listing.json") + "';;\n"
             "'plugin list --json') cat '" + Root("plugins.json") + "';;\n"
             "*) exit 2;;\nesac");

  auto markets = ListMarketplaces();
  ASSERT_TRUE(markets) << markets.error().message();
  // The market called "bare" has no install location and therefore no manifest to read; it is
  // listed with an empty description.
  EXPECT_EQ(*markets, (std::vector<PluginMarketplace>{{"main", "github", "o/main", loc, "Nested"},
                                                      {"broken", "", "", Root("markets/broken"), "Own"},
                                                      {"bare", "", "", "", ""}}));

  auto catalog = ListMarketplacePlugins();
  ASSERT_TRUE(catalog) << catalog.error().message();
  // Installed only on an exact id; the broken manifest offers nothing.
  EXPECT_EQ(*catalog, (std::vector<MarketplacePlugin>{{"fmt", "Formats", "1.0", "Ann", "main", true, false},
                                                      {"lint", "", "", "Bob", "main", false, false}}));
  EXPECT_EQ(ListMarketplaceCatalogPlugins().value().size(), 2u);

  WriteFile(Root("listing.json"), "not json");
  // The program ran successfully but its output cannot be parsed. This is reported as an error.
  EXPECT_FALSE(ListMarketplaces());
  EXPECT_FALSE(ListMarketplacePlugins());
}

TEST_F(PluginCommandsTest, MarketplacesFromTheStateFile) {
  FailingClaude();
  // With the program failing and no state file either, the answer is an empty list.
  EXPECT_EQ(ListMarketplaces().value(), std::vector<PluginMarketplace>{});
  const std::string loc = Root("markets/one");
  WriteFile(loc + "/.claude-plugin/marketplace.json", R"({"description":"One"})");
  WriteFile(PluginsDirPath() + "/known_marketplaces.json",
            R"({"one":{"source":{"source":"github","repo":"o/one"},"installLocation":")" + loc +
                R"(","lastUpdated":"x"},"two":{"source":{"source":"git","url":"u"}}})");
  // The state file nests the source details one level deeper than the program's listing. The
  // second market has a URL but no repo, and the URL is not used to fill that field.
  EXPECT_EQ(ListMarketplaces().value(), (std::vector<PluginMarketplace>{{"one", "github", "o/one", loc, "One"},
                                                                        {"two", "git", "", "", ""}}));
  // A stuck program meets the deadline and the state file answers.
  FakeClaude("sleep 30; printf '[]'");
  // If the call waited for the script, it would receive an empty array and return no markets. Two
  // markets after 300 ms show that the state file was read instead.
  EXPECT_EQ(listMarketplaces(std::chrono::milliseconds(300)).value().size(), 2u);

  WriteFile(PluginsDirPath() + "/known_marketplaces.json", R"({"one":{"source":"text"}})");
  FailingClaude();
  // One entry of the wrong shape makes the whole state file fail; it is not dropped silently.
  EXPECT_FALSE(ListMarketplaces());
}

TEST_F(PluginCommandsTest, GitHubRepoFromURL) {
  // The address must start with http or https and the lower-case host github.com, followed by an
  // owner and a repository. Surrounding spaces, a final slash, a ".git" ending and further path
  // parts are dropped. Dots, dashes and underscores may appear in names, while a space or an empty
  // owner gives an empty result.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://github.com/owner/repo", "owner/repo"},
      {"  https://github.com/owner/repo.git  ", "owner/repo"},
      {"https://github.com/owner/repo/", "owner/repo"},
      {"http://github.com/o.w-n_er/re.po", "o.w-n_er/re.po"},
      {"https://github.com/owner/repo/tree/main/skills", "owner/repo"},
      {"https://github.com/owner/repo/blob/main/README.md", "owner/repo"},
      {"github.com/owner/repo", ""},
      {"git@github.com:owner/repo.git", ""},
      {"https://gitlab.com/owner/repo", ""},
      {"https://GitHub.com/owner/repo", ""},
      {"https://github.com/owner", ""},
      {"https://github.com/own er/repo", ""},
      {"https://github.com//repo", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseGitHubRepoFromURL(in), want) << in;
}

}  // namespace
}  // namespace veltrix::clientmanager
