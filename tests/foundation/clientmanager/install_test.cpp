// Installs of skills, sub-agents and commands from repositories and
// archives, for Claude Code and Codex, against fake GitHub hosts.
#include "foundation/clientmanager/install.h"

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/strings.h"
#include "foundation/clientmanager/agents.h"
#include "foundation/clientmanager/repo_home.h"

namespace veltrix::clientmanager {
namespace {

using testing::ArchiveItem;
using testing::BuildArchive;
using testing::DirItem;
using testing::FileItem;

// Runs the install functions for skills, agents and commands against archives built in memory and
// two fake hosts, one for archives and one for raw files. Skill installs go from the cached or
// downloaded archive to extraction into the client's skill folder; agents and commands are fetched
// as single files and read back through GetAgent and GetCommand. Tests look at the folder tree,
// the error text and the number of requests. The archive cache carries over between steps of a
// test, so a request count depends on the calls before it.
class InstallTest : public testing::RepoHome {
 protected:
  static DiscoverableSkill Skill(std::string dir, std::string path = "") {
    DiscoverableSkill s;
    // Name is built before dir is moved from. It also differs from the directory, so an install
    // that used the name for its folder would be noticed.
    s.Name = "Skill " + dir;
    s.Directory = std::move(dir);
    s.SkillPath = std::move(path);
    s.RepoOwner = "o";
    s.RepoName = "r";
    s.RepoBranch = "main";
    return s;
  }
  // The entries serve different tests: skills/s has an executable and a path that climbs out, flat
  // sits directly under the top folder for installs without a skill path, and README.md belongs to
  // no skill.
  static std::string SkillZip() {
    return BuildArchive({
        DirItem("r-main/"),
        DirItem("r-main/skills/s/"),
        FileItem("r-main/skills/s/SKILL.md", "---\nname: s\n---\n"),
        FileItem("r-main/skills/s/bin/run.sh", "#!/bin/sh\n", 0755),
        FileItem("r-main/skills/s/../../../../../escaped", "no"),
        FileItem("r-main/flat/SKILL.md", "flat"),
        FileItem("r-main/README.md", "readme"),
    });
  }
  static mode_t ModeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::string SkillDir(const std::string& d) const { return Home(".claude/skills/" + d); }
};

TEST_F(InstallTest, ArchiveInstallReplacesTheFolderAndAFailedOneRemovesIt) {
  WriteFile(SkillDir("s") + "/mine.txt", "user file");
  ASSERT_TRUE(InstallSkillFromArchiveData(SkillZip(), Skill("s", "skills/s")));
  // mine.txt is gone: the target folder is replaced, not merged, and only entries below the
  // skill's prefix are extracted.
  EXPECT_EQ(Tree(SkillDir("s")), (std::set<std::string>{"SKILL.md", "bin", "bin/run.sh"}));
  // The archive marks run.sh as 0755, but its mode is not applied, so the installed script has no
  // execute bit.
  EXPECT_EQ(ModeOf(SkillDir("s") + "/bin/run.sh"), 0644u);  // 0666 before the mask
  EXPECT_FALSE(fs::Exists(Root("escaped")));
  EXPECT_FALSE(fs::Exists(Home("escaped")));

  // An empty skill path looks under the directory.
  ASSERT_TRUE(InstallSkillFromArchiveData(SkillZip(), Skill("flat")));
  EXPECT_EQ(fs::ReadFile(SkillDir("flat") + "/SKILL.md").value(), "flat");

  // The folder from the successful install is still there at this point, and the failed install
  // removes it as well. The message shows how the prefix is formed: the top folder, the skill path
  // and a slash.
  auto failed = InstallSkillFromArchiveData(SkillZip(), Skill("s", "skills/missing"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "安装失败: SKILL.md 不存在 (前缀: r-main/skills/missing/)");
  EXPECT_FALSE(fs::Exists(SkillDir("s")));
  EXPECT_EQ(Tree(Root("tmp")), (std::set<std::string>{}));
}

TEST_F(InstallTest, BadDirectoryIsRefusedBeforeAnythingIsRemoved) {
  WriteFile(SkillDir("keep") + "/SKILL.md", "x");
  // An install clears its target first, and "" or "." would make that target the skills folder
  // itself, taking keep with it. The name therefore has to be refused before any removal and, as
  // the empty request log shows, before any download.
  for (const char* dir : {"", ".", "..", "a/b", "../keep"}) {
    SCOPED_TRACE(dir);
    EXPECT_FALSE(InstallSkillFromArchiveData(SkillZip(), Skill(dir, "skills/s")));
    EXPECT_FALSE(InstallCodexSkillFromArchiveData(SkillZip(), Skill(dir, "skills/s")));
    DiscoverableSkill repo_skill = Skill(dir, "skills/s");
    EXPECT_FALSE(InstallSkillFromRepo(repo_skill));
  }
  EXPECT_TRUE(fs::Exists(SkillDir("keep") + "/SKILL.md"));
  EXPECT_EQ(Tree(Home(".claude/skills")), (std::set<std::string>{"keep", "keep/SKILL.md"}));
  EXPECT_TRUE(web_.Requests().empty());
  EXPECT_EQ(Tree(Root("tmp")), (std::set<std::string>{}));
}

TEST_F(InstallTest, RepoInstallDownloadsOnceAndRefetchesABrokenCache) {
  const std::string zip = SkillZip();
  web_.Handle("GET", ArchivePath("o", "r", "main"), fakes::Reply{200, {}, zip});
  DiscoverableSkill s = Skill("s", "skills/s");
  ASSERT_TRUE(InstallSkillFromRepo(s));
  EXPECT_TRUE(fs::Exists(SkillDir("s") + "/SKILL.md"));
  // The cache file is named owner-name-branch and holds the archive byte for byte.
  EXPECT_EQ(fs::ReadFile(Tovik("zip-cache/o-r-main.zip")).value(), zip);
  ASSERT_TRUE(InstallSkillFromRepo(s));
  // Still one request after two installs: the second one read the cache file.
  EXPECT_EQ(web_.Requests().size(), 1u);

  // A cached file that is not a readable archive is downloaded again and overwritten, so the
  // install succeeds at the cost of a second request.
  WriteFile(Tovik("zip-cache/o-r-main.zip"), "broken");
  ASSERT_TRUE(InstallSkillFromRepo(s));
  EXPECT_EQ(web_.Requests().size(), 2u);
  EXPECT_EQ(fs::ReadFile(Tovik("zip-cache/o-r-main.zip")).value(), zip);

  DiscoverableSkill incomplete = s;
  // The branch must be given; this path reports an empty one as incomplete data and does not
  // assume main.
  incomplete.RepoBranch = "";
  auto err = InstallSkillFromRepo(incomplete);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "技能信息不完整: owner=o, name=r, branch=");

  DiscoverableSkill elsewhere = s;
  elsewhere.RepoBranch = "dev";  // the record's branch only: no fallback
  auto missing = InstallSkillFromRepo(elsewhere);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "下载失败: HTTP 404");
  // A failed download leaves no cache file that a later install could pick up.
  EXPECT_FALSE(fs::Exists(Tovik("zip-cache/o-r-dev.zip")));
}

TEST_F(InstallTest, HostileRepositoryValuesCreateNothingOutside) {
  // The host is set to answer with a good archive, so the failures below come from the values
  // themselves and not from a 404.
  web_.HandleFunc("GET", "", [](const fakes::RecordedRequest&) { return fakes::Reply{200, {}, SkillZip()}; });
  const std::set<std::string> before = Tree(Root());
  // Owner, name and branch become part of a cache path and a request path. The cases put ".." or a
  // slash into the branch and the owner, and both clients' installs must refuse each one.
  for (auto [owner, name, branch] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"o", "r", "../../../../../tmp/x"}, {"..", "r", "main"}, {"o/..", "r", "main"}, {"o", "r", "/x"}}) {
    DiscoverableSkill s = Skill("s", "skills/s");
    s.RepoOwner = owner;
    s.RepoName = name;
    s.RepoBranch = branch;
    EXPECT_FALSE(InstallSkillFromRepo(s)) << owner << "|" << name << "|" << branch;
    EXPECT_FALSE(InstallCodexSkillFromRepo(s)) << owner << "|" << name << "|" << branch;
  }
  for (const std::string& p : Tree(Root())) {
    if (before.count(p) == 0) {
      EXPECT_TRUE(strings::HasPrefix(p, "home/.tovik") || strings::HasPrefix(p, "home/.claude") ||
                  strings::HasPrefix(p, "home/.agents"))
          << p;
    }
  }
  EXPECT_TRUE(web_.Requests().empty());
}

