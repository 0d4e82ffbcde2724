// The slash-command catalogue under a temporary HOME: command folders,
// front matter, README and hidden-folder rules, plugin commands (a fake
// `claude` on PATH and the state-file fallback), priorities and sort order.
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/strings.h"
#include "foundation/clientmanager/plugin_home.h"
#include "remote/runtime/catalog.h"
#include "remote/runtime/slash_catalog.h"

namespace veltrix::remote {
namespace {

using protocol::SlashCommandEntry;
using Strings = std::vector<std::string>;

// Writes real command files under a temporary home and a separate project folder, lists them, and
// checks which entry wins, where it came from and where it is placed. Tests write their files
// first, then call List, which runs the whole listing; Find and Names reduce the result to one row
// or to the order. Plugin tests also set what the fake `claude` reports, because plugin folders
// are found through that report. The tests at the end use no fixture and call the parsing,
// matching, merging and sorting helpers on values in memory.
class SlashCatalogTest : public testing::PluginHome {
 protected:
  void SetUp() override {
    PluginHome::SetUp();
    work_ = Root("work");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // project folder.
    ASSERT_TRUE(fs::MkdirAll(work_));
  }

  // `rel` may hold subfolders, which become part of the command name: "frontend/build.md" is
  // listed as "frontend:build".
  void Global(const std::string& rel, std::string_view text) { WriteFile(Home(".claude/commands/" + rel), text); }
  void Project(const std::string& rel, std::string_view text) { WriteFile(work_ + "/.claude/commands/" + rel, text); }
  void CodexGlobal(const std::string& rel, std::string_view text) { WriteFile(Home(".codex/commands/" + rel), text); }
  void CodexProject(const std::string& rel, std::string_view text) {
    WriteFile(work_ + "/.codex/commands/" + rel, text);
  }

  // A failed listing is recorded as a non-fatal failure and yields an empty list. Tests that
  // expect an error therefore call ListSlashCommandsForRuntime directly.
  std::vector<SlashCommandEntry> List(std::string_view runtime, std::string_view query) {
    auto listed = ListSlashCommandsForRuntime(runtime, work_, query);
    EXPECT_TRUE(listed) << listed.error().message();
    return listed ? *listed : std::vector<SlashCommandEntry>{};
  }

  // Keeps the order of the listing, so comparing the result checks the sort as well as the set of
  // names.
  static Strings Names(const std::vector<SlashCommandEntry>& entries) {
    Strings out;
    for (const auto& e : entries) out.push_back(e.Name);
    return out;
  }
  // Matches the exact name, case included, and returns nullptr when there is none. The pointer
  // refers into `entries`, so it is valid only while that vector lives unchanged.
  static const SlashCommandEntry* Find(const std::vector<SlashCommandEntry>& entries, std::string_view name) {
    for (const auto& e : entries) {
      if (e.Name == name) return &e;
    }
    return nullptr;
  }

