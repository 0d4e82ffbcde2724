// Child processes: spawn with argv, environment, working folder and pipes.
//
// Every child runs in its own process group (or session), so stopping it
// stops everything it started: Terminate() and the destructor signal the
// whole group, first SIGTERM then SIGKILL, and always reap. A Child never
// leaves a zombie or an orphan behind.
//
// SIGPIPE is ignored process-wide (IgnoreSIGPIPE); writes to a closed pipe
// come back as errors.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veltrix::process {

struct Options {
  // argv[0] is looked up in the PATH of `env` (or of this process when env
  // is nullopt) unless it contains a "/".
  std::vector<std::string> argv;
  // "NAME=value" entries; nullopt = env::Environ().
  std::optional<std::vector<std::string>> env;
  // Working folder of the child; "" = this process's.
  std::string cwd;
  bool pipe_stdin = false;   // else stdin is /dev/null
  bool pipe_stdout = false;  // else inherited
  bool null_stdout = false;  // stdout on /dev/null when not piped
  bool pipe_stderr = false;  // else inherited (or stdout, see below)
  // stderr goes wherever stdout goes (into the stdout pipe when piped).
  bool stderr_to_stdout = false;
  // setsid() instead of a new process group (the child leaves the terminal).
  bool new_session = false;
  // The child's whole group is killed when this program ends in any way,
  // SIGKILL and exec included. A watchdog process (outside the group and in
  // a group of its own, holding no descriptor but its end of a pipe) waits
  // for end of file on a pipe whose write end only this program holds
  // (close-on-exec, never inherited); at end of file it sends SIGKILL to the
  // group (no SIGTERM first: with nobody left to read it, a graceful stop
  // would let the agent go on working). It is told to leave, and
  // reaped, once the group has been killed or is gone; it also leaves on
  // its own when it sees the group gone. The child does not exec before its
  // watchdog runs.
  bool die_with_parent = false;
};


struct RunResult;

struct ExitStatus {
  int code = -1;   // exit code, -1 when killed by a signal
  int signal = 0;  // the terminating signal, 0 when exited
  bool Exited() const { return signal == 0 && code >= 0; }
  bool Success() const { return signal == 0 && code == 0; }
  // Go's text: "exit status 1", "signal: killed", "signal: terminated".
  std::string String() const;
};

// A started child. Movable, not copyable. Thread-safe: Wait() on one thread
// while another calls Terminate()/SignalGroup() is fine; a reaped pid is never
// signalled.
class Child {
 public:
  Child();
  // When still running: Terminate(kDestructorGrace). Leftovers of an exited
  // child's group are killed too.
  ~Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  static constexpr std::chrono::milliseconds kDefaultGrace{2000};
  static constexpr std::chrono::milliseconds kDestructorGrace{500};

  bool valid() const;
  pid_t pid() const;   // also the process group id
  int StdinFd() const;   // -1 when not piped or closed
  int StdoutFd() const;  // -1 when not piped or closed; the caller reads it
  int StderrFd() const;  // -1 when not piped or closed

  // Closes the write end of stdin (the child sees end of file).
  void CloseStdin();
  // Writes all of `data` to stdin; EPIPE and other failures are errors.
  Result<void> WriteStdin(std::string_view data);
  // Closes the parent's ends of stdout/stderr (after reading them).
  void CloseStdout();
  void CloseStderr();

  // Blocks until the child exits and reaps it; later calls return the same
  // status.
  Result<ExitStatus> Wait();
  // The status when the child has exited (reaping it), else nullopt.
  std::optional<ExitStatus> TryWait();
  // Waits up to `timeout` for the child to exit; true when it did (reaped).
  bool WaitFor(std::chrono::milliseconds timeout);
  // Sends `sig` to the child's process group (no-op once the group is known
  // to be gone).
  void SignalGroup(int sig);
  // SIGTERM to the group, up to `grace` for the child to exit, then SIGKILL
  // to the group and reap. The group is killed even when the child itself
  // already exited, so grandchildren die too.
  void Terminate(std::chrono::milliseconds grace = kDefaultGrace);

  struct State;  // implementation detail

 private:
  friend Result<Child> Spawn(const Options& opts);
  friend Result<RunResult> Run(Options opts, std::chrono::milliseconds deadline,
                               std::string_view stdin_data);
  explicit Child(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
};

// Starts a child. An exec failure is reported here, e.g.
// "exec claude: no such file or directory".
Result<Child> Spawn(const Options& opts);

struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;  // empty when stderr is not captured separately
  bool timed_out = false;
};

// Runs a child to completion with stdout and stderr captured (the pipe_*
// flags of `opts` are set here; stderr_to_stdout is honoured), feeding it
// `stdin_data` then end of file. At `deadline` the group is terminated
// (short grace, then SIGKILL) and timed_out is set. Output held open by a
// grandchild after the child exited is drained briefly, then the group is
// killed. Whatever is left in the group when the child exits is killed too.
// A deadline <= 0 means none.
Result<RunResult> Run(Options opts, std::chrono::milliseconds deadline,
                      std::string_view stdin_data = {});

// Ignores SIGPIPE process-wide; idempotent.
void IgnoreSIGPIPE();

// Asks the user's login shell ($SHELL, else /bin/sh) where a program is:
// runs the shell with `shell_args` in a session of its own, stdin from
// /dev/null and its error output dropped, and yields its trimmed output when
// the shell succeeds and the output names an existing file; else "". At
// `limit` the shell's whole process group is killed and the answer is "".
std::string AskLoginShell(const std::vector<std::string>& shell_args, std::chrono::milliseconds limit);

// Go exec.LookPath: a name with "/" is checked directly, else each entry of
// `path_env` (":"-separated; an empty entry means "."). Executable regular
// files only. "" when not found.
std::string LookPath(std::string_view name, std::string_view path_env);

// Starts a program that must outlive this one (an application the user
// keeps using): in a session of its own, with stdin, stdout and stderr on
// /dev/null, no other descriptor inherited, and not our child (it is started
// through an intermediate process that exits at once), so no Child handle,
// watchdog or process-group kill of ours ever reaches it. argv[0] is looked
// up in this process's PATH unless it contains a "/". Returns its pid; an
// exec failure is reported here ("exec cc-switch: no such file or directory").
Result<pid_t> StartDetached(const std::vector<std::string>& argv);

// The processes (of any user we may inspect) whose executable,
// /proc/<pid>/exe, is the file at `path` (symbolic links in `path`
// resolved). Zombies and processes whose executable cannot be read do not
// count. Ascending pid order; empty when `path` does not exist.
std::vector<pid_t> FindProcessesByExecutable(const std::string& path);

}  // namespace veltrix::process