TEST_F(InstallTest, AgentAndCommandContentRules) {
  DiscoverableAgent a;
  a.Name = "rev";
  a.Description = "catalogue text is not used";
  // The name comes from the record, not from "other". Description and model come from the text
  // alone, with an empty description and "sonnet" when they are missing, and keys such as color
  // are not carried over.
  ASSERT_TRUE(InstallAgentFromContent("---\nname: other\ncolor: red\n---\n\nYou review.\n", a));
  auto got = GetAgent("rev");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Description, "");
  EXPECT_EQ(got->Model, "sonnet");
  EXPECT_EQ(got->Content, "You review.");
  EXPECT_EQ(fs::ReadFile(got->FilePath)->find("color"), std::string::npos);
  ASSERT_TRUE(InstallAgentFromContent("---\ndescription: D\nmodel: opus\n---\nbody", a));
  EXPECT_EQ(GetAgent("rev")->Model, "opus");
  EXPECT_EQ(GetAgent("rev")->Description, "D");

  DiscoverableCommand c;
  c.Name = "go";
  ASSERT_TRUE(InstallCommandFromContent("---\ndescription: x\n---\nDo it.\n", c));
  EXPECT_EQ(GetCommand("go")->Content, "Do it.");
  // Text without front matter is stored as it is, newline included, while "Do it.\n" behind front
  // matter was trimmed.
  ASSERT_TRUE(InstallCommandFromContent("Plain\n", c));
  EXPECT_EQ(GetCommand("go")->Content, "Plain\n");
  // The command's name becomes its file name, so a name that climbs out of the folder is refused.
  c.Name = "../up";
  EXPECT_FALSE(InstallCommandFromContent("x", c));
}

