/*
 * Puts a downloaded `claude` in place: picks the newest candidate, waits until its size settles,
 * copies it to a temporary name beside the target, renames that over the target and only then
 * deletes the download. The rename and delete helpers share one loop: try, give up at once on an
 * errno that is no passing lock, compare a steady clock with the limit, sleep, try again. The try
 * comes before the deadline check, so even a zero limit allows one attempt. The wait helper
 * differs in also waiting for a path that cannot be found yet.
 */
#include "desktop/claudecli/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/env.h"
#include "base/fs.h"
#include "base/syserr.h"
#include "foundation/applog/applog.h"

namespace veltrix::claudecli {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string homePath(std::initializer_list<std::string_view> rest) {
  auto home = env::HomeDir();
  std::string base = home ? *home : std::string();
  std::string out = base;
  for (auto part : rest) out = fs::Join({out, part});
  return out;
}

// rfind from position 0 can match only at the start, so it is a prefix test: "claude-1" passes,
// while "my-claude-1" and "claude.tmp" do not.
bool isCandidate(const std::string& name) { return name == "claude" || name.rfind("claude-", 0) == 0; }

// Wall-clock time, used only to make temporary names differ; the deadlines use SteadyClock, which
// a change of the system time does not move.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string DownloadsDir() { return homePath({".claude", "downloads"}); }

void CleanupDownloads() {
  const std::string dir = DownloadsDir();
  auto entries = fs::ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    const std::string p = fs::Join({dir, e.name});
    // rmdir refuses a folder that still has content, so nested files stay and the refusal is only
    // logged.
    int rc = e.is_dir ? ::rmdir(p.c_str()) : ::unlink(p.c_str());
    if (rc == 0) {
      applog::Infof("[Install] 已清理: {}", p);
    } else {
      applog::Infof("[Install] 清理文件失败(可能仍被锁定): {}: {}", p, syserr::PathError("remove", p, errno).message());
    }
  }
}

bool IsRetryableFileAccessError(int err) { return err == EACCES || err == EPERM || err == EBUSY || err == ETXTBSY; }

Result<void> WaitForReadableStableFile(const std::string& path, std::chrono::milliseconds limit,
                                       std::chrono::milliseconds pause) {
  const auto start = SteadyClock::now();
  // No real size equals -1, so the first look can never succeed. Sizes 0, 500, 900, 900 return at
  // the fourth look.
  int64_t last = -1;
  std::optional<Error> remembered;
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      // A folder at this path is neither accepted nor refused at once; the loop goes on until the
      // limit.
      if (!S_ISDIR(st.st_mode)) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          int err = errno;
          Error e = syserr::PathError("open", path, err);
          if (!IsRetryableFileAccessError(err)) return Fail(Error::Wrap("文件暂不可读", e));
          // `last` stays as it was, so a refused open between two equal sizes does not restart the
          // comparison.
          remembered = e;
        } else {
          struct stat now {};
          int64_t size = ::fstat(fd, &now) == 0 ? static_cast<int64_t>(now.st_size) : -1;
          ::close(fd);
          // The size must be above zero because a download just created is empty and could look
          // stable; a failed fstat gives -1 and is ruled out the same way.
          if (size > 0 && size == last) return {};
          last = size;
        }
      }
    } else {
      // A failed stat is never final, whatever its errno, since the file may still appear. The
      // error is kept so that the timeout can name a cause.
      remembered = syserr::PathError("stat", path, errno);
    }
    if (SteadyClock::now() > start + limit) {
      if (remembered) return Fail(Error::Wrap("等待文件就绪超时", *remembered));
      return Fail(fmt::format("等待文件就绪超时: {}", path));
    }
    std::this_thread::sleep_for(pause);
  }
}

// Both paths must be on one filesystem: rename across two fails with EXDEV, which is not retryable
// and ends the loop at once.
Result<void> ReplaceFileWithRetry(const std::string& source, const std::string& target,
                                  std::chrono::milliseconds limit, std::chrono::milliseconds pause) {
  const auto start = SteadyClock::now();
  for (;;) {
    if (::rename(source.c_str(), target.c_str()) == 0) return {};
    // errno is saved before any other call can change it; the message and the retry decision both
    // need this value.
    int err = errno;
    Error e = syserr::PathError("rename", target, err);
    if (!IsRetryableFileAccessError(err)) return Fail(Error::Wrap("替换目标文件失败", e));
    // Checked only after a failed try, so the call can outlast the limit by about one pause: with
    // 30 s and 500 ms, the last try may come just after 30 s.
    if (SteadyClock::now() > start + limit) return Fail(Error::Wrap("替换目标文件超时", e));
    std::this_thread::sleep_for(pause);
  }
}

