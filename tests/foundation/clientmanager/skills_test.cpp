// Claude Code and Codex skills on disk: the folder reader, the SKILL.md head
// reader, listings, get and delete, and the refused names.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/fs.h"
#include "foundation/clientmanager/codex_skills.h"
#include "foundation/clientmanager/plugin_home.h"
#include "foundation/clientmanager/skills.h"

namespace veltrix::clientmanager {
namespace {

// Builds on the PluginHome fixture with two helpers: one plants symlinks, the other reduces a
// listing to its paths. Each test lays out folders on disk first and only then calls the skill
// functions, so the expected lists follow directly from the files written above them.
class SkillsTest : public testing::PluginHome {
 protected:
  // Makes the parent folder first, because symlink(2) does not create missing directories. The
  // target is not checked, which lets tests plant dangling links. A failed ASSERT here leaves only
  // this helper; the calling test is marked failed but runs on.
  void Link(const std::string& target, const std::string& link) {
    ASSERT_TRUE(fs::MkdirAll(fs::Dir(link)));
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
  }
  // Keeps the order of the listing, so comparing the result checks the sorting as well as the
  // membership.
  static std::vector<std::string> Paths(const std::vector<Skill>& skills) {
    std::vector<std::string> out;
    for (const auto& s : skills) out.push_back(s.FilePath);
    return out;
  }
};

TEST_F(SkillsTest, SkillMdHeadIsReadLineByLine) {
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, std::string> want;
    bool fails = false;
  };
  // In quotes_kept the line is split at its first colon only, so the second colon and the quotes
  // stay in the value. In the unclosed head, "--- " still opens it despite the trailing blank, the
  // indent before "nested" is dropped, ":skip" (no key) and "nocolon" are ignored, and the later
  // "name: b" replaces "name: a". The two long cases share a 71680-byte run of text: inside the
  // head it fails the read, after the closing fence it is never reached.
  const std::vector<Case> cases = {
      {"quotes_kept", "---\nname: tidy\ndescription: \"Tidies: code\"\n---\nbody: no\n",
       {{"name", "tidy"}, {"description", "\"Tidies: code\""}}},
      {"lines_before_the_head_ignored", "intro: x\n---\r\nlicense: MIT\r\n---\n", {{"license", "MIT"}}},
      {"unclosed_head_runs_to_the_end", "--- \nname: a\n  nested: yes\n:skip\nnocolon\nname: b\n",
       {{"name", "b"}, {"nested", "yes"}}},
      {"empty_value_kept", "---\nname:\n---\n", {{"name", ""}}},
      {"long_line_fails", "---\nname: x\ndescription: " + std::string(70 * 1024, 'd') + "\n---\n", {}, true},
      {"long_line_after_the_head_read_never", "---\nname: x\n---\n" + std::string(70 * 1024, 'd'), {{"name", "x"}}},
  };
  for (const auto& c : cases) {
    const std::string path = Root(std::string("md/") + c.name + "/SKILL.md");
    // Each case gets a folder of its own, so no case reads the file of another.
    WriteFile(path, c.text);
    auto got = parseSkillMd(path);
    if (c.fails) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // A missing file is told apart from an unreadable head by its error kind.
  EXPECT_TRUE(parseSkillMd(Root("missing/SKILL.md")).error().Is(ErrorKind::kNotFound));
}

TEST_F(SkillsTest, ListsFoldersAndLinksOfTheSkillsFolder) {
  EXPECT_EQ(ListSkills().value(), std::vector<Skill>{});  // no folder: empty, no error
  const std::string root = Home(".claude/skills");
  WriteFile(root + "/b-named/SKILL.md", "---\nname: Pretty\ndescription: d\nlicense: MIT\n---\n");
  WriteFile(root + "/a-empty-name/SKILL.md", "---\nname:\ndescription: only\n---\n");
  ASSERT_TRUE(fs::MkdirAll(root + "/.hidden"));                 // no SKILL.md: still a skill
  // The head of this file cannot be read because its name line is too long. The listing must not
  // fail for that: the folder appears under its own name with an empty description.
  WriteFile(root + "/c-long/SKILL.md", "---\nname: x" + std::string(70 * 1024, 'x') + "\n---\n");
  WriteFile(root + "/plain.txt", "not a skill");
  WriteFile(Root("elsewhere/file"), "x");
  // A link is listed whatever it points to, even a plain file, while the plain file right in the
  // folder is left out.
  Link(Root("elsewhere/file"), root + "/d-link-to-file");
  Link(Root("gone"), root + "/e-dangling");

  auto skills = ListSkills();
  ASSERT_TRUE(skills) << skills.error().message();
  // The order follows the folder name, not the displayed one: "Pretty" stands between
  // "a-empty-name" and "c-long" because its folder is b-named. An empty name in the head falls
  // back to the folder name, yet the description beside it is kept.
  const std::vector<Skill> want = {
      {".hidden", "", ".hidden", root + "/.hidden", false, ""},
      {"a-empty-name", "only", "a-empty-name", root + "/a-empty-name", false, ""},
      {"Pretty", "d", "b-named", root + "/b-named", false, "MIT"},
      {"c-long", "", "c-long", root + "/c-long", false, ""},
      {"d-link-to-file", "", "d-link-to-file", root + "/d-link-to-file", true, ""},
      {"e-dangling", "", "e-dangling", root + "/e-dangling", true, ""},
  };
  EXPECT_EQ(*skills, want);

  // Get and delete of a dangling link: not found; the listing still shows it.
  EXPECT_TRUE(GetSkill("e-dangling").error().Is(ErrorKind::kNotFound));
  EXPECT_TRUE(DeleteSkill("e-dangling").error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(GetSkill("b-named").value(), want[2]);
  // The target of this link exists, and that is enough for the getter; no SKILL.md is needed.
  EXPECT_TRUE(GetSkill("d-link-to-file").value().IsSymlink);
}

TEST_F(SkillsTest, DeleteRemovesALinkAloneAndAFolderWhole) {
  const std::string root = Home(".claude/skills");
  WriteFile(Root("target/SKILL.md"), "---\nname: t\n---\n");
  Link(Root("target"), root + "/linked");
  WriteFile(root + "/real/SKILL.md", "x");
  WriteFile(Root("outside/keep"), "k");
  // A recursive delete that followed this link would empty the outside folder, which the check on
  // "keep" would catch.
  Link(Root("outside"), root + "/real/inner-link");

  ASSERT_TRUE(DeleteSkill("linked"));
  // The target is still there, so a false answer can only mean that the link itself is gone.
  EXPECT_FALSE(fs::Exists(root + "/linked"));
  EXPECT_TRUE(fs::Exists(Root("target/SKILL.md")));
  ASSERT_TRUE(DeleteSkill("real"));
  EXPECT_FALSE(fs::Exists(root + "/real"));
  EXPECT_TRUE(fs::Exists(Root("outside/keep")));  // links inside are not followed
  // A second delete reports not found rather than passing silently.
  EXPECT_TRUE(DeleteSkill("real").error().Is(ErrorKind::kNotFound));
}

TEST_F(SkillsTest, RefusedNamesTouchNothing) {
  // Something a walk out of the folders would reach.
  WriteFile(Home(".claude/SKILL.md"), "---\nname: outside\n---\n");
  WriteFile(Home(".agents/SKILL.md"), "---\nname: outside\n---\n");
  // The folder "a" has to exist for "a/.." to resolve on disk to the skills folder itself; without
  // it that name would fail for the wrong reason.
  ASSERT_TRUE(fs::MkdirAll(Home(".claude/skills/a")));
  ASSERT_TRUE(fs::MkdirAll(Home(".agents/skills/a")));
  // The explicit length 3 keeps the NUL inside the last name. Built from the bare literal, the
  // string would end at the NUL and become "a", a real folder that the delete would remove.
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/..", "../skills", "/etc", "a/b", std::string("a\0b", 3)}) {
    EXPECT_TRUE(GetSkill(name).error().Is(ErrorKind::kNotFound)) << name;
    EXPECT_TRUE(DeleteSkill(name).error().Is(ErrorKind::kNotFound)) << name;
    EXPECT_TRUE(GetCodexSkill(name).error().Is(ErrorKind::kNotFound)) << name;
    EXPECT_TRUE(DeleteCodexSkill(name).error().Is(ErrorKind::kNotFound)) << name;
  }
  EXPECT_TRUE(fs::Exists(Home(".claude/SKILL.md")));
  EXPECT_TRUE(fs::IsDir(Home(".claude/skills")));
  EXPECT_TRUE(fs::IsDir(Home(".agents/skills")));
}

// Here .system counts as one ordinary folder and its child "sys" is not listed. The skill under
// .codex/skills stays out altogether.
TEST_F(SkillsTest, CodexWindowListingIsTheSharedRootOnly) {
  EXPECT_EQ(ListCodexSkills().value(), std::vector<Skill>{});
  const std::string shared = Home(".agents/skills");
  ASSERT_TRUE(fs::MkdirAll(shared + "/no-md"));
  WriteFile(shared + "/.system/sys/SKILL.md", "---\nname: sys\n---\n");
  WriteFile(Home(".codex/skills/user/SKILL.md"), "---\nname: user\n---\n");
  auto skills = ListCodexSkills();
  ASSERT_TRUE(skills);
  EXPECT_EQ(Paths(*skills), (std::vector<std::string>{shared + "/.system", shared + "/no-md"}));
  EXPECT_EQ((*skills)[0].Directory, ".system");
  EXPECT_EQ(GetCodexSkill("no-md").value().FilePath, shared + "/no-md");
  ASSERT_TRUE(DeleteCodexSkill("no-md"));
  EXPECT_FALSE(fs::Exists(shared + "/no-md"));
}

TEST_F(SkillsTest, AllCodexSkillsPathsAndOrder) {
  EXPECT_EQ(ListAllCodexSkills().value(), std::vector<Skill>{});  // neither root
  const std::string shared = Home(".agents/skills");
  const std::string codexHome = Root("zz-codex-home");  // sorts after the shared root
  env::Set("CODEX_HOME", "  " + codexHome + "  ");      // trimmed
  const std::string user = codexHome + "/skills";
  WriteFile(shared + "/zeta/SKILL.md", "---\nname: Zeta\ndescription: shared one\n---\n");
  ASSERT_TRUE(fs::MkdirAll(shared + "/no-md"));  // left out of this listing
  WriteFile(user + "/alpha/SKILL.md", "---\nname: Alpha\n---\n");
  ASSERT_TRUE(fs::MkdirAll(user + "/bare"));      // no SKILL.md: left out
  // This test creates nothing at the target, so the link is dangling and is listed all the same.
  Link(Root("elsewhere"), user + "/linked");      // a link without one is kept
  ASSERT_TRUE(fs::MkdirAll(user + "/.system/plain"));  // system skills need none
  WriteFile(user + "/.system/fancy/SKILL.md", "---\nname: Fancy\n---\n");
  WriteFile(user + "/file.md", "not a skill");

  auto skills = ListAllCodexSkills();
  ASSERT_TRUE(skills) << skills.error().message();
  // Sorted by full path: the shared root comes first, and within the user root "/.system" precedes
  // "/alpha" because a dot sorts before letters.
  EXPECT_EQ(Paths(*skills), (std::vector<std::string>{shared + "/zeta", user + "/.system/fancy",
                                                      user + "/.system/plain", user + "/alpha", user + "/linked"}));
  EXPECT_EQ((*skills)[0].Name, "Zeta");
  EXPECT_EQ((*skills)[0].Description, "shared one");
  EXPECT_EQ((*skills)[1].Directory, "fancy");
  EXPECT_EQ((*skills)[1].Name, "Fancy");
  EXPECT_TRUE((*skills)[4].IsSymlink);

  // A root that cannot be read fails the listing.
  ASSERT_EQ(::chmod(user.c_str(), 0), 0);
  if (::access(user.c_str(), R_OK) != 0) {  // not when running as root
    // An EXPECT, not an ASSERT, so that a failure here still reaches the chmod below that gives
    // the folder its permissions back.
    EXPECT_FALSE(ListAllCodexSkills());
  }
  ASSERT_EQ(::chmod(user.c_str(), 0755), 0);
}

// With this CODEX_HOME the user root and the shared root are the same folder. "one" must appear
// once, not twice, and .system is opened to list "sys" instead of being treated as a skill.
TEST_F(SkillsTest, AllCodexSkillsOnceWhenTheCodexHomeIsTheAgentsFolder) {
  env::Set("CODEX_HOME", Home(".agents"));
  const std::string shared = Home(".agents/skills");
  WriteFile(shared + "/one/SKILL.md", "---\nname: One\n---\n");
  WriteFile(shared + "/.system/sys/SKILL.md", "---\nname: Sys\n---\n");
  auto skills = ListAllCodexSkills();
  ASSERT_TRUE(skills) << skills.error().message();
  EXPECT_EQ(Paths(*skills), (std::vector<std::string>{shared + "/.system/sys", shared + "/one"}));
}

}  // namespace
}  // namespace veltrix::clientmanager