  std::string work_;
};

TEST_F(SlashCatalogTest, BuiltinsWithoutFolders) {
  auto claude = List("claude", "");
  EXPECT_EQ(Names(claude), (Strings{"clear", "compact", "help", "model", "status"}));
  for (const auto& e : claude) EXPECT_EQ(e.Source, "built-in");

  // Blanks around the runtime id and its case are ignored, so " CODEX " selects the Codex
  // commands.
  auto codex = List(" CODEX ", "");
  // The exact count pins the Codex rows; adding or removing a default command means changing it.
  EXPECT_EQ(codex.size(), 39u);
  EXPECT_EQ(Find(codex, "help")->Source, "built-in");
  EXPECT_EQ(Find(codex, "review")->Source, "native");
  // Native rows rank before the built-in "help".
  EXPECT_EQ(codex.back().Name, "help");

  EXPECT_EQ(Names(List("claude", "/mo")), (Strings{"model"}));
  // An empty runtime id means Claude Code. Neither "clear" nor "compact" contains "context", so
  // both rows are found through their summaries.
  EXPECT_EQ(Names(List("", "context")), (Strings{"clear", "compact"}));
}

TEST_F(SlashCatalogTest, FolderRulesAndFrontMatter) {
  Global("frontend/build.md", "# Build\n\nBuilds the frontend.\n");
  // The front matter's name replaces the file name, so "release" is listed and "named" is not. The
  // value is split at its first colon only, which keeps the colon inside "Run: the tests".
  Global("named.md", "---\nname: release\ndescription: 'Run: the tests'\nargument-hint: [version]\n---\nbody");
  Global("README.md", "not a command");
  Global("docs/readme.MD", "not a command either");
  Global(".notes/x.md", "hidden folder");
  // A leading dot on the file itself does not exclude it: only the ending is cut, leaving the name
  // ".x".
  Global(".x.md", "dotted file");
  Global("upper.MD", "upper case ending");
  Global("notes.txt", "not markdown");
  Global("git/.hidden/deep.md", "below a hidden folder");

  auto entries = List("claude", "");
  for (const char* gone : {"README", "readme", "x", "notes", "deep", "named"}) {
    EXPECT_EQ(Find(entries, gone), nullptr) << gone;
  }
  ASSERT_NE(Find(entries, "frontend:build"), nullptr);
  EXPECT_EQ(Find(entries, "frontend:build")->Summary, "Builds the frontend.");
  EXPECT_EQ(Find(entries, "frontend:build")->Source, "global");
  ASSERT_NE(Find(entries, ".x"), nullptr);
  EXPECT_EQ(Find(entries, ".x")->Summary, "dotted file");
  ASSERT_NE(Find(entries, "upper"), nullptr);

  const SlashCommandEntry* release = Find(entries, "release");
  ASSERT_NE(release, nullptr);
  EXPECT_EQ(release->Summary, "Run: the tests");
  // The brackets stay in the hint; the value is plain text, not a YAML list.
  EXPECT_EQ(release->ArgumentHint, "[version]");
}

TEST_F(SlashCatalogTest, ArgumentHintFallbackAndSummaryFromBody) {
  // The underscore spelling is accepted where "argument-hint" is absent. With no description
  // either, the summary comes from the body, which passes over "# Title" and takes the next line.
  Global("hint.md", "---\nargument_hint: \"<file>\"\n---\n# Title\nSecond line wins.");
  auto entries = List("claude", "hint");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ArgumentHint, "<file>");
  EXPECT_EQ(entries[0].Summary, "Second line wins.");
}

TEST_F(SlashCatalogTest, SortBySourceThenName) {
  Project("zeta.md", "z");
  Global("alpha.md", "a");
  // Source decides before name: "zeta" from the project precedes the global "alpha", and names are
  // ordered only within one source.
  EXPECT_EQ(Names(List("claude", "")), (Strings{"zeta", "alpha", "clear", "compact", "help", "model", "status"}));

  Global("deploy.md", "d");
  Project("code-deploy.md", "c");
  auto de = List("claude", "de");
  // With a query, names that begin with it come first, whatever their source. The global "deploy"
  // therefore precedes the project's "code-deploy", which merely contains "de".
  EXPECT_EQ(Names(de), (Strings{"deploy", "code-deploy", "model"}));  // "model" holds "de"
}

TEST_F(SlashCatalogTest, Priorities) {
  Global("help.md", "My own help");
  Global("shared.md", "global one");
  // Both files claim the name "shared". Project folders carry priority 60 and global ones 50, so
  // the project's text must win.
  Project("shared.md", "project one");
  Global("Deploy.md", "upper");
  Global("deploy.md", "lower");
  auto entries = List("claude", "");
  EXPECT_EQ(Find(entries, "help")->Source, "global");
  EXPECT_EQ(Find(entries, "help")->Summary, "My own help");
  EXPECT_EQ(Find(entries, "shared")->Source, "project");
  EXPECT_EQ(Find(entries, "shared")->Summary, "project one");
  // Names that differ only in case are separate commands. This needs a file system that keeps
  // Deploy.md and deploy.md apart.
  EXPECT_NE(Find(entries, "Deploy"), nullptr);
  EXPECT_NE(Find(entries, "deploy"), nullptr);

  // Codex: a file never replaces a native command; its folders are its own.
  CodexGlobal("review.md", "my review");
  CodexProject("ship.md", "ship it");
  CodexGlobal("help.md", "codex help");
  auto codex = List("codex", "");
  EXPECT_EQ(Find(codex, "review")->Source, "native");
  // Unlike "review", "help" is a built-in row on Codex, so a file of that name may replace it.
  EXPECT_EQ(Find(codex, "help")->Source, "global");
  EXPECT_EQ(Find(codex, "ship")->Source, "project");
  // shared.md exists only in the .claude folders, which a Codex listing does not read.
  EXPECT_EQ(Find(codex, "shared"), nullptr);
  EXPECT_EQ(codex.front().Name, "ship");
}

TEST_F(SlashCatalogTest, PluginCommands) {
  const std::string a = Root("plugins/a");
  const std::string b = Root("plugins/b");
  const std::string off = Root("plugins/off");
  WriteFile(a + "/commands/lint.md", "lint from a");
  WriteFile(b + "/commands/lint.md", "lint from b");
  WriteFile(b + "/commands/only-b.md", "b only");
  WriteFile(off + "/commands/lint.md", "lint from off");
  WriteFile(off + "/commands/offline.md", "disabled");
  // Catalogued: a marketplace copy and the folder of an installed plugin
  // below the plugins folder (taken once, as installed).
  const std::string cat = PluginsDirPath() + "/marketplaces/mk/plugins/formatter/commands";
  WriteFile(cat + "/fmt.md", "format");
  // The same command name as in the disabled plugin, to set the catalogue's priority 10 against
  // the disabled plugin's 20.
  WriteFile(cat + "/offline.md", "catalogued");
  // The source name skips the dotted folder: from ".../tidy/.claude-plugin/commands" it becomes
  // "tidy". By the same rule the .hidden folder below is named after its parent, "plugins".
  WriteFile(PluginsDirPath() + "/marketplaces/mk/tidy/.claude-plugin/commands/tidy.md", "tidy");
  WriteFile(PluginsDirPath() + "/.hidden/commands/secret.md", "hidden folders are walked");
  const std::string cached = PluginsDirPath() + "/cache/mk/c";
  WriteFile(cached + "/commands/cached.md", "cached");

  // The entries cover the edge cases of a plugin list. A blank name before "@" gives the bare
  // source "plugin", a second plugin with the same folder as `a` adds nothing, and a missing
  // folder or an empty path gives no source.
  ClaudeListing(R"([{"id":"off@mk","enabled":false,"installPath":")" + off + R"("},)" +
                R"({"id":"a@mk","enabled":true,"installPath":")" + a + R"("},)" +
                R"({"id":"b@mk","enabled":true,"installPath":")" + b + R"("},)" +
                R"({"id":" @mk","enabled":true,"installPath":")" + cached + R"("},)" +
                R"({"id":"dup@mk","enabled":true,"installPath":")" + a + R"("},)" +
                R"({"id":"nofolder@mk","enabled":true,"installPath":"/nowhere"},)" +
                R"({"id":"empty@mk","enabled":true,"installPath":""}])");

  auto sources = scanClaudePluginCommandSources();
  ASSERT_TRUE(sources) << sources.error().message();
  // Order matters here as well as content, since a later source of equal priority replaces an
  // earlier one. Installed plugins keep the order of the list, then come the catalogue folders.
  // `cached` lies below the plugins folder too, yet appears once, with priority 30.
  std::vector<slashCommandSource> want = {
      {off + "/commands", "plugin-disabled:off", 20},
      {a + "/commands", "plugin:a", 30},
      {b + "/commands", "plugin:b", 30},
      {cached + "/commands", "plugin", 30},
      {PluginsDirPath() + "/.hidden/commands", "plugin-catalog:plugins", 10},
      {cat, "plugin-catalog:formatter", 10},
      {PluginsDirPath() + "/marketplaces/mk/tidy/.claude-plugin/commands", "plugin-catalog:tidy", 10},
  };
  EXPECT_EQ(*sources, want);

  auto entries = List("claude", "");
  // The later of two enabled plugins wins.
  EXPECT_EQ(Find(entries, "lint")->Summary, "lint from b");
  EXPECT_EQ(Find(entries, "lint")->Source, "plugin:b");
  // A disabled plugin beats the catalogue.
  EXPECT_EQ(Find(entries, "offline")->Source, "plugin-disabled:off");
  EXPECT_EQ(Find(entries, "fmt")->Source, "plugin-catalog:formatter");
  EXPECT_EQ(Find(entries, "cached")->Source, "plugin");
  // Sort ranks: built-in, plugin, plugin-disabled, plugin-catalog.
  Strings names = Names(entries);
  // The part after the colon does not affect the rank: "cached" from "plugin" and "lint" from
  // "plugin:b" are ordered together by name.
  EXPECT_EQ(names, (Strings{"clear", "compact", "help", "model", "status", "cached", "lint", "only-b", "offline",
                            "fmt", "secret", "tidy"}));
}

TEST_F(SlashCatalogTest, PluginCommandsFromTheStateFile) {
  // With the `claude` command failing, the plugins have to come from installed_plugins.json.
  FailingClaude();
  const std::string p = Root("plugins/stated");
  WriteFile(p + "/commands/from-state.md", "---\ndescription: listed by the state file\n---\n");
  WriteFile(PluginsDirPath() + "/installed_plugins.json",
            R"({"version":2,"plugins":{"stated@mk":[{"installPath":")" + p + R"("}]}})");
  // The query "state" leaves out the built-in "status", which shares only "stat" with it.
  auto entries = List("claude", "state");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Name, "from-state");
  EXPECT_EQ(entries[0].Source, "plugin:stated");
  EXPECT_EQ(entries[0].Summary, "listed by the state file");
}

