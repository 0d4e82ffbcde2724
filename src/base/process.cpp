#include "base/process.h"
#include "base/syserr.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/thread_annotations.h"

namespace veltrix::process {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long Run keeps reading after the child exited while a grandchild holds
// the output pipes open.
constexpr milliseconds kDrainAfterExit{200};
// Grace between SIGTERM and SIGKILL when Run hits its deadline.
constexpr milliseconds kRunKillGrace{200};

Error ErrnoError(const std::string& step, int err) {
  return Error(step + ": " + syserr::Text(err), syserr::Kind(err));
}

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A close-on-exec pipe whose both ends are above stderr, so dup2 onto 0/1/2
// in the child never clobbers another pipe end.
Result<void> MakePipe(int fds[2]) {
  int raw[2];
  if (::pipe2(raw, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  for (int i = 0; i < 2; ++i) {
    if (raw[i] < 3) {
      int moved = ::fcntl(raw[i], F_DUPFD_CLOEXEC, 3);
      if (moved < 0) {
        int err = errno;
        ::close(raw[0]);
        ::close(raw[1]);
        return Fail(ErrnoError("pipe", err));
      }
      ::close(raw[i]);
      raw[i] = moved;
    }
  }
  fds[0] = raw[0];
  fds[1] = raw[1];
  return {};
}

ExitStatus FromWaitStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool IsExecutableFile(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & 0111) == 0) return false;
  return ::faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) == 0;
}

std::once_flag g_sigpipe_once;

// ---- async-signal-safe helpers for the code that runs after fork ----
// Raw system calls: no sanitizer or library hook runs in a forked copy of
// this (possibly multithreaded) program.

bool CloseRange(unsigned lo, unsigned hi) {
#ifdef SYS_close_range
  if (lo > hi) return true;
  return ::syscall(SYS_close_range, lo, hi, 0u) == 0;
#else
  (void)lo;
  (void)hi;
  return false;
#endif
}

// Closes every descriptor from `first` up except `keep_a` and `keep_b`
// (-1: none).
void CloseAllExcept(int first, int keep_a, int keep_b, long max_fd) {
  int lo_keep = keep_a < keep_b ? keep_a : keep_b;
  int hi_keep = keep_a < keep_b ? keep_b : keep_a;
  const int keeps[2] = {lo_keep, hi_keep};
  unsigned lo = static_cast<unsigned>(first);
  bool ok = true;
  for (int k : keeps) {
    if (k < first) continue;
    if (static_cast<unsigned>(k) > lo) ok = ok && CloseRange(lo, static_cast<unsigned>(k) - 1);
    lo = static_cast<unsigned>(k) + 1;
  }
  ok = ok && CloseRange(lo, ~0u);
  if (!ok) {
    for (int fd = first; fd < max_fd; ++fd) {
      if (fd != keep_a && fd != keep_b) ::syscall(SYS_close, fd);
    }
  }
}

[[noreturn]] void ExitNow(int code) {
  ::syscall(SYS_exit_group, code);
  for (;;) {
  }
}

// The watchdog's loop, run by bash on the pipe as its standard input. The
// first line is the group to guard (end of file before it: no child was
// started, nothing to guard). Then a byte read means dismissed, end of file
// means the program is gone, a time-out (status above 128) means look once
// whether the group is still there.
constexpr char kWatchdogScript[] =
    "read -r g || exit 0\n"
    "case $g in ''|*[!0-9]*) exit 0;; esac\n"
    "seen=0\n"
    "while :; do\n"
    "  read -r -n 1 -t 1 x\n"
    "  s=$?\n"
    "  [ $s = 0 ] && exit 0\n"
    "  [ $s -gt 128 ] || break\n"
    "  if kill -0 -- -\"$g\" 2>/dev/null; then seen=1; elif [ $seen = 1 ]; then exit 0; fi\n"
    "done\n"
    "kill -KILL -- -\"$g\" 2>/dev/null\n"
    "exit 0\n";

