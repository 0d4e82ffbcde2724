// Detached starts and the look-up of processes by their executable.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/env.h"
#include "base/process.h"
#include "base/syserr.h"

namespace veltrix::process {
namespace {

[[noreturn]] void exitRaw(int code) {
  ::syscall(SYS_exit_group, code);
  for (;;) {
  }
}

// Reports errno through the status pipe and ends the forked copy.
[[noreturn]] void reportAndExit(int fd, int err) {
  (void)!::write(fd, &err, sizeof err);
  exitRaw(127);
}

// The intermediate process failed: no pid (-1), then errno.
[[noreturn]] void reportNoPidAndExit(int fd, int err) {
  pid_t none = -1;
  (void)!::write(fd, &none, sizeof none);
  reportAndExit(fd, err);
}

// Closes every descriptor from 3 up except `keep` (async-signal-safe).
void closeAllBut(int keep, long max_fd) {
#ifdef SYS_close_range
  bool ok = true;
  if (keep > 3) ok = ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep) - 1, 0u) == 0;
  if (ok && ::syscall(SYS_close_range, static_cast<unsigned>(keep) + 1, ~0u, 0u) == 0) return;
#endif
  for (int fd = 3; fd < max_fd; ++fd) {
    if (fd != keep) ::syscall(SYS_close, fd);
  }
}

// Moves a descriptor to 3 or above (close-on-exec), so that putting
// /dev/null on 0, 1 and 2 in the child never overwrites it.
int aboveStdio(int fd) {
  if (fd < 0 || fd >= 3) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

}  // namespace

Result<pid_t> StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return Fail("exec: no command", ErrorKind::kInvalidInput);
  const std::string& name = argv[0];
  for (const auto& a : argv) {
    if (a.find('\0') != std::string::npos) {
      return Fail("exec " + name + ": invalid argument", ErrorKind::kInvalidInput);
    }
  }
  std::string path = name;
  if (name.find('/') == std::string::npos) {
    path = LookPath(name, env::Get("PATH"));
    if (path.empty()) return Fail("exec " + name + ": " + syserr::Text(ENOENT), ErrorKind::kNotFound);
  }
  std::vector<std::string> envv = env::Environ();
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : envv) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // status: the grandchild's pid, then (only on failure) the exec errno.
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return Fail(Error("pipe: " + syserr::Text(errno), syserr::Kind(errno)));
  status[0] = aboveStdio(status[0]);
  status[1] = aboveStdio(status[1]);
  int devnull = aboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull < 0 || status[0] < 0 || status[1] < 0) {
    int err = errno;
    for (int fd : {status[0], status[1], devnull}) {
      if (fd >= 0) ::close(fd);
    }
    return Fail(Error("open /dev/null: " + syserr::Text(err), syserr::Kind(err)));
  }

  long max_fd = ::sysconf(_SC_OPEN_MAX);
  if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
  pid_t mid = ::fork();
  if (mid < 0) {
    int err = errno;
    ::close(status[0]);
    ::close(status[1]);
    ::close(devnull);
    return Fail(Error("fork: " + syserr::Text(err), syserr::Kind(err)));
  }
  if (mid == 0) {
    // Only async-signal-safe calls from here on.
    ::close(status[0]);
    if (::setsid() < 0) reportNoPidAndExit(status[1], errno);
    pid_t leaf = ::fork();
    if (leaf < 0) reportNoPidAndExit(status[1], errno);
    if (leaf > 0) {
      (void)!::write(status[1], &leaf, sizeof leaf);
      exitRaw(0);
    }
    // Default signal handling and an empty mask for the new program.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int fd = 0; fd < 3; ++fd) {
      if (::dup2(devnull, fd) < 0) reportAndExit(status[1], errno);
    }
    // Everything else this program holds is closed here, whether or not it
    // is close-on-exec; the status pipe closes on exec.
    closeAllBut(status[1], max_fd);
    ::execve(path.c_str(), args.data(), envp.data());
    reportAndExit(status[1], errno);
  }

  ::close(status[1]);
  ::close(devnull);
  int wstatus = 0;
  while (::waitpid(mid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  pid_t leaf = -1;
  int err = 0;
  ssize_t n;
  do {
    n = ::read(status[0], &leaf, sizeof leaf);
  } while (n < 0 && errno == EINTR);
  bool have_pid = n == static_cast<ssize_t>(sizeof leaf) && leaf > 0;
  // Then errno, written only when the exec (or the intermediate process)
  // failed; end of file once the program runs.
  do {
    n = ::read(status[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof err)) err = 0;
  ::close(status[0]);
  if (!have_pid || err != 0) {
    if (err == 0) err = ECHILD;
    return Fail(Error("exec " + name + ": " + syserr::Text(err), syserr::Kind(err)));
  }
  return leaf;
}

std::vector<pid_t> FindProcessesByExecutable(const std::string& path) {
  std::vector<pid_t> out;
  char want[PATH_MAX];
  if (::realpath(path.c_str(), want) == nullptr) return out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (struct dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    std::string link = std::string("/proc/") + e->d_name + "/exe";
    char got[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), got, sizeof got - 1);
    if (n <= 0) continue;  // a zombie, a kernel thread, or not ours to read
    got[n] = '\0';
    if (std::strcmp(got, want) == 0) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace veltrix::process