TEST_F(SlashCatalogTest, Failures) {
  // A command folder that is a file.
  WriteFile(Home(".claude/commands"), "a file");
  auto listed = ListSlashCommandsForRuntime("claude", work_, "");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "command path is not a directory: " + Home(".claude/commands"));
  // The file has to go before Global() can create a folder of the same name below.
  ASSERT_EQ(::unlink(Home(".claude/commands").c_str()), 0);

  // A plugin list that cannot be read fails the Claude Code listing, not
  // the Codex one.
  ClaudeListing("not json");
  EXPECT_FALSE(ListSlashCommandsForRuntime("claude", work_, ""));
  EXPECT_TRUE(ListSlashCommandsForRuntime("codex", work_, ""));
  // A valid, empty plugin list lets the Claude Code listing succeed again for the checks that
  // follow.
  ClaudeListing("[]");

  // A command file that cannot be read is left out; the rest is listed.
  Global("ok.md", "fine");
  // The link's target does not exist, so opening it fails even for root. Global() has to run
  // first, because it creates the folder that holds the link.
  ASSERT_EQ(::symlink("/nonexistent/target.md", Home(".claude/commands/broken.md").c_str()), 0);
  auto entries = List("claude", "");
  EXPECT_NE(Find(entries, "ok"), nullptr);
  EXPECT_EQ(Find(entries, "broken"), nullptr);

  // A folder that cannot be read fails the walk (root reads everything).
  if (::geteuid() != 0) {
    Global("locked/x.md", "x");
    // Mode 0 takes away the right to list the folder, so the walk fails there instead of skipping
    // it as it does an unreadable file.
    ASSERT_EQ(::chmod(Home(".claude/commands/locked").c_str(), 0), 0);
    auto locked = ListSlashCommandsForRuntime("claude", work_, "");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), "open " + Home(".claude/commands/locked") + ": permission denied");
  }
}