// The same loop in C, for a system where bash cannot start: run in a forked
// copy of this program that keeps only `rfd`. All signals stay blocked (from
// the fork), so only SIGKILL ends it early.
[[noreturn]] void WatchdogMain(int rfd, long max_fd) {
  CloseAllExcept(0, rfd, -1, max_fd);
  long pgid = 0;
  for (;;) {
    char c;
    long n = ::syscall(SYS_read, rfd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) ExitNow(0);  // nothing started, or dismissed before
    if (c == '\n') break;
    if (c < '0' || c > '9' || pgid > 100000000) ExitNow(0);
    pgid = pgid * 10 + (c - '0');
  }
  if (pgid <= 0) ExitNow(0);
  bool seen_group = false;
  for (;;) {
    struct pollfd p = {rfd, POLLIN, 0};
    struct timespec ts = {1, 0};
    long r = ::syscall(SYS_ppoll, &p, 1, &ts, nullptr, 0);
    if (r == 0) {
      // Nothing to watch once the group is gone (its leader reaped and no
      // member left).
      if (::syscall(SYS_kill, -pgid, 0) == 0) {
        seen_group = true;
      } else if (errno == ESRCH && seen_group) {
        ExitNow(0);
      }
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    char b;
    long n = ::syscall(SYS_read, rfd, &b, 1);
    if (n == 1) ExitNow(0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;  // end of file (or a broken pipe): the program is gone
  }
  ::syscall(SYS_kill, -pgid, SIGKILL);
  ExitNow(0);
}

// What a started process does between its start and exec, all prepared by
// the parent. The child shares this program's memory until it execs
// (vfork): nothing of the address space is copied, so this program pays no
// page faults afterwards however large it is. It makes system calls only,
// and reports a failure through `status_fd` (close-on-exec: end of file
// there means the exec happened).
struct ExecPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // nullptr: this process's
  bool new_session = false;   // setsid(), else a group of its own
  int in = -1;                // put on 0, 1 and 2 (-1: left as is)
  int out = -1;
  int err = -1;
  bool err_to_out = false;  // 2 becomes a copy of 1
  // Every descriptor from here up is closed (the status pipe closes at exec).
  int close_from = 3;
  // Gets "<pid>\n" once the child leads its group (the watchdog's line).
  int announce_fd = -1;
  // Empty signal mask at exec, else every signal stays blocked.
  bool unblock_signals = true;
  int status_fd = -1;
  long max_fd = 65536;
};

// What the child reports through the status pipe when it cannot exec.
struct ChildFailure {
  int stage;  // 0 exec, 1 chdir, 2 set-up
  int err;
};

// Runs in the child, on this program's memory while the parent's thread
// waits: the stack and whatever it reads belong to that thread, so it writes
// nothing but its own locals, and no handler of ours may run here (every
// signal is blocked from before the start until the handlers are reset).
#if defined(__clang__)
#define VELTRIX_CHILD_CODE __attribute__((noinline, no_sanitize("address", "thread", "undefined")))
#else
#define VELTRIX_CHILD_CODE __attribute__((noinline, no_sanitize_address, no_sanitize_thread, no_sanitize_undefined))
#endif

[[noreturn]] VELTRIX_CHILD_CODE void ChildFail(const ExecPlan* p, int stage) {
  ChildFailure f{stage, errno};
  ssize_t w;
  do {
    w = ::write(p->status_fd, &f, sizeof f);
  } while (w < 0 && errno == EINTR);
  ::_exit(127);
}

[[noreturn]] VELTRIX_CHILD_CODE void ExecChild(const ExecPlan* p) {
  // A handler of this program would run on its memory: back to the default
  // for every handled signal (the child has its own table of dispositions),
  // and for SIGPIPE, which this program ignores.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    const bool handled = (old.sa_flags & SA_SIGINFO) != 0 || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
    if (handled || sig == SIGPIPE) ::sigaction(sig, &dfl, nullptr);
  }
  if (p->new_session) {
    if (::setsid() < 0) ChildFail(p, 2);
  } else {
    if (::setpgid(0, 0) < 0) ChildFail(p, 2);
  }
  if (p->announce_fd >= 0) {
    // The watchdog learns the group before anything of it runs; if this
    // program dies from here on, the watchdog sees the end of file as soon
    // as this child execs (its copy of the pipe is close-on-exec).
    char line[24];
    char digits[21];
    int n = 0;
    unsigned long v = static_cast<unsigned long>(::getpid());
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    int len = 0;
    while (n > 0) line[len++] = digits[--n];
    line[len++] = '\n';
    ssize_t w;
    do {
      w = ::write(p->announce_fd, line, static_cast<size_t>(len));
    } while (w < 0 && errno == EINTR);
    if (w != len) ChildFail(p, 2);
  }
  if (p->cwd != nullptr && ::chdir(p->cwd) < 0) ChildFail(p, 1);
  if (p->in >= 0 && ::dup2(p->in, 0) < 0) ChildFail(p, 2);
  if (p->out >= 0 && ::dup2(p->out, 1) < 0) ChildFail(p, 2);
  if (p->err_to_out) {
    if (::dup2(1, 2) < 0) ChildFail(p, 2);
  } else if (p->err >= 0 && ::dup2(p->err, 2) < 0) {
    ChildFail(p, 2);
  }
  // Every other descriptor goes; the status pipe's end is kept until exec
  // closes it.
  const unsigned lo = static_cast<unsigned>(p->close_from);
  const unsigned keep = static_cast<unsigned>(p->status_fd);
  bool closed = false;
#ifdef SYS_close_range
  if (keep >= lo) {
    closed = (keep == lo || ::syscall(SYS_close_range, lo, keep - 1, 0u) == 0) &&
             ::syscall(SYS_close_range, keep + 1, ~0u, 0u) == 0;
  } else {
    closed = ::syscall(SYS_close_range, lo, ~0u, 0u) == 0;
  }
#endif
  if (!closed) {
    for (long fd = lo; fd < p->max_fd; ++fd) {
      if (fd != p->status_fd) ::close(static_cast<int>(fd));
    }
  }
  sigset_t mask;
  if (p->unblock_signals) {
    sigemptyset(&mask);
  } else {
    sigfillset(&mask);
  }
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
  ::execve(p->path, p->argv, p->envp);
  ChildFail(p, 0);
}

