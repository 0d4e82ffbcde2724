// Sub-agents and custom commands: the head reader and writer, the round
// trip, listings, and the refused names.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "foundation/clientmanager/agents.h"
#include "foundation/clientmanager/plugin_home.h"

namespace veltrix::clientmanager {
namespace {

class AgentsTest : public testing::PluginHome {
 protected:
  std::string AgentFile(const std::string& name) const { return Home(".claude/agents/" + name + ".md"); }
  static mode_t ModeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
};

TEST_F(AgentsTest, SaveWritesTheExactFileAndReadsItBack) {
  Agent a;
  a.Name = "reviewer";
  a.Description = "Reviews code";
  a.Content = "You review.\n\nBe kind.";
  a.FilePath = "/ignored";
  a.IsBuiltin = true;
  ASSERT_TRUE(SaveAgent(a));
  const std::string path = AgentFile("reviewer");
  EXPECT_EQ(fs::ReadFile(path).value(), "---\ndescription: Reviews code\nname: reviewer\n---\n\nYou review.\n\nBe kind.");
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(ModeOf(Home(".claude/agents")), 0755u);

  auto back = GetAgent("reviewer");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, (Agent{"reviewer", "Reviews code", "", "You review.\n\nBe kind.", path, false}));

  a.Model = "opus";
  ASSERT_TRUE(SaveAgent(a));
  EXPECT_EQ(fs::ReadFile(path).value(),
            "---\ndescription: Reviews code\nmodel: opus\nname: reviewer\n---\n\nYou review.\n\nBe kind.");
}

TEST_F(AgentsTest, AwkwardValuesRoundTripByteForByte) {
  const std::vector<Agent> agents = {
      {"quotes", "He said \"no\": twice", "claude-3", "body", "", false},
      {"multi", "line one\nline two\n--- not a fence", "", "x", "", false},
      {"yamlish", "true", "123", "- list\n---\n# heading", "", false},
      {"spaces", "  padded  ", "'single'", "z", "", false},
      {"empty", "", "", "", "", false},
      {"unicode", "Überprüft ✓ #tag", "m: x", "ü", "", false},
      {"returns", "ends in a return\r", "a\rb", "r", "", false},
  };
  for (const Agent& a : agents) {
    ASSERT_TRUE(SaveAgent(a)) << a.Name;
    const std::string first = fs::ReadFile(AgentFile(a.Name)).value();
    auto back = GetAgent(a.Name);
    ASSERT_TRUE(back) << a.Name;
    EXPECT_EQ(back->Name, a.Name);
    EXPECT_EQ(back->Description, a.Description) << a.Name << "\n" << first;
    EXPECT_EQ(back->Model, a.Model) << a.Name << "\n" << first;
    EXPECT_EQ(back->Content, a.Content) << a.Name;
    ASSERT_TRUE(SaveAgent(*back));
    EXPECT_EQ(fs::ReadFile(AgentFile(a.Name)).value(), first) << a.Name;
  }
}

TEST_F(AgentsTest, HeadsThatAreNotATextMappingAreIgnored) {
  struct Case {
    const char* file;
    std::string text;
    Agent want;  // FilePath filled in below
  };
  const std::vector<Case> cases = {
      {"empty-name", "---\nname:\ndescription: d\n---\nbody\n", {"", "d", "", "body", "", false}},
      {"list-value", "---\nname: n\ntools:\n  - a\n---\nbody", {"list-value", "", "", "body", "", false}},
      {"duplicate", "---\nname: a\nname: b\n---\nbody", {"duplicate", "", "", "body", "", false}},
      {"scalar-head", "---\njust text\n---\nbody", {"scalar-head", "", "", "body", "", false}},
      {"bad-yaml", "---\nname: [unclosed\n---\nbody", {"bad-yaml", "", "", "body", "", false}},
      {"numbers", "---\nname: 42\nmodel: 1.50\n---\n\n  body  \n", {"42", "", "1.50", "body", "", false}},
      {"no-head", "just text\n---\n", {"no-head", "", "", "just text\n---\n", "", false}},
      {"crlf", "---\r\nname: x\r\n---\r\nbody", {"crlf", "", "", "---\r\nname: x\r\n---\r\nbody", "", false}},
      {"adjacent-fences", "---\n---\nbody", {"adjacent-fences", "", "", "---\n---\nbody", "", false}},
      {"invalid-utf8", "---\nname: n\n---\nbad \xff\xfe bytes", {"n", "", "", "bad \xff\xfe bytes", "", false}},
      {"nul-byte", std::string("---\nname: a\0b\nmodel: m\n---\nbody", 31), {"nul-byte", "", "", "body", "", false}},
  };
  for (const auto& c : cases) {
    WriteFile(AgentFile(c.file), c.text);
    Agent want = c.want;
    want.FilePath = AgentFile(c.file);
    EXPECT_EQ(GetAgent(c.file).value(), want) << c.file;
  }
}

TEST_F(AgentsTest, ListingReadsMarkdownFilesAndMarksBuiltins) {
  EXPECT_EQ(ListAgents().value(), std::vector<Agent>{});
  EXPECT_EQ(ListCommands().value(), std::vector<Command>{});
  WriteFile(AgentFile("b"), "---\nname: B\n---\nb");
  WriteFile(AgentFile("a"), "plain");
  WriteFile(Home(".claude/agents/notes.MD"), "not listed");
  ASSERT_TRUE(fs::MkdirAll(Home(".claude/agents/folder.md")));
  WriteFile(Root("linked.md"), "via link");
  ASSERT_EQ(::symlink(Root("linked.md").c_str(), AgentFile("c").c_str()), 0);
  WriteFile(AgentFile("unreadable"), "x");
  ASSERT_EQ(::chmod(AgentFile("unreadable").c_str(), 0), 0);
  const bool root = ::access(AgentFile("unreadable").c_str(), R_OK) == 0;

  auto names = [](const std::vector<Agent>& agents) {
    std::vector<std::string> out;
    for (const auto& a : agents) out.push_back(a.Name + (a.IsBuiltin ? "*" : ""));
    return out;
  };
  std::vector<std::string> want = {"a", "B", "c"};
  if (root) want.push_back("unreadable");
  EXPECT_EQ(names(ListAgents().value()), want);

  ASSERT_TRUE(fs::MkdirAll(Home(".claude/agents/.git")));
  for (auto& w : want) w += "*";
  EXPECT_EQ(names(ListAgents().value()), want);
}

TEST_F(AgentsTest, CommandsAreWholeFiles) {
  ASSERT_TRUE(SaveCommand({"deploy", "---\ndescription: ship\n---\nRun it", "/ignored"}));
  const std::string path = Home(".claude/commands/deploy.md");
  EXPECT_EQ(fs::ReadFile(path).value(), "---\ndescription: ship\n---\nRun it");
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(GetCommand("deploy").value(), (Command{"deploy", "---\ndescription: ship\n---\nRun it", path}));
  EXPECT_EQ(ListCommands().value(), (std::vector<Command>{{"deploy", "---\ndescription: ship\n---\nRun it", path}}));

  // An existing file keeps its mode; a link stays a link and its target changes.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  WriteFile(Root("shared/review.md"), "old");
  ASSERT_EQ(::symlink(Root("shared/review.md").c_str(), Home(".claude/commands/review.md").c_str()), 0);
  ASSERT_TRUE(SaveCommand({"deploy", "v2", ""}));
  ASSERT_TRUE(SaveCommand({"review", "new", ""}));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(fs::ReadFile(Root("shared/review.md")).value(), "new");
  struct stat st {};
  ASSERT_EQ(::lstat(Home(".claude/commands/review.md").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // Deleting the link removes the link alone.
  ASSERT_TRUE(DeleteCommand("review"));
  EXPECT_TRUE(fs::Exists(Root("shared/review.md")));
  ASSERT_TRUE(DeleteCommand("deploy"));
  EXPECT_TRUE(DeleteCommand("deploy").error().Is(ErrorKind::kNotFound));
  EXPECT_TRUE(GetCommand("deploy").error().Is(ErrorKind::kNotFound));
  EXPECT_TRUE(DeleteAgent("absent").error().Is(ErrorKind::kNotFound));
}

TEST_F(AgentsTest, RefusedNamesTouchNothing) {
  WriteFile(Home(".claude/x.md"), "outside");
  WriteFile(Home(".claude/agents/ok.md"), "---\nname: ok\n---\n");
  WriteFile(Home(".claude/commands/ok.md"), "ok");
  const std::vector<std::string> refused = {"", ".", "..", "../x", "sub/x", "/tmp/x", std::string("a\0b", 3)};
  for (const auto& name : refused) {
    EXPECT_TRUE(GetAgent(name).error().Is(ErrorKind::kNotFound)) << name;
    EXPECT_TRUE(DeleteAgent(name).error().Is(ErrorKind::kNotFound)) << name;
    EXPECT_TRUE(GetCommand(name).error().Is(ErrorKind::kNotFound)) << name;
    EXPECT_TRUE(DeleteCommand(name).error().Is(ErrorKind::kNotFound)) << name;
    auto saved = SaveAgent({name, "d", "", "c", "", false});
    ASSERT_FALSE(saved) << name;
    EXPECT_EQ(saved.error().kind(), ErrorKind::kInvalidInput);
    EXPECT_FALSE(SaveCommand({name, "c", ""})) << name;
  }
  EXPECT_EQ(fs::ReadFile(Home(".claude/x.md")).value(), "outside");
  auto agents = fs::ReadDir(Home(".claude/agents")).value();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(fs::ReadDir(Home(".claude/commands")).value().size(), 1u);
  EXPECT_FALSE(fs::Exists("/tmp/x.md") && fs::ReadFile("/tmp/x.md").value_or("") == "c");
}

TEST_F(AgentsTest, RepoSlugPattern) {
  for (const char* ok : {"owner/name", "a.b-c_d/x.y", "O/N"}) EXPECT_TRUE(matchesRepoSlug(ok)) << ok;
  for (const char* bad : {"", "owner", "a/b/c", "/name", "owner/", "own er/x", "a/b\n"}) {
    EXPECT_FALSE(matchesRepoSlug(bad)) << bad;
  }
}

}  // namespace
}  // namespace veltrix::clientmanager