TEST_F(InstallTest, AgentAndCommandFromTheRawHost) {
  // The raw host serves single files under owner/name/branch/path, so no archive is needed here.
  raw_.Handle("GET", "/o/r/main/agents/a.md", fakes::Reply{200, {}, "---\nmodel: haiku\n---\nA body"});
  raw_.Handle("GET", "/o/r/main/commands/c.md", fakes::Reply{200, {}, "C body"});
  DiscoverableAgent a{"o/r/a", "a", "", "", "agents/a.md", "o", "r", "main", false};
  ASSERT_TRUE(InstallAgentFromRepo(a));
  EXPECT_EQ(GetAgent("a")->Model, "haiku");
  DiscoverableCommand c{"o/r/c", "c", "", "commands/c.md", "o", "r", "main", false};
  ASSERT_TRUE(InstallCommandFromRepo(c));
  EXPECT_EQ(GetCommand("c")->Content, "C body");

  a.FilePath = "agents/none.md";
  auto missing = InstallAgentFromRepo(a);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "下载失败: HTTP 404 (URL: " + raw_.BaseURL() + "/o/r/main/agents/none.md)");
  c.FilePath = "none.md";
  // Unlike the agent error above, the command error leaves out the URL.
  EXPECT_EQ(InstallCommandFromRepo(c).error().message(), "下载失败: HTTP 404");
  // Missing fields are reported before any download, with every value in the message.
  a.RepoBranch = "";
  EXPECT_EQ(InstallAgentFromRepo(a).error().message(),
            "Agent 信息不完整: owner=o, name=r, branch=, path=agents/none.md");
}

