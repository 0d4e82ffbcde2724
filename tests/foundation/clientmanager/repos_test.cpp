// The repository lists, reference forms, cache paths and the archive
// download with its cache, against fake GitHub hosts.
#include "foundation/clientmanager/repos.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/strings.h"
#include "foundation/clientmanager/repo_home.h"

namespace veltrix::clientmanager {
namespace {

using testing::ArchiveItem;
using testing::BuildArchive;
using testing::FileItem;

// Checks how repository lists are merged, parsed and saved, and how branch archives are
// downloaded, cached and unpacked. List tests write or read repos.json below the temporary HOME
// and compare what the getters return. Download tests register archives on the fake web host, then
// look at three traces: the requests made, the zip cache under .tovik, and the extraction folders
// in TMPDIR. Extracted folders belong to the caller, so a test removes each one before it checks
// that TMPDIR is empty.
class ReposTest : public testing::RepoHome {};

// Folds owner, name, branch and the enabled flag into one string, such as "x/y@main!off", so order
// and content compare in one step. Source and Types are left out and need their own checks.
std::vector<std::string> Slugs(const std::vector<ExtensionRepo>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.Owner + "/" + r.Name + "@" + r.Branch + (r.Enabled ? "" : "!off"));
  return out;
}

TEST_F(ReposTest, ListMergeRules) {
  const std::vector<std::string> defaults = {"anthropics/skills@main", "ComposioHQ/awesome-claude-skills@main",
                                             "obra/superpowers@main", "VoltAgent/awesome-claude-code-subagents@main",
                                             "wshobson/agents@main"};
  // First run: the older list (ComposioHQ on master) and rows 4 and 5; nothing written.
  EXPECT_EQ(Slugs(GetExtensionRepos()),
            (std::vector<std::string>{"anthropics/skills@main", "ComposioHQ/awesome-claude-skills@master",
                                      "obra/superpowers@main", "VoltAgent/awesome-claude-code-subagents@main",
                                      "wshobson/agents@main"}));
  EXPECT_FALSE(fs::Exists(reposConfigPath()));

  // In the last case an empty branch becomes "main", and A/B is dropped as a duplicate of a/b, the
  // first record winning. The example.com record goes because its source is invalid, even though
  // its owner and name are usable. The record without an owner goes too, while " x/y " in the
  // owner field is trimmed and split.
  struct Case {
    const char* name;
    const char* file;
    std::vector<std::string> want;
  } cases[] = {
      {"empty array", "[]", defaults},
      {"null", "null", defaults},
      {"not json", "{oops", defaults},
      {"not records", "[1, 2]", defaults},
      {"invalid and case duplicates dropped",
       R"([{"owner":"a","name":"b","branch":"","enabled":true},
           {"source":"https://example.com/x/y","owner":"c","name":"d","enabled":true},
           {"owner":"A","name":"B","branch":"dev","enabled":false},
           {"owner":"","name":"z","enabled":true},
           {"owner":" x/y ","enabled":false}])",
       {"a/b@main", "x/y@main!off"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(reposConfigPath(), c.file);
    EXPECT_EQ(Slugs(GetExtensionRepos()), c.want);
  }
  // The owner-as-source record keeps its reference as source.
  WriteFile(reposConfigPath(), R"([{"owner":"x/y","enabled":true}])");
  auto list = GetExtensionRepos();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Source, "x/y");
}

TEST_F(ReposTest, SourceForms) {
  struct Case {
    std::string in;
    std::string owner, name, error;
  } cases[] = {
      {"owner/repo", "owner", "repo", ""},
      {"  o.1/r_2-x  ", "o.1", "r_2-x", ""},
      {web_.BaseURL().replace(0, 4, "https") + "/o/r.git", "", "", ""},  // filled below
      {"", "", "", "repo source required"},
      {"a/b/c", "", "", ""},
      {"git@github.com:o/r.git", "o", "r", ""},
      {"git@github.com:o/r/x", "", "", ""},
      {"https://gitlab.com/o/r", "", "", "unsupported extension repo URL: only GitHub repository URLs are supported"},
      {"ftp://x", "", "", ""},
  };
  const std::string host = CurrentGitHubHosts().web_host;
  const std::string bad = "invalid extension repo source format. Try: owner/repo or https://" + host + "/owner/repo";
  // The fake host's port is known only at run time, and the error text contains the host, so these
  // rows are filled in by index. A row inserted above them shifts the indexes, and a row left with
  // an empty error counts as an expected success.
  cases[2] = {"https://" + host + "/o/r.git", "o", "r", ""};
  cases[4].error = bad;
  cases[6].error = bad;
  cases[8].error = bad;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = resolveExtensionRepoSource(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->first, c.owner);
      EXPECT_EQ(got->second, c.name);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // Plain http, a trailing slash and a deeper path such as /tree/dev/skills are all accepted; only
  // the first two path parts matter.
  for (const std::string& url : {"http://" + host + "/o/r/", "https://" + host + "/o/r/tree/dev/skills"}) {
    auto got = resolveExtensionRepoSource(url);
    ASSERT_TRUE(got) << url;
    EXPECT_EQ(got->first + "/" + got->second, "o/r");
  }
  // Normalisation: a source wins over owner and name; nothing usable is an error.
  auto n = NormalizeExtensionRepo({" o/r ", "ignored", "ignored", " ", false, {"skills"}});
  ASSERT_TRUE(n);
  // The source is trimmed and replaces both "ignored" values, the blank branch becomes "main", and
  // the disabled flag and types pass through unchanged.
  EXPECT_EQ(*n, (ExtensionRepo{"o/r", "o", "r", "main", false, {"skills"}}));
  auto e = NormalizeExtensionRepo({"", "o", "", "", true, {}});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "repo source required, use owner/repo or GitHub URL");
}

