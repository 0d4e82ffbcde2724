/*
 * Exercises directory listing and ranked path search against real folder trees built below a
 * temporary HOME. A table test pins the number a path scores for a query, where lower is better;
 * the fixture tests then call ListDirectoryEntries, whose last argument switches from a one-level
 * listing to a recursive search. Relative folder names resolve against HOME, so a test first
 * builds its tree under home/ and then asks for it by short name. Order, display path and folder
 * flag are compared in one step through displayPaths, and failures by their error text.
 */
#include "remote/runtime/dir_entries.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "remote/runtime_core_b/test_tree.h"

namespace veltrix::remote {
namespace {

using testing::TempTree;

// Marks folders with a trailing slash, so one vector comparison checks order, path and IsDir
// together.
std::vector<std::string> displayPaths(const std::vector<protocol::DirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.DisplayPath + (e.IsDir ? "/" : ""));
  return out;
}

// The expected numbers fit a base per tier plus a small distance. For the query main, main.c gives
// 12, which is 10 plus the 2 bytes left over, and domain.txt gives 32, which is 30 plus the match
// offset 2. xaybz gives 125 for ab, which is 120 plus its 5 bytes. A folder scores one lower than
// a file with the same path.
TEST(ScoreDirEntryMatch, Tiers) {
  struct Case {
    const char* path;
    const char* query;
    bool isDir;
    // nullopt means no match, which differs from 0, the score of a file whose last component
    // equals the query.
    std::optional<int> score;
  };
  // Some UTF-8 literals are split in two because a hex escape swallows every hex digit after it:
  // in one piece, the b of bz or the c of cole would become part of the escape.
  const Case cases[] = {
      {"main", "main", true, -1},             // tier 1, folder
      {"main", "main", false, 0},             // tier 1
      {"x/main", "main", false, 0},           // tier 1 on the last component
      {"main.c", "main", false, 12},          // tier 2
      {"main.c", "main", true, 11},
      {"domain.txt", "main", false, 32},      // tier 3
      {"a/b", "a/b", false, 40},              // tier 4
      {"a/bc", "a/b", false, 51},             // tier 5
      {"x/a/bc", "a/b", false, 72},           // tier 6
      {"xaybz", "ab", false, 125},            // tier 7
      {"xaybz", "ab", true, 124},
      {"a\xC3\xA9" "bz", "\xC3\xA9z", false, 125},  // tier 7 on code points, length in bytes
      {"  Main.C  ", "main", false, 12},      // trimmed and lower-cased
      {"DOMAIN.txt", "main", false, 32},
      {"\xC3\x89" "cole", "\xC3\xA9" "cole", false, 0},  // Unicode lower-casing
      {"xbya", "ab", false, std::nullopt},    // wrong order
      {"readme", "main", false, std::nullopt},
      {"", "main", false, std::nullopt},
      {"   ", "main", true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scoreDirEntryMatch(c.path, c.query, c.isDir), c.score) << c.path << " / " << c.query;
  }
}

// GoogleTest builds a new fixture object per test, so TempTree's destructor restores HOME and
// deletes the tree after each one.
class DirEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tree.mkdir("home");
    tree.setHome(home);
  }
  TempTree tree;
  std::string home;
};

