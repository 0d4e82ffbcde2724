// "list-commands" and "list-skills" under a temporary HOME and CODEX_HOME:
// sources of skills, their order, blank names, queries, the Claude Code
// session's empty skill list, and the project commands of the working
// folder.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote/relay/resources.h"
#include "remote/views/views_fixture.h"
#include "support/unprivileged.h"

namespace veltrix::remote {
namespace {

using nlohmann::json;

// Sends skill and command list requests to a session and checks the JSON it answers with, from
// files on disk to payload. SetUp moves the Codex folder through CODEX_HOME, and tests then write
// files and set the runtime or working folder before making a request. Skills and Commands use
// fixed session and request ids, which the answers must carry back. Two tests skip the session and
// call the source and filter functions directly, to pin the grouping and the order.
class CatalogueTest : public ViewsTest {
 protected:
  void SetUp() override {
    ViewsTest::SetUp();
    codexHome_ = root_ + "/codex-home";
    Mkdir(codexHome_);
    // This folder is not named .codex, so files found in it show that the variable is followed.
    // The base set-up has to run first, since the path is built from root_.
    env::Set("CODEX_HOME", codexHome_);
  }
  Answer Skills(const std::string& query) {
    return Call([&](Service& s) { s.handleListSkills("sid-c", query, "q1"); });
  }
  Answer Commands(const std::string& query) {
    return Call([&](Service& s) { s.handleListCommands("sid-c", query, "q2"); });
  }
  // The values go into the front matter unquoted, so each must fit on one line.
  static void Skill(const std::string& folder, const std::string& name, const std::string& description) {
    Write(folder + "/SKILL.md", "---\nname: " + name + "\ndescription: " + description + "\n---\nbody\n");
  }
  std::string codexHome_;
};

TEST_F(CatalogueTest, SkillSources) {
  struct Case {
    std::string path, want;
  };
  // The path is trimmed, and ".system" marks a system skill below either root. The skills folder
  // itself counts as "shared", and "skillsX" shows that a whole folder name must match, not just
  // the leading text.
  const std::vector<Case> cases = {
      {codexHome_ + "/skills/mine", "user"},
      {"  " + codexHome_ + "/skills/mine  ", "user"},
      {codexHome_ + "/skills/.system/builtin", "system"},
      {H(".agents/skills/.system/x"), "system"},
      {H(".agents/skills/shared-one"), "shared"},
      {codexHome_ + "/skills", "shared"},
      {root_ + "/anywhere/else", "shared"},
      {codexHome_ + "/skillsX/y", "shared"},
  };
  for (const auto& c : cases) EXPECT_EQ(codexSkillSource(c.path), c.want) << c.path;
}

TEST_F(CatalogueTest, FilterOrdersBySourceThenNameAndSkipsBlankNames) {
  auto skill = [](std::string name, std::string description, std::string path) {
    clientmanager::Skill s;
    s.Name = std::move(name);
    s.Description = std::move(description);
    s.FilePath = std::move(path);
    return s;
  };
  const std::vector<clientmanager::Skill> skills = {
      skill("zeta", "last user", codexHome_ + "/skills/zeta"),
      skill("  Alpha  ", "  first user  ", codexHome_ + "/skills/alpha"),
      skill("   ", "blank name", codexHome_ + "/skills/blank"),
      skill("Sys", "a system one", codexHome_ + "/skills/.system/sys"),
      skill("beta", "shared", H(".agents/skills/beta")),
      skill("Code-Review", "reads code", H(".agents/skills/code-review")),
      skill("lint", "helps with a REVIEW", root_ + "/elsewhere/lint"),
  };
  auto names = [](const std::vector<protocol::SkillEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.Name + "/" + e.Source);
    return out;
  };
  // User skills come first, then shared, then system. Names are ordered without regard to case:
  // "beta" precedes "Code-Review", which plain byte order would reverse.
  EXPECT_EQ(names(filterCodexSkills(skills, "")),
            (std::vector<std::string>{"Alpha/user", "zeta/user", "beta/shared", "Code-Review/shared",
                                      "lint/shared", "Sys/system"}));
  // The trimmed query "rev" finds one skill by its name and the other by "REVIEW" in its
  // description.
  EXPECT_EQ(names(filterCodexSkills(skills, "  rev ")),
            (std::vector<std::string>{"Code-Review/shared", "lint/shared"}));
  auto alpha = filterCodexSkills(skills, "ALPHA");
  ASSERT_EQ(alpha.size(), 1u);
  // Compared as a string, so the order of the keys is checked too; name and summary come out
  // trimmed.
  EXPECT_EQ(alpha[0].ToJSON(), R"({"name":"Alpha","summary":"first user","source":"user","path":")" + codexHome_ +
                                   R"(/skills/alpha"})");
  // The description "blank name" would match this query, but a skill without a name is dropped all
  // the same.
  EXPECT_TRUE(filterCodexSkills(skills, "blank").empty());
}