TEST_F(ReposTest, AddRemoveAndTheFileForm) {
  // The record is passed in as disabled but is expected back enabled: adding a repository turns it
  // on.
  ASSERT_TRUE(AddExtensionRepo({"", "me", "tools", "", false, {"skills", "agents"}}));
  auto list = GetExtensionRepos();
  ASSERT_EQ(list.size(), 6u);  // the merged first-run list was written whole
  EXPECT_EQ(list.back(), (ExtensionRepo{"", "me", "tools", "main", true, {"skills", "agents"}}));
  EXPECT_TRUE(fs::Exists(reposConfigPath()));

  // The duplicate check ignores case and also sees a repository given only as a source, while the
  // removal below matches case exactly.
  auto dup = AddExtensionRepo({"ME/TOOLS", "", "", "", true, {}});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "仓库已存在: ME/TOOLS");

  ASSERT_TRUE(RemoveExtensionRepo("Me", "tools"));  // case differs: nothing removed
  EXPECT_EQ(GetExtensionRepos().size(), 6u);
  // The copy in list still names all six records, so this empties the file.
  for (const auto& r : list) ASSERT_TRUE(RemoveExtensionRepo(r.Owner, r.Name));
  EXPECT_EQ(fs::ReadFile(reposConfigPath()).value(), "[]");
  // An empty array in the file reads as the defaults, so removing the last repository brings five
  // back.
  EXPECT_EQ(GetExtensionRepos().size(), 5u);  // the defaults again

  // The second record repeats o/r in another case, so its branch "x" is lost, and the third has
  // nothing usable. Only the first is written.
  ASSERT_TRUE(SaveExtensionRepos({{"", "o", "r", "dev", true, {}}, {"", "O", "R", "x", true, {}}, {"", "", "", "", true, {}}}));
  // The text is compared byte for byte: an empty source is left out, while empty types are written
  // as null.
  EXPECT_EQ(fs::ReadFile(reposConfigPath()).value(),
            "[\n  {\n    \"owner\": \"o\",\n    \"name\": \"r\",\n    \"branch\": \"dev\",\n    \"enabled\": true,\n"
            "    \"types\": null\n  }\n]");
  struct stat st {};
  ASSERT_EQ(::stat(reposConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ReposTest, OlderList) {
  EXPECT_EQ(GetSkillRepos().size(), 3u);
  EXPECT_EQ(GetSkillRepos()[1].Branch, "master");
  // The older list keeps the spaces in " sp ", fills in "main" and stores the entry as enabled
  // despite the false. The newer list trims the owner, so the last check in this test expects
  // "sp".
  ASSERT_TRUE(AddSkillRepo(" sp ", "x", "", false));
  auto list = GetSkillRepos();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list.back(), (SkillRepo{" sp ", "x", "main", true}));
  // Another branch does not make another repository: owner and name alone decide the duplicate.
  auto dup = AddSkillRepo(" sp ", "x", "dev", true);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "仓库已存在:  sp /x");
  // Until repos.json exists the older list feeds the newer one.
  EXPECT_EQ(GetExtensionRepos()[3].Owner, "sp");
}