TEST_F(DirEntries, ListingFiltersAndSortsFoldersFirst) {
  tree.mkdir("home/work/mysrc");
  tree.write("home/work/src.txt");
  tree.write("home/work/.src");
  tree.mkdir("home/work/.srcdir");
  tree.write("home/work/other.md");
  tree.mkdir("home/work/Zeta");
  tree.mkdir("home/work/alpha");

  // Folder and query are both trimmed, and the upper-case query still matches. The names .src and
  // .srcdir contain src too, so their absence shows that hidden entries are dropped.
  auto filtered = ListDirectoryEntries("  work  ", "  SRC ", 0, false);
  ASSERT_TRUE(filtered) << filtered.error().message();
  EXPECT_EQ(filtered->dir, home + "/work");
  ASSERT_EQ(displayPaths(filtered->entries), (std::vector<std::string>{"mysrc/", "src.txt"}));
  EXPECT_EQ(filtered->entries[0].Name, "mysrc");
  EXPECT_EQ(filtered->entries[0].Path, home + "/work/mysrc");

  // Zeta after mysrc shows that the sort ignores case; plain byte order would put the capital Z
  // first.
  auto all = ListDirectoryEntries(home + "/work", "", 0, false);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(displayPaths(all->entries),
            (std::vector<std::string>{"alpha/", "mysrc/", "Zeta/", "other.md", "src.txt"}));

  // The limit cuts after sorting, so the first two folders in order survive.
  auto limited = ListDirectoryEntries("work", "", 2, false);
  ASSERT_TRUE(limited);
  EXPECT_EQ(displayPaths(limited->entries), (std::vector<std::string>{"alpha/", "mysrc/"}));

  // A recursive request with an empty query is the plain listing.
  auto recursiveEmpty = ListDirectoryEntries("work", "", 0, true);
  ASSERT_TRUE(recursiveEmpty);
  EXPECT_EQ(recursiveEmpty->entries, all->entries);
}

TEST_F(DirEntries, EmptyFolderIsTheHome) {
  tree.mkdir("home/projects");
  auto got = ListDirectoryEntries("", "", 0, false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->dir, home);
  EXPECT_EQ(displayPaths(got->entries), (std::vector<std::string>{"projects/"}));
}

// A limit of 0 selects a default: 200 for a plain listing and 20 for a recursive request, even one
// with an empty query. A negative limit does the same in a search. The defaults are not ceilings,
// since asking for 500 returns all 210 files.
TEST_F(DirEntries, DefaultLimits) {
  for (int i = 0; i < 210; ++i) tree.write("home/many/file" + std::to_string(1000 + i) + ".txt");
  auto listing = ListDirectoryEntries("many", "", 0, false);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->entries.size(), 200u);
  auto shortListing = ListDirectoryEntries("many", "", 0, true);
  ASSERT_TRUE(shortListing);
  EXPECT_EQ(shortListing->entries.size(), 20u);
  auto search = ListDirectoryEntries("many", "file", -5, true);
  ASSERT_TRUE(search);
  EXPECT_EQ(search->entries.size(), 20u);
  auto wide = ListDirectoryEntries("many", "file", 500, true);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->entries.size(), 210u);
}

TEST_F(DirEntries, SearchRanksMatches) {
  tree.mkdir("home/w/main");
  tree.write("home/w/x/main");
  tree.write("home/w/main.c");
  tree.write("home/w/domain.txt");
  tree.write("home/w/xaybz");
  tree.write("home/w/unrelated");
  tree.write("home/w/.git/main");          // below a hidden folder
  tree.write("home/w/x/.main");            // hidden file
  tree.mkdir("home/real_dir");
  // This file lies outside w and could show up only if the search went through the link.
  tree.write("home/real_dir/main.h");
  tree.symlink(home + "/real_dir", "home/w/linked");  // not followed, not a folder

  // The order follows the scores: main/ has -1, x/main 0, main.c 12 and domain.txt 32.
  auto got = ListDirectoryEntries("w", "Main", 0, true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(displayPaths(got->entries),
            (std::vector<std::string>{"main/", "x/main", "main.c", "domain.txt"}));
  EXPECT_EQ(got->entries[1].Name, "main");
  EXPECT_EQ(got->entries[1].Path, home + "/w/x/main");

  auto fuzzy = ListDirectoryEntries("w", "ab", 0, true);
  ASSERT_TRUE(fuzzy);
  EXPECT_EQ(displayPaths(fuzzy->entries), (std::vector<std::string>{"xaybz"}));

  // The link is an entry of its own, never a folder and never entered.
  auto linked = ListDirectoryEntries("w", "linked", 0, true);
  ASSERT_TRUE(linked);
  ASSERT_EQ(displayPaths(linked->entries), (std::vector<std::string>{"linked"}));
  EXPECT_FALSE(linked->entries[0].IsDir);
  // The plain listing has to classify the link the same way; a kind check that followed links
  // would report the folder behind it.
  auto listing = ListDirectoryEntries("w", "linked", 0, false);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->entries.size(), 1u);
  EXPECT_FALSE(listing->entries[0].IsDir);
}