TEST_F(InstallTest, CodexSkillInstalls) {
  DiscoverableSkill s = Skill("s", "skills/s");
  s.RepoOwner = "";
  auto noref = InstallCodexSkillFromRepo(s);
  ASSERT_FALSE(noref);
  // The Codex install has its own error for an empty owner and stops before any request.
  EXPECT_EQ(noref.error().message(), "skill repo reference is required");
  EXPECT_TRUE(web_.Requests().empty());

  const std::string zip = SkillZip();
  web_.Handle("GET", ArchivePath("o", "r", "main"), fakes::Reply{200, {}, zip});
  s.RepoOwner = "o";
  ASSERT_TRUE(InstallCodexSkillFromRepo(s));
  // Codex skills go to .agents/skills, not .claude/skills, but both clients share one archive
  // cache.
  EXPECT_TRUE(fs::Exists(Home(".agents/skills/s/SKILL.md")));
  EXPECT_EQ(fs::ReadFile(Tovik("zip-cache/o-r-main.zip")).value(), zip);

  // A failed extraction leaves no temporary archive and no folder.
  auto failed = InstallCodexSkillFromRepo(Skill("s", "skills/absent"));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(fs::Exists(Home(".agents/skills/s")));
  EXPECT_EQ(Tree(Root("tmp")), (std::set<std::string>{}));

  // The cached file is handed out unchecked; the extraction then fails.
  WriteFile(Tovik("zip-cache/o-r-main.zip"), "broken");
  // An empty branch resolves to main here, since the content comes from o-r-main.zip. The disabled
  // flag does not stop the fetch.
  EXPECT_EQ(FetchRepoArchive({"", "o", "r", "", false, {}}).value(), "broken");
  EXPECT_FALSE(InstallCodexSkillFromRepo(Skill("s", "skills/s")));
  // The count stays at one: the Codex install does not fetch a broken cache again, whereas
  // InstallSkillFromRepo does.
  EXPECT_EQ(web_.Requests().size(), 1u);
  EXPECT_EQ(Tree(Root("tmp")), (std::set<std::string>{}));

  auto http_err = FetchRepoArchive({"", "o", "other", "main", false, {}});
  ASSERT_FALSE(http_err);
  EXPECT_EQ(http_err.error().message(), "download archive failed: HTTP 404");
}

TEST_F(InstallTest, ScanAndInstallOfOneRepositoryNeverSeeAPartialArchive) {
  const std::string zip = BuildArchive({
      DirItem("r-main/"),
      FileItem("r-main/skills/s/SKILL.md", "---\nname: s\n---\n"),
      FileItem("r-main/skills/s/big.txt", std::string(256 * 1024, 'x')),
  });
  fakes::Reply slow;
  // Rounding up gives at most eight pieces: 1000 bytes make seven of 126 and one of 118. With a
  // delay between them, the download lasts long enough for the watcher to catch a half-written
  // file.
  const size_t chunk = zip.size() / 8 + 1;
  for (size_t off = 0; off < zip.size(); off += chunk) slow.chunks.push_back(zip.substr(off, chunk));
  slow.chunk_delay = std::chrono::milliseconds(15);
  web_.Handle("GET", ArchivePath("o", "r", "main"), slow);

  const std::string cache = Tovik("zip-cache/o-r-main.zip");
  std::atomic<bool> done{false};
  std::atomic<int> partial{0};
  std::thread watcher([&] {
    while (!done.load()) {
      auto bytes = fs::ReadFile(cache);
      // A missing cache file is fine while the download runs; only a file whose content differs
      // from the full archive counts.
      if (bytes && *bytes != zip) partial.fetch_add(1);
      std::this_thread::yield();
    }
  });
  // Starts as a failure, so a scan that never stored its result can't pass. The thread writes it
  // by reference, and it is read only after the join.
  Result<RepoContents> scanned = Fail("not run");
  std::thread scan([&] { scanned = DiscoverRepoContents({"", "o", "r", "main", true, {}}); });
  Result<void> installed = InstallSkillFromRepo(Skill("s", "skills/s"));
  scan.join();
  // The watcher ends only once this is set. Both threads are joined before the first ASSERT,
  // because a failing ASSERT returns at once, and destroying a thread that is still joinable ends
  // the whole program.
  done.store(true);
  watcher.join();
  ASSERT_TRUE(installed) << installed.error().message();
  ASSERT_TRUE(scanned) << scanned.error().message();
  EXPECT_EQ(scanned->skills.size(), 1u);
  EXPECT_EQ(partial.load(), 0);
  EXPECT_EQ(fs::ReadFile(SkillDir("s") + "/big.txt")->size(), 256u * 1024);
  // Only the finished archive may remain; a leftover partial download beside it would show up
  // here.
  EXPECT_EQ(Tree(Tovik("zip-cache")), (std::set<std::string>{"o-r-main.zip"}));
}

}  // namespace
}  // namespace veltrix::clientmanager
