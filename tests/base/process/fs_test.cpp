/*
 * Exercises the file and path helpers of veltrix::fs. The FsTest cases work on real files in a
 * folder named after the test under HOME, and check content, mode, error text and that no
 * temporary file is left. Where they change the umask, the file size limit or folder permissions
 * to provoke a failure, they put the old state back before an assertion can leave the test, since
 * the rest of the process would be affected. The PathTest cases compare path strings, from tables
 * here and from the rows Go produced.
 */
#include "base/fs.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "support/unprivileged.h"

namespace veltrix::fs {
namespace {

class FsTest : public testing::Test {
 protected:
  void SetUp() override {
    // HOME has to point to a place meant for tests. The folder is not emptied here, and MkdirAll
    // accepts one that exists, so tests that compare Entries() rely on a fresh HOME.
    dir_ = env::Get("HOME") + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(MkdirAll(dir_));
  }
  // Hidden names are included, so a temporary file starting with a dot would show up too. A folder
  // that cannot be opened gives an empty set.
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    if (DIR* d = ::opendir(dir_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.insert(n);
      }
      ::closedir(d);
    }
    return names;
  }
  static mode_t ModeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(FsTest, WriteFileAtomicExactModeRegardlessOfUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  } cases[] = {
      {077, kPrivateFile}, {022, kPrivateFile}, {077, kRegularFile}, {022, kRegularFile}, {0, kPrivateFile},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A new name for each case, so the mode comes from creating the file and not from one that was
    // there before.
    std::string p = dir_ + "/f" + std::to_string(i++);
    // A plain open with mode 0644 under umask 077 would give 0600; the mode asked for must come
    // out whatever the mask is. The umask belongs to the whole process, so it is restored before
    // the assertion below can return.
    mode_t old = ::umask(c.umask);
    auto r = WriteFileAtomic(p, "secret", c.mode);
    ::umask(old);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(ModeOf(p), c.mode) << std::oct << "umask " << c.umask;
    EXPECT_EQ(*ReadFile(p), "secret");
  }
}

TEST_F(FsTest, WriteFileAtomicReplacesAndLeavesNoTemp) {
  std::string p = dir_ + "/config.json";
  ASSERT_TRUE(WriteFileAtomic(p, "old content", kRegularFile));
  ASSERT_TRUE(WriteFileAtomic(p, "new", kPrivateFile));
  EXPECT_EQ(*ReadFile(p), "new");
  // The mode passed in replaces the old file's mode; it is not carried over.
  EXPECT_EQ(ModeOf(p), kPrivateFile);
  // Empty content is a valid write and leaves an empty file, not the previous text.
  ASSERT_TRUE(WriteFileAtomic(p, "", kPrivateFile));
  EXPECT_EQ(*ReadFile(p), "");
  // A single entry shows that three writes left no temporary file beside the target.
  EXPECT_EQ(Entries(), std::set<std::string>{"config.json"});
}

TEST_F(FsTest, WriteFileAtomicFailureKeepsOldFile) {
  std::string p = dir_ + "/store.json";
  ASSERT_TRUE(WriteFileAtomic(p, "old", kPrivateFile));

  // A write that fails half-way (file size limit).
  struct sigaction ign = {}, old_sa;
  // By default SIGXFSZ would end the test program at the limit. When it is ignored, the write
  // fails with an error that can be checked.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ign, &old_sa);
  struct rlimit old_lim;
  ::getrlimit(RLIMIT_FSIZE, &old_lim);
  // Only the soft limit is lowered; the hard one stays, so the process is allowed to raise it
  // again afterwards.
  struct rlimit lim = old_lim;
  lim.rlim_cur = 1024;
  ::setrlimit(RLIMIT_FSIZE, &lim);
  // 100000 bytes against a limit of 1024: the start can be written before the failure, so there is
  // a partial file to clean up.
  auto r = WriteFileAtomic(p, std::string(100000, 'n'), kPrivateFile);
  ::setrlimit(RLIMIT_FSIZE, &old_lim);
  ::sigaction(SIGXFSZ, &old_sa, nullptr);
  ASSERT_FALSE(r);
  // The message names the path the caller gave, not that of a temporary file.
  EXPECT_EQ(r.error().message(), "write " + p + ": file too large");
  EXPECT_EQ(*ReadFile(p), "old");
  EXPECT_EQ(Entries(), std::set<std::string>{"store.json"});

  // The rename fails: the target is a folder with content.
  std::string d = dir_ + "/taken";
  ASSERT_TRUE(MkdirAll(d + "/inner"));
  auto r2 = WriteFileAtomic(d, "x", kPrivateFile);
  ASSERT_FALSE(r2);
  // The folder in the way keeps its content.
  EXPECT_TRUE(IsDir(d + "/inner"));
  EXPECT_EQ(Entries(), (std::set<std::string>{"store.json", "taken"}));

  // The folder must exist.
  auto r3 = WriteFileAtomic(dir_ + "/missing/f", "x", kPrivateFile);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(), "open " + dir_ + "/missing/f: no such file or directory");
}