TEST_F(DirEntries, TiesBreakOnFolderThenShorterPath) {
  // "ab" in "x/ab" (file) and "ab" folders at two depths: all tier 1.
  tree.mkdir("home/t/ab");
  tree.mkdir("home/t/zz/ab");
  tree.write("home/t/y/ab");
  tree.write("home/t/b/ab");
  // Folders win first, so zz/ab/ beats the shorter b/ab. Among folders the shorter path leads, and
  // b/ab and y/ab, equal in length, fall back to path order although y/ab was created first.
  auto got = ListDirectoryEntries("t", "ab", 0, true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(displayPaths(got->entries), (std::vector<std::string>{"ab/", "zz/ab/", "b/ab", "y/ab"}));
}

TEST_F(DirEntries, Failures) {
  tree.write("home/file.txt");
  tree.mkdir("outside");
  tree.symlink(tree.at("outside"), "home/out");

  auto notDir = ListDirectoryEntries("file.txt", "", 0, false);
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message(), "path is not a directory: " + home + "/file.txt");

  const std::string denied = "access denied: path must stay within your home directory (" + home + ")";
  // A link, an absolute path and a parent step each lead out of the home, and all three must give
  // the same text.
  for (const std::string& p : {std::string("out"), tree.at("outside"), std::string("..")}) {
    auto got = ListDirectoryEntries(p, "", 0, true);
    ASSERT_FALSE(got) << p;
    EXPECT_EQ(got.error().message(), denied) << p;
  }

  auto missing = ListDirectoryEntries("nope", "x", 0, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + home + "/nope: no such file or directory");
}

// The search's error text, run as an unprivileged user when the tests run
// as root (permissions do not stop root).
std::string searchErrorAs(const std::string& folder, const std::string& query) {
  auto run = [&] {
    auto got = ListDirectoryEntries(folder, query, 0, true);
    return got ? std::string("no error") : got.error().message();
  };
  if (::geteuid() != 0) return run();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  // Only the child gives up root, because the parent could not get it back. The child leaves
  // through _exit, so TempTree's destructor does not run there and delete the tree under the
  // parent.
  if (pid == 0) {
    ::close(fds[0]);
    // The group changes first: after setuid the process no longer has the right to change it.
    std::string text = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? run() : "setuid failed";
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  // End of file arrives only because the parent closed its own write end first. Reading before
  // waitpid keeps a long text from blocking the child on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

TEST_F(DirEntries, UnreadableFolderFailsTheWholeSearch) {
  // mkdtemp creates the root with mode 0700, which would stop the unprivileged child before it
  // reached home/s.
  ASSERT_EQ(::chmod(tree.root().c_str(), 0755), 0);
  // Matches exist in folders on both sides of the locked one, so the expected error shows that
  // partial results are not returned.
  tree.write("home/s/a/match.txt");
  tree.write("home/s/c/match.md");
  const std::string locked = tree.mkdir("home/s/b/locked");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  EXPECT_EQ(searchErrorAs("s", "match"), "open " + locked + ": permission denied");
  // A hidden unreadable folder is never entered.
  ASSERT_EQ(::rename(locked.c_str(), tree.at("home/s/b/.locked").c_str()), 0);
  EXPECT_EQ(searchErrorAs("s", "match"), "no error");
}

}  // namespace
}  // namespace veltrix::remote
