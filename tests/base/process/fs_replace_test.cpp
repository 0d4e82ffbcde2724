// ReplaceFile (mode kept, links followed and kept) and the per-file PathLock.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace veltrix::fs {
namespace {

// Gives each test a new folder directly under /tmp and removes it with everything in it
// afterwards.
class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/veltrix-replace-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(::system(cmd.c_str()), 0);
  }
  static mode_t ModeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static bool IsLink(const std::string& p) {
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and never report a link.
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  std::string dir_;
};

TEST_F(ReplaceFileTest, NewFileGetsTheGivenModeAndAnExistingOneKeepsItsMode) {
  const std::string path = dir_ + "/config.toml";
  ASSERT_TRUE(ReplaceFile(path, "a = 1\n", kPrivateFile));
  EXPECT_EQ(ModeOf(path), 0600u);
  // 0640 differs from the mode passed to ReplaceFile, so the next call shows that the argument
  // counts only for a new file.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(ReplaceFile(path, "a = 2\n", kPrivateFile));
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_EQ(ReadFile(path).value_or(""), "a = 2\n");
}

TEST_F(ReplaceFileTest, LinksAreFollowedAndKept) {
  ASSERT_TRUE(MkdirAll(dir_ + "/real"));
  const std::string target = dir_ + "/real/file.json";
  ASSERT_TRUE(WriteFileAtomic(target, "old", 0644));
  // A chain: relative link to an absolute link to the file.
  ASSERT_EQ(::symlink(target.c_str(), (dir_ + "/abs").c_str()), 0);
  ASSERT_EQ(::symlink("abs", (dir_ + "/rel").c_str()), 0);

  // rel leads to abs and abs to the file. The content must land in the file, both links must stay
  // links, and the mode stays 0644 although kPrivateFile is passed.
  ASSERT_TRUE(ReplaceFile(dir_ + "/rel", "new", kPrivateFile));
  EXPECT_TRUE(IsLink(dir_ + "/rel"));
  EXPECT_TRUE(IsLink(dir_ + "/abs"));
  EXPECT_EQ(ReadFile(target).value_or(""), "new");
  EXPECT_EQ(ModeOf(target), 0644u);
  EXPECT_EQ(ResolveLinks(dir_ + "/rel").value_or(""), target);

  // A dangling link: the file it names is created.
  ASSERT_EQ(::symlink("real/later.json", (dir_ + "/dangling").c_str()), 0);
  // The link's relative text counts from the folder that holds the link, not from the working
  // directory.
  ASSERT_TRUE(ReplaceFile(dir_ + "/dangling", "x", kPrivateFile));
  EXPECT_TRUE(IsLink(dir_ + "/dangling"));
  EXPECT_EQ(ReadFile(dir_ + "/real/later.json").value_or(""), "x");
  EXPECT_EQ(ModeOf(dir_ + "/real/later.json"), 0600u);
}

TEST_F(ReplaceFileTest, LoopsAndFoldersAreRefused) {
  ASSERT_EQ(::symlink("b", (dir_ + "/a").c_str()), 0);
  ASSERT_EQ(::symlink("a", (dir_ + "/b").c_str()), 0);
  EXPECT_FALSE(ReplaceFile(dir_ + "/a", "x", kPrivateFile));
  ASSERT_TRUE(MkdirAll(dir_ + "/folder"));
  EXPECT_FALSE(ReplaceFile(dir_ + "/folder", "x", kPrivateFile));
  // The refused call must not have put a regular file in place of the link.
  EXPECT_TRUE(IsLink(dir_ + "/a"));
}

TEST_F(ReplaceFileTest, PathLockSerialisesReadChangeWriteOfOneFile) {
  const std::string path = dir_ + "/counter";
  ASSERT_TRUE(WriteFileAtomic(path, "0", 0600));
  ASSERT_EQ(::symlink("counter", (dir_ + "/alias").c_str()), 0);
  // A link and the file, and a path with a detour, share one lock.
  EXPECT_EQ(PathLock::KeyFor(dir_ + "/alias"), PathLock::KeyFor(path));
  // The folder x does not exist, yet "x/.." still cancels out in the key.
  EXPECT_EQ(PathLock::KeyFor(dir_ + "/./x/../counter"), PathLock::KeyFor(path));
  EXPECT_NE(PathLock::KeyFor(dir_ + "/other"), PathLock::KeyFor(path));

  // Four threads of 50 rounds must end at 200. If two threads read the same number, one increment
  // is lost and the total is lower.
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Even threads use the real path and odd ones the link, so the count is right only if both
      // names lead to the same lock.
      const std::string name = t % 2 == 0 ? path : dir_ + "/alias";
      for (int i = 0; i < kRounds; ++i) {
        // Held to the end of the round, so it covers the read as well as the write that depends on
        // it.
        PathLock lock(name);
        int n = std::stoi(ReadFile(path).value_or("0"));
        if (!ReplaceFile(name, std::to_string(n + 1), kPrivateFile)) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ReadFile(path).value_or(""), std::to_string(kThreads * kRounds));
}

}  // namespace
}  // namespace veltrix::fs
