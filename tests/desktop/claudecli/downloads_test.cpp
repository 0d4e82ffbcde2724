// Putting a downloaded `claude` in place: the choice of the newest
// candidate, waiting for a stable file, replacing through one rename and
// the retry rules, with shortened limits.
#include "desktop/claudecli/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/cli_home.h"

namespace veltrix::claudecli {
namespace {

using namespace std::chrono_literals;
using testcli::ReadText;
using testcli::WriteText;
namespace stdfs = std::filesystem;

DownloadsOptions Short() {
  DownloadsOptions o;
  o.WaitLimit = 400ms;
  o.ReplaceLimit = 200ms;
  o.RemoveLimit = 200ms;
  o.Pause = 20ms;
  return o;
}

void SetMtime(const std::string& path, time_t secs) {
  struct timeval tv[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

class DownloadsTest : public testcli::CliHome {
 protected:
  std::string Dl(const std::string& name) const { return Home(".claude/downloads/" + name); }
  std::string Target() const { return Home(".local/bin/claude"); }
  std::vector<std::string> BinEntries() const {
    std::vector<std::string> out;
    if (!stdfs::exists(Home(".local/bin"))) return out;
    for (const auto& e : stdfs::directory_iterator(Home(".local/bin"))) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(DownloadsTest, CopiesTheNewestCandidateOnly) {
  struct File {
    const char* name;
    time_t mtime;
    bool dir;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::string want;  // content installed, or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"newer wins", {{"claude-2.0.1-linux-x64", 1000, false}, {"claude-2.0.2-linux-x64", 2000, false}},
       "claude-2.0.2-linux-x64", true},
      {"same time: first in name order", {{"claude-b", 1000, false}, {"claude-a", 1000, false}}, "claude-a", true},
      {"plain name", {{"claude", 1000, false}}, "claude", true},
      {"not candidates", {{"claude.bak", 5000, false}, {"claudex", 5000, false}, {"claude-tmp", 5000, true}},
       "downloads 目录中未找到 claude 二进制文件", false},
      {"newest candidate beside non-candidates",
       {{"claude.bak", 5000, false}, {"claude-tmp", 5000, true}, {"claude-1.0.0-linux-x64", 10, false}},
       "claude-1.0.0-linux-x64", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(Home(".claude"));
    stdfs::remove_all(Home(".local"));
    stdfs::create_directories(Home(".claude/downloads"));
    for (const auto& f : c.files) {
      if (f.dir) {
        stdfs::create_directories(Dl(f.name));
      } else {
        WriteText(Dl(f.name), f.name, 0644);
      }
      SetMtime(Dl(f.name), f.mtime);
    }
    auto r = InstallFromDownloads(Short());
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(ReadText(Target()), c.want);
    EXPECT_EQ(testcli::ModeOf(Target()), 0755u);
    // The copied download is removed; no temporary file remains.
    EXPECT_FALSE(stdfs::exists(Dl(c.want)));
    EXPECT_EQ(BinEntries(), std::vector<std::string>{"claude"});
  }
}

TEST_F(DownloadsTest, MissingFolderFails) {
  auto r = InstallFromDownloads(Short());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("读取 downloads 目录失败: ", 0), 0u) << r.error().message();
}

TEST_F(DownloadsTest, WaitingForAStableFile) {
  const std::string p = Dl("claude-1");
  // Empty: never ready.
  WriteText(p, "", 0644);
  auto empty = WaitForReadableStableFile(p, 150ms, 20ms);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "等待文件就绪超时: " + p);
  // Missing: the lookup error is carried.
  stdfs::remove(p);
  auto missing = WaitForReadableStableFile(p, 150ms, 20ms);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "等待文件就绪超时: stat " + p + ": no such file or directory");
  // Growing: ready only once two looks see the same size.
  WriteText(p, "a", 0644);
  std::atomic<bool> stop{false};
  std::atomic<int> grown{0};
  std::thread writer([&] {
    for (int i = 0; i < 5 && !stop; ++i) {
      std::this_thread::sleep_for(30ms);
      int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
      if (fd >= 0) {
        (void)!::write(fd, "b", 1);
        ::close(fd);
        ++grown;
      }
    }
  });
  auto ready = WaitForReadableStableFile(p, 5s, 50ms);
  stop = true;
  writer.join();
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_GE(grown.load(), 1);
}

TEST_F(DownloadsTest, ReplacingKeepsARunningProgramAndLeavesNoTemporaryFile) {
  stdfs::create_directories(Home(".local/bin"));
  WriteText(Target(), "#!/bin/sh\nsleep 30\n", 0755);
  // Hold the old file open as a running program would.
  int held = ::open(Target().c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  WriteText(root_ + "/new", "new program", 0600);
  auto r = CopyFileWithTempReplace(root_ + "/new", Target(), 0755, Short());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadText(Target()), "new program");
  EXPECT_EQ(BinEntries(), std::vector<std::string>{"claude"});
  // The old file lives on for whoever holds it.
  char buf[16] = {};
  ASSERT_GT(::pread(held, buf, sizeof buf - 1, 0), 0);
  EXPECT_EQ(std::string(buf, 9), "#!/bin/sh");
  ::close(held);
}

TEST_F(DownloadsTest, FailuresAndRetryRules) {
  // Which errno values count as a passing lock.
  for (int e : {EACCES, EPERM, EBUSY, ETXTBSY}) EXPECT_TRUE(IsRetryableFileAccessError(e)) << e;
  for (int e : {0, ENOENT, EISDIR, ENOSPC, EXDEV}) EXPECT_FALSE(IsRetryableFileAccessError(e)) << e;

  // A missing source fails at once, and no temporary file is made.
  stdfs::create_directories(Home(".local/bin"));
  auto no_source = CopyFileWithTempReplace(root_ + "/absent", Target(), 0755, Short());
  ASSERT_FALSE(no_source);
  EXPECT_EQ(no_source.error().message(), "打开源文件失败: open " + root_ + "/absent: no such file or directory");
  EXPECT_TRUE(BinEntries().empty());

  // A target that is a non-empty folder cannot be replaced: not a passing
  // lock, so no retries, and the temporary file goes. The pause is long:
  // one retry would cost a minute, so a quick answer shows there was none
  // however slow the disk is.
  stdfs::create_directories(Target() + "/inside");
  WriteText(root_ + "/new", "x", 0644);
  DownloadsOptions long_pause = Short();
  long_pause.ReplaceLimit = 120s;
  long_pause.Pause = 60s;
  const auto t0 = std::chrono::steady_clock::now();
  auto busy = CopyFileWithTempReplace(root_ + "/new", Target(), 0755, long_pause);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message().rfind("替换目标文件失败: rename " + Target() + ": ", 0), 0u)
      << busy.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_EQ(BinEntries(), std::vector<std::string>{"claude"});

  // Removing what is already gone succeeds.
  EXPECT_TRUE(RemoveFileWithRetry(root_ + "/gone", 100ms, 10ms));
  auto rm_dir = RemoveFileWithRetry(Target(), 100ms, 10ms);
  ASSERT_FALSE(rm_dir);
  EXPECT_EQ(rm_dir.error().message().rfind("remove " + Target() + ": ", 0), 0u) << rm_dir.error().message();
}

TEST_F(DownloadsTest, CleanupEmptiesTheFolder) {
  WriteText(Dl("claude-1"), "a");
  WriteText(Dl("other"), "b");
  stdfs::create_directories(Dl("empty-dir"));
  WriteText(Dl("full-dir/x"), "c");
  CleanupDownloads();
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(Home(".claude/downloads"))) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"full-dir"});
  stdfs::remove_all(Home(".claude"));
  CleanupDownloads();  // a missing folder is no error
}

}  // namespace
}  // namespace veltrix::claudecli