// Starts `plan` in a child that borrows this program's memory until it execs
// or gives up; this thread waits until then. Every signal is blocked around
// the start. Returns the pid, or -1 with errno set.
pid_t StartChild(const ExecPlan& plan) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::vfork();
  if (pid == 0) ExecChild(&plan);
  const int start_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = start_errno;
  return pid;
}

// Reads the child's report from the status pipe (after the parent closed its
// write end): nullopt when the exec happened.
std::optional<ChildFailure> ReadChildFailure(int fd, bool* partial) {
  ChildFailure f{};
  size_t got = 0;
  while (got < sizeof f) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&f) + got, sizeof f - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  *partial = got > 0 && got < sizeof f;
  if (got == 0) return std::nullopt;
  return f;
}

}  // namespace

// ---------------------------------------------------------------------------
// ExitStatus

std::string ExitStatus::String() const {
  if (signal != 0) {
    // Go prints the signal's description: "signal: killed".
    const char* d = ::strsignal(signal);
    std::string s = d ? d : ("signal " + std::to_string(signal));
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return "signal: " + s;
  }
  return "exit status " + std::to_string(code);
}

// ---------------------------------------------------------------------------
// Child state

struct Child::State {
  base::Mutex mu;
  // Set by Spawn before the state is shared.
  pid_t pid = -1;
  int pidfd = -1;  // -1 when pidfd_open is unavailable
  bool reaped GUARDED_BY(mu) = false;
  // The group was seen empty after the leader was reaped: never signal it
  // again (its id may be reused).
  bool group_gone GUARDED_BY(mu) = false;
  Result<ExitStatus> status GUARDED_BY(mu) = ExitStatus{};
  // SIGKILL went to the whole group (nothing of it survives that).
  bool group_killed GUARDED_BY(mu) = false;
  // The watchdog (die_with_parent): its pid until reaped, and the write end
  // of its pipe until it is told to leave.
  pid_t wd_pid GUARDED_BY(mu) = -1;
  int wd_fd GUARDED_BY(mu) = -1;
  std::atomic<int> in_fd{-1};
  std::atomic<int> out_fd{-1};
  std::atomic<int> err_fd{-1};

  ~State() {
    for (auto* a : {&in_fd, &out_fd, &err_fd}) {
      int fd = a->exchange(-1);
      if (fd >= 0) ::close(fd);
    }
    if (pidfd >= 0) ::close(pidfd);
    // Only reached through ~Child (which terminated the group) or a failed
    // start: the watchdog has nothing left to guard.
    DismissWatchdog();
    ReapWatchdog(true);
  }

  // Tells the watchdog to leave (a byte before the end of file).
  void DismissWatchdog() REQUIRES(mu) {
    if (wd_fd < 0) return;
    const char bye = 'q';
    ssize_t w;
    do {
      w = ::write(wd_fd, &bye, 1);
    } while (w < 0 && errno == EINTR);
    ::close(wd_fd);
    wd_fd = -1;
  }