TEST_F(SlashCatalogTest, SymlinksAreNotFollowedBelowTheRoot) {
  WriteFile(Root("elsewhere/outside.md"), "outside");
  WriteFile(Root("elsewhere/sub/deep.md"), "deep");
  Global("local.md", "local");
  // A linked folder inside the command folder is not entered, so its files must not appear under
  // "linked:".
  ASSERT_EQ(::symlink(Root("elsewhere").c_str(), Home(".claude/commands/linked").c_str()), 0);
  auto entries = List("claude", "");
  EXPECT_NE(Find(entries, "local"), nullptr);
  EXPECT_EQ(Find(entries, "linked:outside"), nullptr);

  // The project's command folder itself may be a link.
  ASSERT_TRUE(fs::MkdirAll(work_ + "/.claude"));
  // Only .claude was created above, because the link itself must take the name "commands". The
  // rows keep the source "project" although the files live elsewhere.
  ASSERT_EQ(::symlink(Root("elsewhere").c_str(), (work_ + "/.claude/commands").c_str()), 0);
  entries = List("claude", "");
  ASSERT_NE(Find(entries, "outside"), nullptr);
  EXPECT_EQ(Find(entries, "outside")->Source, "project");
  // Ordinary subfolders behind the linked root are still walked, and names are built from the path
  // below that root.
  EXPECT_NE(Find(entries, "sub:deep"), nullptr);
}