TEST_F(CatalogueTest, SkillsFromDiskOnACodexSession) {
  // The chmod below does not stop root from reading the folder, so the failure case needs an
  // ordinary user.
  VELTRIX_RUN_UNPRIVILEGED_WHEN_ROOT("root reads every folder");
  SetRuntime("codex");
  Skill(codexHome_ + "/skills/mine", "Mine", "my own");
  Skill(codexHome_ + "/skills/.system/builtin", "Builtin", "comes with codex");
  Skill(H(".agents/skills/code-review"), "Code-Review", "reviews");

  // A query of blanks counts as none: every skill is listed and the payload has no "query" key.
  auto all = Skills("   ");
  EXPECT_EQ(all.type, "list-skills-response");
  EXPECT_EQ(all.sid, "sid-c");
  EXPECT_EQ(all.payload, json::parse(R"({"request_id":"q1","skills":[
      {"name":"Mine","summary":"my own","source":"user","path":")" + codexHome_ + R"(/skills/mine"},
      {"name":"Code-Review","summary":"reviews","source":"shared","path":")" + H(".agents/skills/code-review") + R"("},
      {"name":"Builtin","summary":"comes with codex","source":"system","path":")" + codexHome_ +
                                     R"(/skills/.system/builtin"}]})"));
  auto none = Skills(" nothing-matches ");
  // No match gives an empty array, whereas the failed read below gives null and an error, so a
  // client can tell them apart.
  EXPECT_EQ(none.payload, json::parse(R"({"query":"nothing-matches","request_id":"q1","skills":[]})"));

  ASSERT_EQ(::chmod((codexHome_ + "/skills").c_str(), 0), 0);
  auto failed = Skills("x");
  EXPECT_TRUE(failed.payload["skills"].is_null());
  EXPECT_EQ(failed.payload["query"], "x");
  EXPECT_THAT(failed.payload["error"].get<std::string>(), ::testing::HasSubstr("permission denied"));
}

TEST_F(CatalogueTest, ClaudeCodeSessionHasNoSkills) {
  Skill(codexHome_ + "/skills/mine", "Mine", "my own");
  // "Codex" is in the list because this check is case-sensitive: only the exact "codex" gets
  // skills. The skill written above shows that the empty answer is not due to an empty disk.
  for (const std::string runtime : {"", "claude", "Codex"}) {
    SetRuntime(runtime);
    EXPECT_EQ(Skills("").payload, json::parse(R"({"request_id":"q1","skills":[]})")) << runtime;
  }
}

TEST_F(CatalogueTest, CommandsOfTheWorkingFolder) {
  SetRuntime("codex");
  Write(codexHome_ + "/commands/deploy.md", "Deploys the app.\n");
  const std::string work = H("work");
  Write(work + "/.codex/commands/project-only.md", "Only in this project.\n");

  // No working folder is set yet, so only the command from CODEX_HOME may appear. Searching the
  // whole dumped payload would also catch the project's name in a summary.
  auto noFolder = Commands("");
  ASSERT_TRUE(noFolder.payload["commands"].is_array()) << noFolder.payload.dump();
  EXPECT_EQ(noFolder.payload.dump().find("project-only"), std::string::npos);
  EXPECT_NE(noFolder.payload.dump().find("deploy"), std::string::npos);

  // From here on the session has a working folder, which adds its .codex/commands as a project
  // source.
  SetCurrentDir(work);
  auto withFolder = Commands("  project ");
  EXPECT_EQ(withFolder.type, "list-commands-response");
  // The answer repeats the query trimmed, not as it was sent.
  EXPECT_EQ(withFolder.payload["query"], "project");
  EXPECT_EQ(withFolder.payload["request_id"], "q2");
  ASSERT_EQ(withFolder.payload["commands"].size(), 1u) << withFolder.payload.dump();
  EXPECT_EQ(withFolder.payload["commands"][0]["name"], "project-only");
  EXPECT_EQ(withFolder.payload["commands"][0]["source"], "project");

  auto nothing = Commands("zzz-no-such-command");
  EXPECT_EQ(nothing.payload, json::parse(R"({"query":"zzz-no-such-command","request_id":"q2","commands":[]})"));
}

}  // namespace
}  // namespace veltrix::remote