TEST_F(FsTest, WriteFileAtomicReadOnlyFolder) {
  VELTRIX_RUN_UNPRIVILEGED_WHEN_ROOT("root ignores folder permissions");
  std::string p = dir_ + "/ro.json";
  ASSERT_TRUE(WriteFileAtomic(p, "old", kPrivateFile));
  // Without write permission on the folder, no file can be created or renamed in it, even though
  // ro.json itself belongs to the user. The mode is set back right after the call so that the
  // folder can be cleaned up.
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  auto r = WriteFileAtomic(p, "new", kPrivateFile);
  ::chmod(dir_.c_str(), 0755);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kPermission));
  EXPECT_EQ(*ReadFile(p), "old");
  EXPECT_EQ(Entries(), std::set<std::string>{"ro.json"});
}

TEST_F(FsTest, ReadFileErrors) {
  auto r = ReadFile(dir_ + "/nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + dir_ + "/nope: no such file or directory");
  EXPECT_TRUE(r.error().Is(ErrorKind::kNotFound));
  // Opening a folder for reading works on Linux and only the read fails, so the message starts
  // with "read" and not "open".
  auto d = ReadFile(dir_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "read " + dir_ + ": is a directory");
}

TEST_F(FsTest, MkdirAllAndPredicates) {
  std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(MkdirAll(deep));
  ASSERT_TRUE(MkdirAll(deep));  // existing is fine
  // Doubled and trailing slashes do not create extra levels.
  ASSERT_TRUE(MkdirAll(dir_ + "/x//y/"));
  EXPECT_TRUE(IsDir(dir_ + "/x/y"));
  EXPECT_TRUE(IsDir(deep));
  EXPECT_EQ(ModeOf(deep), kDirMode);
  std::string f = dir_ + "/a/file";
  ASSERT_TRUE(WriteFileAtomic(f, "x", kRegularFile));
  auto r = MkdirAll(f + "/sub");
  ASSERT_FALSE(r);
  // The message names the component that is in the way, not the full path asked for.
  EXPECT_EQ(r.error().message(), "mkdir " + f + ": not a directory");
  // An existing regular file is refused as the last component too; only an existing folder counts
  // as success.
  EXPECT_FALSE(MkdirAll(f));

  EXPECT_TRUE(Exists(f));
  EXPECT_TRUE(IsRegular(f));
  EXPECT_FALSE(IsDir(f));
  EXPECT_TRUE(Exists(deep));
  EXPECT_FALSE(IsRegular(deep));
  EXPECT_FALSE(Exists(dir_ + "/none"));
  EXPECT_FALSE(IsDir(dir_ + "/none"));
}

TEST(PathTest, SafeJoin) {
  struct Case {
    std::string base;
    std::string rel;
    std::string want;  // "" = refused
  } cases[] = {
      {"/data", "a/b.txt", "/data/a/b.txt"},
      {"/data", "a/../b", "/data/b"},
      {"/data", "./a//b/", "/data/a/b"},
      {"/data", "", "/data"},
      {"/data", ".", "/data"},
      {"/data/", "x", "/data/x"},
      {"rel", "x/y", "rel/x/y"},
      {"/data", "a/../..", ""},
      {"/data", "..", ""},
      {"/data", "../data2/x", ""},
      {"/data", "a/../../etc/passwd", ""},
      {"/data", "/etc/passwd", ""},
      {"/data", "//x", ""},
      {"/data", std::string("a\0b", 3), ""},
      {"/", "../x", ""},
  };
  // The result is judged after cleaning: "a/../b" stays inside the base and passes, "a/../.."
  // climbs out and is refused. "../data2/x" would end up in /data2/x, which a mere comparison with
  // the prefix "/data" would accept.
  for (const auto& c : cases) {
    auto r = SafeJoin(c.base, c.rel);
    if (c.want.empty()) {
      // *r is read only when the assertion fails, which is when r holds a value.
      ASSERT_FALSE(r) << c.base << " + " << c.rel << " gave " << *r;
      EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidInput);
    } else {
      ASSERT_TRUE(r) << c.base << " + " << c.rel << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(PathTest, GoReferenceRows) {
  std::ifstream in(VELTRIX_TESTDATA_DIR "/go-reference.jsonl");
  ASSERT_TRUE(in) << "tests/testdata/go-reference.jsonl is missing";
  // Counts the rows of each kind, so that a reference file without them fails at the end instead
  // of passing with nothing compared.
  int clean = 0, rel = 0;
  for (std::string line; std::getline(in, line);) {
    // parse throws on a line that is not JSON, an empty one included.
    auto row = nlohmann::json::parse(line);
    const std::string group = row["group"];
    if (group == "filepath.Clean" || group == "path.Clean") {
      EXPECT_EQ(Clean(row["input"].get<std::string>()), row["output"].get<std::string>()) << line;
      ++clean;
    } else if (group == "filepath.Rel") {
      // The input is a pair: the base first, then the target.
      auto r = Rel(row["input"][0].get<std::string>(), row["input"][1].get<std::string>());
      ASSERT_TRUE(r) << line;
      EXPECT_EQ(*r, row["output"].get<std::string>()) << line;
      ++rel;
    }
  }
  EXPECT_GT(clean, 0);
  EXPECT_GT(rel, 0);
}

TEST(PathTest, Clean) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"//", "/"},         {"abc", "abc"},
      {"abc/def", "abc/def"}, {"a/b/c", "a/b/c"}, {".", "."},         {"..", ".."},
      {"../..", "../.."}, {"../../abc", "../../abc"}, {"/abc", "/abc"}, {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"}, {"abc/./def", "abc/def"}, {"/./abc/def", "/abc/def"},
      {"abc/..", "."},    {"abc/def/..", "abc"}, {"/abc/def/../..", "/"}, {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"}, {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"}, {"a/../../b", "../b"}, {"...", "..."}, {".a/..b", ".a/..b"},
  };
  // A relative path keeps the ".." steps it cannot cancel, while above the root they vanish. In
  // "abc/def/../../../ghi/jkl/../../../mno" the first two steps use up abc and def and the third
  // stays; ghi and jkl cancel in the same way and one more stays, which gives "../../mno".
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(PathTest, JoinBaseDir) {
  EXPECT_EQ(Join({}), "");
  // Empty elements are skipped, and if nothing remains the result is "" and not ".".
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"a", "b"}), "a/b");
  EXPECT_EQ(Join({"a", ""}), "a");
  EXPECT_EQ(Join({"", "b"}), "b");
  EXPECT_EQ(Join({"/", "a"}), "/a");
  EXPECT_EQ(Join({"/", ""}), "/");
  EXPECT_EQ(Join({"a/", "b"}), "a/b");
  // The joined path is cleaned as a whole, so ".." can remove an earlier element.
  EXPECT_EQ(Join({"a", "../b", "c"}), "b/c");
  EXPECT_EQ(Join({"", "/a"}), "/a");
  // A leading slash in a later element does not start again from the root.
  EXPECT_EQ(Join({"a", "/b"}), "a/b");

  struct Case {
    std::string in, base, dir;
  } cases[] = {
      {"", ".", "."},       {".", ".", "."},         {"/.", ".", "/"},       {"/", "/", "/"},
      {"////", "/", "/"},   {"x/", "x", "x"},        {"abc", "abc", "."},    {"abc/def", "def", "abc"},
      {"a/b/.x", ".x", "a/b"}, {"a/b/c.", "c.", "a/b"}, {"a/b/c.x", "c.x", "a/b"}, {"/abc/def/", "def", "/abc/def"},
      {"/x", "x", "/"},     {"a//b", "b", "a"},
  };
  // A trailing slash is treated differently by the two: for "/abc/def/" Base ignores it and gives
  // "def", while Dir cuts at it and gives "/abc/def".
  for (const auto& c : cases) {
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
  }
}