  // Reaps the watchdog once it left; `block`: wait for it (boundedly: it
  // leaves at once when told, else it is killed).
  void ReapWatchdog(bool block) REQUIRES(mu) {
    if (wd_pid <= 0) return;
    const auto end = Clock::now() + milliseconds(1000);
    milliseconds nap{1};
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(wd_pid, &st, WNOHANG);
      if (r < 0 && errno == EINTR) continue;
      if (r != 0) {  // reaped, or reaped elsewhere (ECHILD)
        wd_pid = -1;
        CloseFd(wd_fd);  // it may have left by itself
        return;
      }
      if (!block) return;
      if (Clock::now() >= end) {
        ::kill(wd_pid, SIGKILL);
        while (::waitpid(wd_pid, &st, 0) < 0 && errno == EINTR) {
        }
        wd_pid = -1;
        CloseFd(wd_fd);
        return;
      }
      std::this_thread::sleep_for(nap);
      if (nap < milliseconds(20)) nap *= 2;
    }
  }

  // Once the leader is reaped and its group is gone or was killed, the
  // watchdog is let go (its group id may be reused from then on).
  void DismissWatchdogIfDoneLocked() REQUIRES(mu) {
    if (wd_fd >= 0 && reaped && (group_gone || group_killed)) DismissWatchdog();
    ReapWatchdog(false);
  }

  // Reaps without blocking. True once reaped.
  bool ReapLocked() REQUIRES(mu) {
    if (reaped) {
      ReapWatchdog(false);  // it leaves by itself once the group is gone
      return true;
    }
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    reaped = true;
    if (r < 0) {
      // Someone else reaped it (SIGCHLD ignored, a stray waitpid(-1)).
      status = Fail(ErrnoError("wait", errno));
    } else {
      status = FromWaitStatus(st);
    }
    // With the leader gone, its id stays reserved only while other group
    // members live; note an empty group so it is never signalled again.
    if (::kill(-pid, 0) != 0 && errno == ESRCH) group_gone = true;
    DismissWatchdogIfDoneLocked();
    return true;
  }

  // Sends sig to the group. While the leader is unreaped its pid pins the
  // group id; afterwards only while the group is non-empty.
  void SignalLocked(int sig) REQUIRES(mu) {
    if (pid <= 0 || group_gone) return;
    const int r = ::kill(-pid, sig);
    if (r != 0 && errno == ESRCH) {
      if (reaped) group_gone = true;
      // Not reaped and no group: the child has not joined its group (cannot
      // happen after Spawn returns) or is a zombie; signal it directly.
      else ::kill(pid, sig);
    } else if (r == 0 && sig == SIGKILL) {
      group_killed = true;
    }
    DismissWatchdogIfDoneLocked();
  }

  // True when the leader has exited (it may still be unreaped).
  bool ExitedNoReap() {
    {
      base::MutexLock lock(mu);
      if (reaped) return true;
    }
    siginfo_t si;
    std::memset(&si, 0, sizeof si);
    int r = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT);
    if (r != 0) return true;  // ECHILD: reaped elsewhere
    return si.si_pid == pid;
  }

  // Waits up to `timeout` (negative = forever) for the leader to exit,
  // without reaping it. True when it exited.
  bool WaitExitNoReap(milliseconds timeout) {
    const bool forever = timeout.count() < 0;
    const auto end = Clock::now() + (forever ? milliseconds(0) : timeout);
    milliseconds step{1};
    for (;;) {
      if (ExitedNoReap()) return true;
      milliseconds left = forever ? milliseconds(-1)
                                  : std::chrono::duration_cast<milliseconds>(end - Clock::now());
      if (!forever && left.count() <= 0) return false;
      if (pidfd >= 0) {
        struct pollfd p = {pidfd, POLLIN, 0};
        int r = ::poll(&p, 1, forever ? -1 : static_cast<int>(left.count()) + 1);
        if (r < 0 && errno != EINTR) {
          std::this_thread::sleep_for(step);
        }
      } else {
        milliseconds nap = step;
        if (!forever && left < nap) nap = left;
        std::this_thread::sleep_for(nap);
        if (step < milliseconds(20)) step *= 2;
      }
    }
  }

  // Blocks until the leader exited and reaps it.
  Result<ExitStatus> WaitAndReap() {
    for (;;) {
      WaitExitNoReap(milliseconds(-1));
      base::MutexLock lock(mu);
      if (ReapLocked()) return status;
    }
  }

  void Terminate(milliseconds grace) {
    {
      base::MutexLock lock(mu);
      if (pid <= 0) return;
      if (reaped) {
        // The leader is gone; take out whatever it left in its group.
        SignalLocked(SIGKILL);
        return;
      }
      if (grace.count() > 0) SignalLocked(SIGTERM);
    }
    if (grace.count() > 0) WaitExitNoReap(grace);
    {
      // The leader is at worst a zombie here, so the group id is still ours.
      base::MutexLock lock(mu);
      SignalLocked(SIGKILL);
    }
    (void)WaitAndReap();  // killed: only the reaping matters, not its status
  }
};