TEST_F(SlashCatalogTest, SourcesOfARuntime) {
  auto codex = runtimeSlashCommandSources("codex", work_);
  ASSERT_TRUE(codex);
  EXPECT_EQ(*codex, (std::vector<slashCommandSource>{{Home(".codex/commands"), "global", 50},
                                                     {work_ + "/.codex/commands", "project", 60}}));
  // An empty working folder adds no project source, rather than one at "/.claude/commands".
  auto claude = runtimeSlashCommandSources("claude", "");
  ASSERT_TRUE(claude);
  EXPECT_EQ(*claude, (std::vector<slashCommandSource>{{Home(".claude/commands"), "global", 50}}));
}

// ---- Pure pieces ----

TEST(SlashCatalogPureTest, RuntimeKindFromID) {
  // The id is trimmed, lower-cased and compared as a whole, so "codex-cli" and "c odex" both fall
  // back to "claude".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"codex", "codex"}, {" Codex\n", "codex"}, {"CODEX", "codex"}, {"claude", "claude"},
      {"", "claude"},     {"codex-cli", "claude"}, {"c odex", "claude"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(runtimeKindFromID(id), want) << id;
}

TEST(SlashCatalogPureTest, InferPluginCommandSourceName) {
  // The name is the nearest undotted folder before the last "commands" part.
  // "a/commands/b/commands/c" gives "b", while "commands/x" has nothing in front and gives an
  // empty name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/h/.claude/plugins/marketplaces/m/plugins/formatter/commands", "formatter"},
      {"/h/formatter/.claude-plugin/commands", "formatter"},
      {" a/b/commands ", "b"},
      {"commands", ""},
      {"commands/x", ""},
      {"/commands", ""},
      {".x/commands", ""},
      {"a/commands/b/commands/c", "b"},
      {"/h/plugins/no-commands-here", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(inferPluginCommandSourceName(path), want) << path;
}

TEST(SlashCatalogPureTest, FrontMatter) {
  using Map = std::map<std::string, std::string>;
  // Reading is lenient: the block may start after other text and may lack its closing line. In the
  // second case lines without a key or a colon are skipped, and the later "key" replaces the
  // earlier one. Quotes are trimmed from the ends without needing a pair, so the apostrophe inside
  // "it's" stays.
  const std::vector<std::pair<std::string, Map>> cases = {
      {"---\nname: x\ndescription: \"quoted\"\n---\nname: after", {{"name", "x"}, {"description", "quoted"}}},
      {"intro\n  ---  \r\nkey : 'v: w' \r\n:nokey\nnocolon\nkey: later\n", {{"key", "later"}}},
      {"---\nsummary: it's\"\n", {{"summary", "it's"}}},
      {"no block: here", {}},
      {"---\nmulti: |\n  line\n---", {{"multi", "|"}}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseMarkdownFrontmatter(text), want) << text;
}

TEST(SlashCatalogPureTest, StripFrontMatter) {
  // Stripping is stricter than parsing: the block must start on the first line and be closed,
  // otherwise the text comes back whole. Text after "x" is thus kept here, though
  // parseMarkdownFrontmatter would read such a block.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"---\na: b\n---\n\n body \n", "body"},
      {" --- \na: b\n---", ""},
      {"x\n---\na: b\n---\nbody", "x\n---\na: b\n---\nbody"},
      {"---\nnever closed", "---\nnever closed"},
      {"plain", "plain"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(stripMarkdownFrontmatter(text), want) << text;
}

TEST(SlashCatalogPureTest, DescriptionFromTheBody) {
  const std::string long200(200, 'a');
  // 139 ASCII bytes then a 2-byte sequence that byte 140 would split.
  const std::string split = std::string(139, 'b') + "\xC3\xA9" + "tail";
  // Exactly 140 bytes: kept whole.
  const std::string exact = std::string(138, 'c') + "\xC3\xA9";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"---\ndescription: x\n---\n# Heading\n\n  First line.  \nSecond", "First line."},
      {long200, std::string(140, 'a') + "..."},
      {split, std::string(139, 'b') + "..."},
      {exact, exact},
      {"# only\n#headings\n   \n", ""},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    std::string got = extractMarkdownDescription(text);
    EXPECT_EQ(got, want);
    // A cut inside the 2-byte character would leave a lone lead byte; the cut moves back to 139
    // instead.
    EXPECT_TRUE(strings::ValidUTF8(got));
  }
  // The limit of 140 applies to the text before the dots: 140 + 3 = 143.
  EXPECT_EQ(extractMarkdownDescription(long200).size(), 143u);
}

TEST(SlashCatalogPureTest, QueryMatching) {
  struct Case {
    std::string name, summary, source, hint, query;
    bool want;
  };
  // A slash is dropped only when it is the very first character, and blanks are trimmed after
  // that. "/ mo " becomes "mo" and matches, while "  /mo" becomes "/mo" and does not. The last
  // case shows that ignoring case reaches beyond ASCII.
  const std::vector<Case> cases = {
      {"model", "Switch", "built-in", "", "", true},
      {"model", "Switch", "built-in", "", "/MO", true},
      {"model", "Switch", "built-in", "", "  /mo", false},  // the blanks keep the "/"
      {"model", "Switch", "built-in", "", "/ mo ", true},
      {"model", "Switch the model", "built-in", "", "odel", true},
      {"x", "Switch the Model", "built-in", "", "model", true},
      {"x", "y", "model", "model", "model", false},  // source and hint are not searched
      {"ÄBC", "", "", "", "äb", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slashCommandMatchesQuery(c.name, c.summary, c.source, c.hint, c.query), c.want)
        << c.name << " / " << c.query;
  }
}

TEST(SlashCatalogPureTest, Merging) {
  slashCommandMergeTable table;
  mergeSlashCommandEntry(table, " x ", "first", "global", "", 50);
  // The trimmed name is the key, so "x" meets " x ", and priority 40 cannot replace 50.
  mergeSlashCommandEntry(table, "x", "lower loses", "built-in", "", 40);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table["x"].entry.Summary, "first");
  EXPECT_EQ(table["x"].entry.Name, " x ");  // stored untrimmed
  // An equal priority replaces the whole entry, hint included. This is how the later of two
  // enabled plugins wins.
  mergeSlashCommandEntry(table, "x", "equal wins", "global", "h", 50);
  EXPECT_EQ(table["x"].entry.Summary, "equal wins");
  EXPECT_EQ(table["x"].entry.ArgumentHint, "h");
  mergeSlashCommandEntry(table, "x", "higher wins", "project", "", 60);
  EXPECT_EQ(table["x"].entry.Source, "project");
  EXPECT_EQ(table["x"].Priority, 60);
  // A name that is blank after trimming is dropped, however high its priority.
  mergeSlashCommandEntry(table, "   ", "dropped", "global", "", 99);
  EXPECT_EQ(table.size(), 1u);
}

TEST(SlashCatalogPureTest, Sorting) {
  std::vector<SlashCommandEntry> entries = {
      {"b", "", "plugin-catalog:z", ""}, {"a", "", "plugin-disabled", ""}, {"C", "", "plugin:x", ""},
      {"d", "", "built-in", ""},         {"e", "", "native", ""},           {"f", "", "global", ""},
      {"g", "", "project", ""},          {"h", "", "other", ""},            {"A2", "", "project", ""},
  };
  sortSlashCommands(entries, "");
  Strings names;
  for (const auto& e : entries) names.push_back(e.Name);
  // One entry for each kind of source, given out of order. The unknown source "other" lands ahead
  // of "global" rather than at the end.
  EXPECT_EQ(names, (Strings{"A2", "g", "h", "f", "e", "d", "C", "a", "b"}));

  std::vector<SlashCommandEntry> q = {
      {"code-deploy", "", "project", ""}, {"deploy", "", "global", ""}, {"Deploy-all", "", "plugin:x", ""}};
  // The slash and the case of the query are ignored, so "deploy" and "Deploy-all" both count as
  // beginning with it. Between those two the source decides, global before plugin; the project's
  // "code-deploy" comes last.
  sortSlashCommands(q, "/DE");
  EXPECT_EQ(q[0].Name, "deploy");
  EXPECT_EQ(q[1].Name, "Deploy-all");
  EXPECT_EQ(q[2].Name, "code-deploy");
}

}  // namespace
}  // namespace veltrix::remote