Result<void> RemoveFileWithRetry(const std::string& path, std::chrono::milliseconds limit,
                                 std::chrono::milliseconds pause) {
  const auto start = SteadyClock::now();
  for (;;) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    int err = errno;
    Error e = syserr::PathError("remove", path, err);
    if (!IsRetryableFileAccessError(err)) return Fail(e);
    if (SteadyClock::now() > start + limit) return Fail(Error::Wrap("删除文件超时", e));
    std::this_thread::sleep_for(pause);
  }
}

Result<void> CopyFileWithTempReplace(const std::string& source, const std::string& target, mode_t mode,
                                     const DownloadsOptions& opts) {
  // The name is built in the target's own folder so that the later rename stays within one
  // filesystem. For a target `bin/claude` it is `bin/.claude.tmp-` and the nanoseconds.
  const std::string tmp = fmt::format("{}/.{}.tmp-{}", fs::Dir(target), fs::Base(target), nowNanos());
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(Error::Wrap("打开源文件失败", syserr::PathError("open", source, errno)));
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) {
    // close may overwrite errno, so the reason for the failed open is taken first.
    int err = errno;
    ::close(in);
    return Fail(Error::Wrap("创建临时文件失败", syserr::PathError("open", tmp, err)));
  }
  std::vector<char> buf(128 * 1024);
  std::optional<Error> failed;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    // A signal that interrupts the read is no failure; nothing was consumed, so the same read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = Error::Wrap("复制文件失败", syserr::PathError("read", source, errno));
      break;
    }
    if (n == 0) break;
    auto w = fs::WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!w) {
      failed = Error::Wrap("复制文件失败", w.error());
      break;
    }
  }
  // The data must reach the disk before the rename. Otherwise a crash could leave the target's
  // name on an incomplete file, with the old program already gone.
  if (!failed && ::fsync(out) != 0) failed = Error::Wrap("刷新文件失败", syserr::PathError("sync", tmp, errno));
  ::close(out);
  ::close(in);
  if (failed) {
    ::unlink(tmp.c_str());
    return Fail(*failed);
  }
  // The temporary file ends in one of two ways: it becomes the target, or it is unlinked here.
  if (auto r = ReplaceFileWithRetry(tmp, target, opts.ReplaceLimit, opts.Pause); !r) {
    ::unlink(tmp.c_str());
    return Fail(r.error());
  }
  return {};
}

Result<void> InstallFromDownloads(const DownloadsOptions& opts) {
  const std::string dir = DownloadsDir();
  auto entries = fs::ReadDir(dir);
  if (!entries) return Fail(fmt::format("读取 downloads 目录失败: {}", entries.error().message()));
  std::string chosen;
  struct timespec newest {};
  for (const auto& e : *entries) {
    if (e.is_dir || !isCandidate(e.name)) continue;
    const std::string p = fs::Join({dir, e.name});
    struct stat st {};
    // stat follows symbolic links, so a link to a folder is skipped here although the listing need
    // not call it one; an entry that vanished since the listing is skipped too.
    if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const auto& m = st.st_mtim;
    // The first candidate wins through the empty test, later ones only when strictly newer. 10 s +
    // 7 ns beats 10 s + 5 ns, and on an exact tie the one listed first stays.
    if (chosen.empty() || m.tv_sec > newest.tv_sec || (m.tv_sec == newest.tv_sec && m.tv_nsec > newest.tv_nsec)) {
      chosen = p;
      newest = m;
    }
  }
  if (chosen.empty()) return Fail("downloads 目录中未找到 claude 二进制文件");
  applog::Infof("[Install] [downloads-copy] 找到: {}", chosen);
  const std::string bin = homePath({".local", "bin"});
  if (auto made = fs::MkdirAll(bin, 0755); !made) return Fail(fmt::format("创建目标目录失败: {}", made.error().message()));
  // The copy reads up to the current end of the file, so a download still being written would be
  // installed cut short without this wait.
  if (auto ready = WaitForReadableStableFile(chosen, opts.WaitLimit, opts.Pause); !ready) {
    return Fail(Error::Wrap("等待下载文件就绪失败", ready.error()));
  }
  const std::string target = fs::Join({bin, "claude"});
  TRYV(CopyFileWithTempReplace(chosen, target, 0755, opts));
  // The creation mask may have narrowed the mode.
  ::chmod(target.c_str(), 0755);
  applog::Infof("[Install] [downloads-copy] 已复制到: {}", target);
  // The program is already in place, so a download that cannot be removed is logged and the
  // install still succeeds.
  if (auto removed = RemoveFileWithRetry(chosen, opts.RemoveLimit, opts.Pause); removed) {
    applog::Infof("[Install] [downloads-copy] 已清理: {}", chosen);
  } else {
    applog::Infof("[Install] [downloads-copy] 清理下载文件失败: path={} err={}", chosen, removed.error().message());
  }
  return {};
}

}  // namespace veltrix::claudecli