TEST_F(ReposTest, CachePathsAreConfined) {
  // A slash is allowed in a branch and becomes a subfolder, so "feature/x" is stored as
  // o-r-feature/x.zip.
  auto ok = getZipCachePath("o", "r", "feature/x");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Tovik("zip-cache/o-r-feature/x.zip"));
  // Owner and name may not contain a slash, be empty, or be a dot name. A branch may contain
  // slashes, but no absolute path, empty part or dot part. The explicit length 3 keeps the zero
  // byte in the string; without it the branch would be plain "a".
  struct Case {
    std::string owner, name, branch;
  } bad[] = {
      {"..", "", "main"},     {"o", "a/b", "main"},       {"o/../..", "r", "main"}, {"o", "r", "../../../x"},
      {"o", "r", "/etc/x"},   {"o", "r", "a//b"},         {"o", "r", "a/./b"},      {"o", "r", ""},
      {"o", "r", "a/"},       {"o", "r", std::string("a\0b", 3)}, {"", "r", "main"},
      {".", "r", "main"},     {"o", "..", "main"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.owner + "|" + c.name + "|" + c.branch);
    EXPECT_FALSE(getZipCachePath(c.owner, c.name, c.branch));
  }
}

TEST_F(ReposTest, DownloadTriesBranchesAndUsesTheCacheAfterwards) {
  // Only "master" is served, so the download has to get past the failed tries for "main".
  ServeArchive("o", "r", "master", {{"skills/a/SKILL.md", "---\nname: a\n---\n"}});
  auto dir = downloadRepoZipWithCache(true, {"", "o", "r", "main", true, {}});
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_TRUE(fs::Exists(*dir + "/r-master/skills/a/SKILL.md"));
  EXPECT_TRUE(strings::HasPrefix(fs::Base(*dir), "repo-extracted-"));
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The requested branch is tried first, then "main", then "master". Asking for "main" therefore
  // requests it twice, as repeats are not removed.
  EXPECT_EQ(WebPaths(), (std::vector<std::string>{ArchivePath("o", "r", "main"), ArchivePath("o", "r", "main"),
                                                  ArchivePath("o", "r", "master")}));
  // The cache file is named after the branch that was found, not the one asked for.
  EXPECT_TRUE(fs::Exists(Tovik("zip-cache/o-r-master.zip")));
  EXPECT_EQ(Tree(Tovik("zip-cache")), (std::set<std::string>{"o-r-master.zip"}));  // no temporary left
  ASSERT_TRUE(removeAll(*dir));

  // The second time "main" is still asked for, "master" comes from the cache.
  web_.ClearRequests();
  // Asking for "master" directly makes the first try hit the cache, so no request is sent.
  auto again = downloadRepoZipWithCache(true, {"", "o", "r", "master", true, {}});
  ASSERT_TRUE(again);
  EXPECT_TRUE(web_.Requests().empty());
  ASSERT_TRUE(removeAll(*again));

  // A corrupt cached archive is deleted and fetched again.
  WriteFile(Tovik("zip-cache/o-r-master.zip"), "garbage");
  auto fresh = downloadRepoZipWithCache(true, {"", "o", "r", "master", true, {}});
  ASSERT_TRUE(fresh) << fresh.error().message();
  // No request was recorded since the last clear, so this single one is the refetch after the
  // corrupt file was rejected.
  EXPECT_EQ(WebPaths(), (std::vector<std::string>{ArchivePath("o", "r", "master")}));
  EXPECT_TRUE(fs::Exists(*fresh + "/r-master/skills/a/SKILL.md"));
  ASSERT_TRUE(removeAll(*fresh));

  // Nothing anywhere: the last error, and no cache file or folder left.
  web_.ClearRequests();
  auto none = downloadRepoZipWithCache(true, {"", "o", "gone", "dev", true, {}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "下载失败: HTTP 404");
  // The three requests are "dev", "main" and "master".
  EXPECT_EQ(web_.Requests().size(), 3u);
  EXPECT_EQ(Tree(Root("tmp")), (std::set<std::string>{}));
}

TEST_F(ReposTest, HostileReferencesTouchNothingOutside) {
  std::string zip = BuildArchive({FileItem("r-main/x", "x")});
  web_.HandleFunc("GET", "", [&](const fakes::RecordedRequest&) { return fakes::Reply{200, {}, zip}; });
  // The snapshot lets the check below look only at names that appeared during the calls; those may
  // lie under home/.tovik and nowhere else.
  const std::set<std::string> before = Tree(Root());
  for (const ExtensionRepo& r : std::vector<ExtensionRepo>{{"", "o", "r", "../../../../escape", true, {}},
                                                           {"", "o", "r", "/abs", true, {}},
                                                           {"", "..", "..", "main", true, {}}}) {
    auto got = downloadRepoZipWithCache(true, r);
    EXPECT_FALSE(got) << r.Branch;
  }
  std::set<std::string> after = Tree(Root());
  for (const std::string& p : after) {
    if (before.count(p) == 0) {
      EXPECT_TRUE(strings::HasPrefix(p, "home/.tovik")) << p;
    }
  }
  // The references are refused before any request goes out, so the archive prepared above plays no
  // part in the failures.
  EXPECT_TRUE(web_.Requests().empty());
}

}  // namespace
}  // namespace veltrix::clientmanager
