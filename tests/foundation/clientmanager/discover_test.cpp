// The Markdown readers, the scan rules of an unpacked repository, and the
// scan caches, with archives served by a fake GitHub host.
#include "foundation/clientmanager/discover.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/strings.h"
#include "foundation/clientmanager/agents.h"
#include "foundation/clientmanager/repo_home.h"

namespace veltrix::clientmanager {
namespace {

// Checks how a repository becomes lists of skills, agents and commands. The Markdown readers are
// tested on plain strings, the folder rules on trees that Scan writes to disk, and the refresh and
// cache behaviour on archives served by the fake host. The refresh tests go through memory, cache
// files and installed marks in turn, and ResetScanCachesForTest is what forces a reader back to
// the file. Without that call a later read would be answered from memory, so its position among
// the steps matters.
class DiscoverTest : public testing::RepoHome {
 protected:
  // Writes `files` (path, content) under <root>/unpacked/<top>/ and scans it.
  RepoContents Scan(const std::vector<std::pair<std::string, std::string>>& files, const std::string& top = "r-main") {
    // The counter gives each scan a fresh folder, so files from an earlier scan in the same test
    // can't show up in a later one.
    const std::string unpacked = Root("unpacked-" + std::to_string(++n_));
    for (const auto& [p, c] : files) WriteFile(unpacked + "/" + top + "/" + p, c);
    // With no files to write, nothing would create the top folder, and the scan would fail for
    // lack of a repository root instead of returning empty lists.
    if (files.empty()) {
      EXPECT_TRUE(fs::MkdirAll(unpacked + "/" + top));
    }
    auto got = scanUnpackedRepo(unpacked, repo_);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : RepoContents{};
  }
  // The owner and name go into each key, as in "o/r/a"; the branch is carried in the results but
  // is not part of the key.
  ExtensionRepo repo_{"", "o", "r", "dev", true, {}};
  int n_ = 0;
};

// Picks one member out of every element, in list order, so a test can compare a single column and
// check the sorting with it.
template <class T>
std::vector<std::string> Field(const std::vector<T>& v, std::string T::*f) {
  std::vector<std::string> out;
  for (const T& x : v) out.push_back(x.*f);
  return out;
}

TEST(MarkdownTest, FrontMatter) {
  using M = std::map<std::string, std::string>;
  struct Case {
    std::string text;
    M want;
  } cases[] = {
      {"---\nname: \"quoted\"\ndescription: 'single'\n---\nbody", {{"name", "quoted"}, {"description", "single"}}},
      {"intro\n---\nurl: http://x:1\n:skip\nnocolon\n key :  v  \n---\nafter: no", {{"url", "http://x:1"}, {"key", "v"}}},
      {"---\na: 1\na: 2\n", {{"a", "2"}}},  // no closing line: to the end
      {"no front matter: here", {}},
      {"---\r\nname: crlf\r\n---\r\n", {{"name", "crlf"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseMdFrontmatter(c.text), c.want) << c.text;
}

TEST(MarkdownTest, DescriptionBodyAndAgentMetadata) {
  // Headings, blank lines and "---" lines are skipped, and the first line left is trimmed and
  // returned.
  EXPECT_EQ(extractDescription("# Title\n\n---\n  First line.  \nSecond"), "First line.");
  // Front matter gets no special treatment here: once the "---" line is skipped, its first key
  // line is an ordinary line.
  EXPECT_EQ(extractDescription("---\nname: x\n---\n"), "name: x");
  EXPECT_EQ(extractDescription("# only\n"), "");
  // The limit counts bytes: 250 become 200 plus three dots.
  EXPECT_EQ(extractDescription(std::string(250, 'a')), std::string(200, 'a') + "...");
  // 199 ASCII bytes and a 3-byte sequence across the cut: the sequence is not split.
  const std::string multi = std::string(199, 'a') + "\u4e2d\u6587";
  // The first wide character takes bytes 200 to 202, so a cut at 200 would leave one byte of it.
  // It is dropped whole, leaving 199 bytes and the dots.
  EXPECT_EQ(extractDescription(multi), std::string(199, 'a') + "...");

  EXPECT_EQ(extractMdBody("---\nname: x\n---\n\n  body\n\n"), "body");
  // Without a closing line, or without front matter, the text comes back untouched, final newline
  // included. Only a body taken from behind front matter is trimmed.
  EXPECT_EQ(extractMdBody("---\nname: x\nno end"), "---\nname: x\nno end");
  EXPECT_EQ(extractMdBody("plain\n"), "plain\n");
  EXPECT_EQ(extractMdBody("---\na: b\n---"), "---\na: b\n---");  // nothing after the second line

  // With no description key the text falls back to extractDescription, which returns the first
  // front matter line, here "model: opus".
  EXPECT_EQ(extractAgentMetadata("---\nmodel: opus\n---\nDoes things."), std::make_pair(std::string("model: opus"), std::string("opus")));
  EXPECT_EQ(extractAgentMetadata("---\ndescription: d\n---\n"), std::make_pair(std::string("d"), std::string("")));
}

TEST_F(DiscoverTest, RootFoldersAndTheirRules) {
  // One tree holds a case for each rule: agents and commands are searched at any depth, skills
  // only in direct child folders of skills or of the root, and only .md files count.
  RepoContents c = Scan({
      {"agents/a.md", "---\nname: other\ndescription: A\nmodel: haiku\n---\n"},
      {"agents/deep/er/b.md", "B text"},
      {"agents/README.md", "# Readme\nAbout"},
      {"agents/notes.txt", "x"},
      {"commands/c.md", "---\nname: \n---\nrun it"},
      {"commands/sub/d.md", "D"},
      {"skills/s1/SKILL.md", "---\nname: Skill One\ndescription: one\n---\n"},
      {"skills/s2/SKILL.md", "---\ndescription: two\n---\n"},
      {"skills/nos/readme.md", "no skill"},
      {"skills/deeper/x/SKILL.md", "not direct"},
      {"Skills/up/SKILL.md", "capital S: ordinary folder"},
      {"loose/SKILL.md", "---\ndescription: loose\n---\n"},
      {"other/nested/SKILL.md", "two levels down: not found"},
      {"SKILL.md", "root file ignored"},
  });
  // An agent's name is its file name without the extension; the front matter's "other" is ignored.
  // The order is by path in byte order, which puts README before a.
  EXPECT_EQ(Field(c.agents, &DiscoverableAgent::Name), (std::vector<std::string>{"README", "a", "b"}));
  EXPECT_EQ(Field(c.agents, &DiscoverableAgent::FilePath),
            (std::vector<std::string>{"agents/README.md", "agents/a.md", "agents/deep/er/b.md"}));
  EXPECT_EQ(c.agents[1], (DiscoverableAgent{"o/r/a", "a", "A", "haiku", "agents/a.md", "o", "r", "dev", false}));
  EXPECT_EQ(c.agents[0].Description, "About");
  // Commands do take the front matter name, even an empty one, so c.md ends up nameless. d.md has
  // no such key and falls back to its file name. The key is built from the file name in both
  // cases.
  EXPECT_EQ(Field(c.commands, &DiscoverableCommand::Name), (std::vector<std::string>{"", "d"}));
  EXPECT_EQ(Field(c.commands, &DiscoverableCommand::Key), (std::vector<std::string>{"o/r/c", "o/r/d"}));
  EXPECT_EQ(c.commands[1].FilePath, "commands/sub/d.md");
  // A skill is named by its front matter or, failing that, by its folder. Skills/up and
  // other/nested are missing because they lie two levels below the root outside the lower-case
  // skills folder.
  EXPECT_EQ(Field(c.skills, &DiscoverableSkill::Name), (std::vector<std::string>{"loose", "Skill One", "s2"}));
  EXPECT_EQ(Field(c.skills, &DiscoverableSkill::SkillPath), (std::vector<std::string>{"loose", "skills/s1", "skills/s2"}));
  EXPECT_EQ(c.skills[0], (DiscoverableSkill{"o/r/loose", "loose", "loose", "loose", "loose", "", "o", "r", "dev", false}));
}

TEST_F(DiscoverTest, PluginFoldersRootSkillsAndEmptyRepos) {
  // Below plugins and categories the same folder names are found deeper down, one level in for P
  // and two for cat/inner. A file lying directly in plugins is passed over.
  RepoContents p = Scan({
      {"plugins/P/skills/S/SKILL.md", "---\nname: s\n---\n"},
      {"plugins/P/agents/x.md", "x"},
      {"categories/cat/inner/commands/y.md", "y"},
      {"plugins/file.md", "ignored"},
  });
  ASSERT_EQ(p.skills.size(), 1u);
  EXPECT_EQ(p.skills[0].SkillPath, "plugins/P/skills/S");
  EXPECT_EQ(p.skills[0].Directory, "S");
  EXPECT_EQ(Field(p.agents, &DiscoverableAgent::FilePath), (std::vector<std::string>{"plugins/P/agents/x.md"}));
  EXPECT_EQ(Field(p.commands, &DiscoverableCommand::FilePath),
            (std::vector<std::string>{"categories/cat/inner/commands/y.md"}));

  // Only skill folders at the root: through the root rule, then nothing else to add.
  RepoContents root = Scan({{"one/SKILL.md", "# One\nfirst"}, {"two/SKILL.md", "x"}});
  EXPECT_EQ(Field(root.skills, &DiscoverableSkill::SkillPath), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(root.skills[0].Description, "first");

  RepoContents none = Scan({});
  EXPECT_TRUE(none.skills.empty() && none.agents.empty() && none.commands.empty());

  // No top folder at all is an error, while a top folder without content, scanned just above,
  // gives empty lists.
  const std::string empty = Root("empty-unpacked");
  ASSERT_TRUE(fs::MkdirAll(empty));
  auto err = scanUnpackedRepo(empty, repo_);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "无法找到仓库根目录");
}

TEST_F(DiscoverTest, RefreshFillsTheCachesAndMarksInstalled) {
  ServeArchive("o", "r", "main",
               {{"skills/s/SKILL.md", "---\nname: S\n---\n"}, {"agents/a.md", "A"}, {"commands/c.md", "C"}});
  ServeArchive("o2", "r2", "main", {{"agents/b.md", "B"}});
  // The two marks are prepared in different ways: agent a is saved through the agent functions,
  // and skill s is just a folder on disk.
  ASSERT_TRUE(SaveAgent(Agent{"a", "", "", "x", "", false}));
  WriteFile(Home(".claude/skills/s/SKILL.md"), "x");

  // Two repositories can be fetched, one is disabled and one has no archive. The failing one must
  // not cost the others their results.
  std::vector<ExtensionRepo> repos = {{"", "o", "r", "main", true, {}},
                                      {"", "o2", "r2", "main", true, {}},
                                      {"", "off", "r", "main", false, {}},
                                      {"", "o", "missing", "main", true, {}}};
  RepoContents got = RefreshAllMarketDataForRepos(repos);
  ASSERT_EQ(got.skills.size(), 1u);
  EXPECT_TRUE(got.skills[0].Installed);
  ASSERT_EQ(got.agents.size(), 2u);
  for (const auto& a : got.agents) EXPECT_EQ(a.Installed, a.Name == "a") << a.Name;
  ASSERT_EQ(got.commands.size(), 1u);
  EXPECT_FALSE(got.commands[0].Installed);
  for (const auto& r : web_.Requests()) EXPECT_EQ(r.path.find("/off/"), std::string::npos);

  // The files hold the lists compact, installed marks as scanned.
  EXPECT_EQ(fs::ReadFile(commandsCacheFilePath()).value(),
            R"([{"key":"o/r/c","name":"c","description":"C","filePath":"commands/c.md","repoOwner":"o","repoName":"r","repoBranch":"main","installed":false}])");

  // Readers serve memory; after a reset they load the file, with fresh marks.
  ResetScanCachesForTest();
  // Agent a counted as installed in the refresh above. Deleting it before the file is loaded shows
  // that the mark follows the present state.
  ASSERT_TRUE(DeleteAgent("a"));
  auto agents = DiscoverAgents();
  ASSERT_TRUE(agents);
  ASSERT_EQ(agents->size(), 2u);
  for (const auto& a : *agents) EXPECT_FALSE(a.Installed);
  // A second scan asks GitHub for nothing new.
  web_.ClearRequests();
  // The archive fetched by the first refresh is reused, so the request log stays empty.
  RefreshAllMarketDataForRepos({repos[0]});
  EXPECT_TRUE(web_.Requests().empty());

  // No enabled repository: null in every file, empty readers.
  RefreshAllMarketDataForRepos({repos[2]});
  // An empty list is stored as JSON null, not [], and the readers have to take that as no entries.
  for (const std::string& f : {skillsCacheFilePath(), agentsCacheFilePath(), commandsCacheFilePath()}) {
    EXPECT_EQ(fs::ReadFile(f).value(), "null");
  }
  ResetScanCachesForTest();
  EXPECT_TRUE(DiscoverSkills()->empty());
  EXPECT_TRUE(DiscoverCommands()->empty());
}

TEST_F(DiscoverTest, FailedRefreshEmptiesTheCachesAndBrokenFilesReadEmpty) {
  ServeArchive("o", "r", "main", {{"agents/a.md", "A"}});
  ASSERT_EQ(RefreshAllMarketDataForRepos({{"", "o", "r", "main", true, {}}}).agents.size(), 1u);
  // When the only repository fails, the earlier list is replaced by an empty one; old results are
  // not kept.
  RepoContents failed = RefreshAllMarketDataForRepos({{"", "o", "nothing", "main", true, {}}});
  EXPECT_TRUE(failed.agents.empty());
  EXPECT_TRUE(DiscoverAgents()->empty());

  ResetScanCachesForTest();
  WriteFile(agentsCacheFilePath(), "{broken");
  EXPECT_TRUE(DiscoverAgents()->empty());
  // The file claims installed is true, but no such agent exists, so the reader's own check
  // overrules it.
  WriteFile(agentsCacheFilePath(), R"([{"name":"late","installed":true}])");
  auto late = DiscoverAgents();  // memory was left absent: the file is read again
  ASSERT_EQ(late->size(), 1u);
  EXPECT_EQ((*late)[0].Name, "late");
  EXPECT_FALSE((*late)[0].Installed);
}

TEST_F(DiscoverTest, HostileArchiveUnpacksOnlyInsideItsFolder) {
  using testing::ArchiveItem;
  // The entries cover a path that climbs with "..", an absolute path, a setuid mode, and a link to
  // / followed by a file placed below that link.
  const std::string zip = testing::BuildArchive({
      testing::DirItem("r-main/"),
      testing::FileItem("r-main/skills/s/SKILL.md", "---\nname: s\n---\n"),
      testing::FileItem("r-main/../../../../escaped.txt", "no"),
      testing::FileItem("/abs-escape.txt", "inside"),
      testing::FileItem("r-main/skills/s/tool", "x", 04777),
      testing::LinkItem("r-main/skills/link", "/"),
      testing::FileItem("r-main/skills/link/etc-evil", "no"),
  });
  web_.Handle("GET", ArchivePath("o", "r", "main"), fakes::Reply{200, {}, zip});
  // Comparing the tree before and after catches a new path anywhere under the test root; new ones
  // may appear only below home/.tovik.
  const std::set<std::string> before = Tree(Root());
  auto got = DiscoverRepoContents({"", "o", "r", "main", true, {}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Field(got->skills, &DiscoverableSkill::Name), (std::vector<std::string>{"s"}));
  const std::set<std::string> after = Tree(Root());
  for (const std::string& p : after) {
    if (before.count(p) == 0) {
      EXPECT_TRUE(strings::HasPrefix(p, "home/.tovik")) << p;
    }
  }
  // Were the link followed, the archive's last entry would be written here.
  EXPECT_FALSE(fs::Exists("/etc-evil"));
  EXPECT_EQ(Tree(Root("tmp")), (std::set<std::string>{}));  // the unpacked folder is gone
}

}  // namespace
}  // namespace veltrix::clientmanager