// ---------------------------------------------------------------------------
// Child

Child::Child() = default;
Child::Child(std::shared_ptr<State> st) : st_(std::move(st)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child old(std::move(*this));
    st_ = std::move(other.st_);
  }
  return *this;
}

Child::~Child() {
  if (!st_) return;
  CloseStdin();
  st_->Terminate(kDestructorGrace);
}

bool Child::valid() const { return st_ != nullptr; }
pid_t Child::pid() const { return st_ ? st_->pid : -1; }
int Child::StdinFd() const { return st_ ? st_->in_fd.load() : -1; }
int Child::StdoutFd() const { return st_ ? st_->out_fd.load() : -1; }
int Child::StderrFd() const { return st_ ? st_->err_fd.load() : -1; }

void Child::CloseStdin() {
  if (!st_) return;
  int fd = st_->in_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void Child::CloseStdout() {
  if (!st_) return;
  int fd = st_->out_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void Child::CloseStderr() {
  if (!st_) return;
  int fd = st_->err_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

Result<void> Child::WriteStdin(std::string_view data) {
  int fd = StdinFd();
  if (fd < 0) return Fail("write stdin: not piped or closed", ErrorKind::kInvalidInput);
  if (auto r = fs::WriteAll(fd, data); !r) return Fail(Error::Wrap("write stdin", r.error()));
  return {};
}

Result<ExitStatus> Child::Wait() {
  if (!st_) return Fail("wait: no child process", ErrorKind::kInvalidInput);
  return st_->WaitAndReap();
}

std::optional<ExitStatus> Child::TryWait() {
  if (!st_) return std::nullopt;
  base::MutexLock lock(st_->mu);
  if (!st_->ReapLocked()) return std::nullopt;
  if (!st_->status) return ExitStatus{};
  return *st_->status;
}

bool Child::WaitFor(std::chrono::milliseconds timeout) {
  if (!st_) return true;
  if (timeout.count() < 0) timeout = milliseconds(0);
  const auto end = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    if (!st_->WaitExitNoReap(std::max(left, milliseconds(0)))) {
      return false;
    }
    base::MutexLock lock(st_->mu);
    if (st_->ReapLocked()) return true;
    if (Clock::now() >= end) return false;
  }
}

void Child::SignalGroup(int sig) {
  if (!st_) return;
  base::MutexLock lock(st_->mu);
  st_->SignalLocked(sig);
}

void Child::Terminate(std::chrono::milliseconds grace) {
  if (!st_) return;
  st_->Terminate(grace);
}

// ---------------------------------------------------------------------------
// Spawn

void IgnoreSIGPIPE() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

std::string LookPath(std::string_view name, std::string_view path_env) {
  if (name.empty() || HasNul(name)) return "";
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return IsExecutableFile(p) ? p : "";
  }
  size_t start = 0;
  for (;;) {
    size_t colon = path_env.find(':', start);
    std::string_view dir = path_env.substr(start, colon == std::string_view::npos ? std::string_view::npos
                                                                                   : colon - start);
    if (dir.empty()) dir = ".";
    std::string p = std::string(dir) + "/" + std::string(name);
    if (IsExecutableFile(p)) {
      // A hit through a relative PATH entry would run a program from the
      // current folder by accident: refuse it, as Go does.
      if (dir[0] != '/') return "";
      return p;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return "";
}

namespace {

// Starts the watchdog that will guard the group of the child started next:
// it holds only the read end of `wd` (as its standard input), in a group of
// its own, with every signal blocked; this program keeps the write end, on
// which the child announces its group. A failure leaves both ends open.
Result<void> StartWatchdog(Child::State& st, int wd[2], long max_fd) {
  int status[2] = {-1, -1};
  if (auto r = MakePipe(status); !r) return Fail(r.error());
  static const char* const kArgv[] = {"/bin/bash", "-c", kWatchdogScript, "veltrix-watchdog", nullptr};
  static const char* const kEnv[] = {nullptr};
  ExecPlan plan;
  plan.path = kArgv[0];
  plan.argv = const_cast<char* const*>(kArgv);
  plan.envp = const_cast<char* const*>(kEnv);
  plan.in = wd[0];
  plan.close_from = 1;
  plan.unblock_signals = false;
  plan.status_fd = status[1];
  plan.max_fd = max_fd;
  pid_t w = StartChild(plan);
  const int start_errno = errno;
  CloseFd(status[1]);
  if (w < 0) {
    CloseFd(status[0]);
    return Fail(ErrnoError("fork watchdog", start_errno));
  }
  bool partial = false;
  const auto failed = ReadChildFailure(status[0], &partial);
  CloseFd(status[0]);
  if (failed || partial) {
    int st_code = 0;
    while (::waitpid(w, &st_code, 0) < 0 && errno == EINTR) {
    }
    // No bash: the same loop in a forked copy (which pays the copy of the
    // address space, but only where bash cannot start).
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    w = ::fork();
    if (w == 0) {
      ::syscall(SYS_setpgid, 0, 0);
      WatchdogMain(wd[0], max_fd);
    }
    const int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (w < 0) return Fail(ErrnoError("fork watchdog", fork_errno));
    // Out of our group at once, so a signal to this program's group spares it.
    ::setpgid(w, w);
  }
  {
    base::MutexLock lock(st.mu);
    st.wd_pid = w;
    st.wd_fd = wd[1];
  }
  wd[1] = -1;
  CloseFd(wd[0]);
  return {};
}

}  // namespace

Result<Child> Spawn(const Options& opts) {
  std::call_once(g_sigpipe_once, IgnoreSIGPIPE);

  if (opts.argv.empty() || opts.argv[0].empty()) {
    return Fail("exec: no command", ErrorKind::kInvalidInput);
  }
  const std::string& name = opts.argv[0];
  std::vector<std::string> envv = opts.env ? *opts.env : env::Environ();
  for (const auto& a : opts.argv) {
    if (HasNul(a)) return Fail("exec " + name + ": invalid argument", ErrorKind::kInvalidInput);
  }
  for (const auto& e : envv) {
    if (HasNul(e)) return Fail("exec " + name + ": invalid argument", ErrorKind::kInvalidInput);
  }
  if (HasNul(opts.cwd)) return Fail("chdir: invalid argument", ErrorKind::kInvalidInput);

  // Resolve argv[0] in the child's PATH (the system default when unset).
  std::string path;
  if (name.find('/') != std::string::npos) {
    path = name;
  } else {
    std::string path_env = "/bin:/usr/bin";
    for (const auto& e : envv) {
      if (e.compare(0, 5, "PATH=") == 0) path_env = e.substr(5);
    }
    path = LookPath(name, path_env);
    if (path.empty()) {
      return Fail("exec " + name + ": " + syserr::Text(ENOENT), ErrorKind::kNotFound);
    }
  }

  // Everything the child touches is prepared here: it only makes system
  // calls between its start and exec.
  std::vector<char*> argv;
  argv.reserve(opts.argv.size() + 1);
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(envv.size() + 1);
  for (const auto& e : envv) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, status[2] = {-1, -1};
  // die_with_parent: the watchdog's pipe.
  int wd[2] = {-1, -1};
  int devnull = -1;
  auto close_all = [&] {
    for (int* p : {in, out, err, status, wd}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
    CloseFd(devnull);
  };
  auto fail = [&](Error e) -> Result<Child> {
    close_all();
    return Fail(std::move(e));
  };
  if (auto r = MakePipe(status); !r) return fail(r.error());
  if (opts.die_with_parent) {
    if (auto r = MakePipe(wd); !r) return fail(r.error());
  }
  if (opts.pipe_stdin) {
    if (auto r = MakePipe(in); !r) return fail(r.error());
  }
  if (!opts.pipe_stdin || (opts.null_stdout && !opts.pipe_stdout)) {
    devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return fail(ErrnoError("open /dev/null", errno));
    if (devnull < 3) {
      int moved = ::fcntl(devnull, F_DUPFD_CLOEXEC, 3);
      ::close(devnull);
      devnull = moved;
      if (devnull < 0) return fail(ErrnoError("open /dev/null", errno));
    }
  }
  if (opts.pipe_stdout) {
    if (auto r = MakePipe(out); !r) return fail(r.error());
  }
  if (opts.pipe_stderr && !opts.stderr_to_stdout) {
    if (auto r = MakePipe(err); !r) return fail(r.error());
  }
  long max_fd = ::sysconf(_SC_OPEN_MAX);
  if (max_fd < 0 || max_fd > 65536) max_fd = 65536;

  auto st = std::make_shared<Child::State>();
  // die_with_parent: the watchdog runs before the child exists, and the
  // child tells it its group before it execs; should this program die
  // before the child starts, the watchdog sees end of file with no group
  // and leaves.
  if (opts.die_with_parent) {
    if (auto r = StartWatchdog(*st, wd, max_fd); !r) {
      close_all();
      return Fail(Error("start " + name + ": " + r.error().message(), r.error().kind()));
    }
  }

  ExecPlan plan;
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
  plan.new_session = opts.new_session;
  plan.in = opts.pipe_stdin ? in[0] : devnull;
  plan.out = opts.pipe_stdout ? out[1] : (opts.null_stdout ? devnull : -1);
  plan.err = err[1];
  plan.err_to_out = opts.stderr_to_stdout;
  {
    base::MutexLock lock(st->mu);
    plan.announce_fd = st->wd_fd;
  }
  plan.status_fd = status[1];
  plan.max_fd = max_fd;
  const pid_t pid = StartChild(plan);
  const int start_errno = errno;
  if (pid < 0) {
    close_all();
    return Fail(ErrnoError("fork " + name, start_errno));
  }
  // The child made its group (or session) before it exec'd.
  st->pid = pid;
#ifdef SYS_pidfd_open
  {
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
      ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
      st->pidfd = static_cast<int>(fd);
    }
  }
#endif

  CloseFd(status[1]);
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  CloseFd(devnull);

  // The status pipe reaches end of file at exec (close-on-exec) or carries
  // the reason the child could not start.
  bool partial = false;
  const auto failed = ReadChildFailure(status[0], &partial);
  CloseFd(status[0]);
  if (failed || partial) {
    // The child exits on its own at once; reap it (the watchdog is told to
    // leave when `st` goes).
    (void)st->WaitAndReap();  // its status says nothing the pipe did not
    close_all();
    if (partial) return Fail("exec " + name + ": child set-up failed");
    switch (failed->stage) {
      case 0: return Fail(ErrnoError("exec " + name, failed->err));
      case 1: return Fail(ErrnoError("chdir " + opts.cwd, failed->err));
      default: return Fail(ErrnoError("start " + name, failed->err));
    }
  }

  st->in_fd = in[1];
  st->out_fd = out[0];
  st->err_fd = err[0];
  in[1] = out[0] = err[0] = -1;
  return Child(std::move(st));
}

// ---------------------------------------------------------------------------
// Run

namespace {

void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Reads what is available (at most 1 MiB, so a fast writer cannot keep the
// caller from its deadline); false at end of file or error.
bool ReadSome(int fd, std::string& into) {
  char buf[16384];
  for (int i = 0; i < 64; ++i) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
  return true;
}

}  // namespace

Result<RunResult> Run(Options opts, std::chrono::milliseconds deadline, std::string_view stdin_data) {
  opts.pipe_stdout = true;
  opts.pipe_stderr = !opts.stderr_to_stdout;
  opts.pipe_stdin = opts.pipe_stdin || !stdin_data.empty();
  auto spawned = Spawn(opts);
  if (!spawned) return Fail(spawned.error());
  Child child = std::move(*spawned);
  Child::State& st = *child.st_;

  const bool has_deadline = deadline.count() > 0;
  const auto end = Clock::now() + deadline;
  RunResult res;

  int in = st.in_fd.exchange(-1);
  int out = st.out_fd.exchange(-1);
  int err = st.err_fd.exchange(-1);
  for (int fd : {in, out, err}) {
    if (fd >= 0) SetNonBlocking(fd);
  }
  if (in >= 0 && stdin_data.empty()) CloseFd(in);

  std::optional<Clock::time_point> exited_at;
  for (;;) {
    if (out < 0 && err < 0 && in < 0) break;
    const auto now = Clock::now();
    if (has_deadline && now >= end) {
      res.timed_out = true;
      break;
    }
    if (!exited_at && st.ExitedNoReap()) exited_at = now;
    if (exited_at && now - *exited_at >= kDrainAfterExit) break;

    struct pollfd p[4];
    int n = 0;
    int in_i = -1, out_i = -1, err_i = -1, pid_i = -1;
    if (in >= 0) {
      in_i = n;
      p[n++] = {in, POLLOUT, 0};
    }
    if (out >= 0) {
      out_i = n;
      p[n++] = {out, POLLIN, 0};
    }
    if (err >= 0) {
      err_i = n;
      p[n++] = {err, POLLIN, 0};
    }
    if (!exited_at && st.pidfd >= 0) {
      pid_i = n;
      p[n++] = {st.pidfd, POLLIN, 0};
    }
    milliseconds wait{50};  // without a pidfd the exit is noticed by polling
    if (st.pidfd >= 0 && !exited_at) wait = milliseconds(1000);
    if (exited_at) {
      wait = std::min(wait, std::chrono::duration_cast<milliseconds>(*exited_at + kDrainAfterExit - now) +
                                milliseconds(1));
    }
    if (has_deadline) {
      wait = std::min(wait, std::chrono::duration_cast<milliseconds>(end - now) + milliseconds(1));
    }
    int r = ::poll(p, static_cast<nfds_t>(n), static_cast<int>(std::max<long>(0, wait.count())));
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      CloseFd(in);
      CloseFd(out);
      CloseFd(err);
      st.Terminate(kRunKillGrace);
      return Fail(ErrnoError("poll", e));
    }
    (void)pid_i;
    if (in_i >= 0 && p[in_i].revents != 0) {
      if (p[in_i].revents & (POLLERR | POLLHUP)) {
        CloseFd(in);  // the child closed its stdin: the rest is dropped
      } else {
        ssize_t w = ::write(in, stdin_data.data(), stdin_data.size());
        if (w > 0) {
          stdin_data.remove_prefix(static_cast<size_t>(w));
          if (stdin_data.empty()) CloseFd(in);
        } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
          CloseFd(in);  // EPIPE: the child does not read its input
        }
      }
    }
    if (out_i >= 0 && p[out_i].revents != 0 && !ReadSome(out, res.out)) CloseFd(out);
    if (err_i >= 0 && p[err_i].revents != 0 && !ReadSome(err, res.err)) CloseFd(err);
  }
  CloseFd(in);

  // The pipes closed before the child exited: wait for it up to the deadline.
  if (!res.timed_out && !st.ExitedNoReap()) {
    if (has_deadline) {
      auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
      if (!st.WaitExitNoReap(std::max(left, milliseconds(0)))) res.timed_out = true;
    } else {
      st.WaitExitNoReap(milliseconds(-1));
    }
  }

  // Stop the whole group: at the deadline gracefully, otherwise whatever the
  // child left behind holding the pipes.
  st.Terminate(res.timed_out ? kRunKillGrace : milliseconds(0));
  // Everything in the group is dead now: collect what is still buffered.
  // The group is dead now, so the pipes reach end of file after what is
  // still buffered (unless something outside the group holds them).
  const auto drain_end = Clock::now() + kDrainAfterExit;
  while ((out >= 0 || err >= 0) && Clock::now() < drain_end) {
    struct pollfd p[2];
    int n = 0;
    if (out >= 0) p[n++] = {out, POLLIN, 0};
    if (err >= 0) p[n++] = {err, POLLIN, 0};
    int r = ::poll(p, static_cast<nfds_t>(n), 20);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    for (int i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      if (p[i].fd == out && !ReadSome(out, res.out)) CloseFd(out);
      else if (p[i].fd == err && !ReadSome(err, res.err)) CloseFd(err);
    }
  }
  CloseFd(out);
  CloseFd(err);
  auto status = child.Wait();
  if (!status) return Fail(status.error());
  res.status = *status;
  return res;
}

std::string AskLoginShell(const std::vector<std::string>& shell_args, std::chrono::milliseconds limit) {
  std::string shell = env::Get("SHELL");
  if (shell.empty()) shell = "/bin/sh";
  Options opts;
  opts.argv.push_back(shell);
  opts.argv.insert(opts.argv.end(), shell_args.begin(), shell_args.end());
  opts.pipe_stderr = true;  // captured and dropped
  // A session of its own: at the limit the whole group goes, including
  // anything the profile started that still holds the output pipe.
  opts.new_session = true;
  auto run = Run(std::move(opts), limit);
  if (!run || run->timed_out || !run->status.Success()) return "";
  std::string answer(strings::TrimSpace(run->out));
  struct stat st {};
  if (answer.empty() || ::stat(answer.c_str(), &st) != 0) return "";
  return answer;
}

}  // namespace veltrix::process