TEST(PathTest, Rel) {
  struct Case {
    std::string base, targ, want;  // want "err" = error
  } cases[] = {
      {"a/b", "a/b", "."},       {"a/b/.", "a/b", "."},     {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},     {"a/b", "./a/b", "."},     {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"}, {"a/b", "a/b/c/d", "c/d"}, {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"}, {"a/b/c", "a/c/d", "../../c/d"}, {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."}, {"a/b/c/d", "a/b/", "../.."}, {"a/b/c/d/", "a/b", "../.."},
      {"a/b/c/d/", "a/b/", "../.."}, {"../../a/b", "../../a/b/c/d", "c/d"}, {"/a/b", "/a/b", "."},
      {"/a/b/.", "/a/b", "."},   {"/a/b", "/a/b/.", "."},   {"/ab/cd", "/ab/cde", "../cde"},
      {"/ab/cd", "/ab/c", "../c"}, {"/a/b", "/a/b/c/d", "c/d"}, {"/a/b", "/a/b/../c", "../c"},
      {"/a/b/../c", "/a/b", "../b"}, {"/a/b/c", "/a/c/d", "../../c/d"}, {"/a/b", "/c/d", "../../c/d"},
      {"/a/b/c/d", "/a/b", "../.."}, {"/../../a/b", "/../../a/b/c/d", "c/d"}, {".", "a/b", "a/b"},
      {".", "..", ".."},         {"..", ".", "err"},        {"..", "a", "err"},
      {"../..", "..", "err"},    {"a", "/a", "err"},        {"/a", "a", "err"},
  };
  // The shared leading elements are dropped, each one left in the base becomes "..", and the rest
  // of the target follows: from a/b/c to a/c/d is two up, then c/d. Whole elements are compared,
  // so ab/cd and ab/cde share only ab. A base of ".." is an error for "." because the name to come
  // back down is unknown, and so is mixing absolute and relative paths.
  for (const auto& c : cases) {
    auto r = Rel(c.base, c.targ);
    if (c.want == "err") {
      EXPECT_FALSE(r) << c.base << " -> " << c.targ;
      // error() may be read only when r failed; if r wrongly succeeded, the line above has already
      // reported it.
      if (!r) {
        // The message carries both paths as given, not cleaned, with the target first.
        EXPECT_EQ(r.error().message(), "Rel: can't make " + c.targ + " relative to " + c.base);
      }
    } else {
      ASSERT_TRUE(r) << c.base << " -> " << c.targ;
      EXPECT_EQ(*r, c.want) << c.base << " -> " << c.targ;
    }
  }
}

}  // namespace
}  // namespace veltrix::fs
