// Restarting the CC Switch application so that it reads the provider store
// again.
//
// The application is the executable `cc-switch` (looked up on PATH when the
// restart runs, unless a path is given). Quitting sends SIGTERM to every
// process whose executable (/proc/<pid>/exe) is that file, and SIGKILL to
// those still there after QuitWait; starting runs it detached (a session of
// its own, streams on /dev/null, not our child).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace veltrix::ccswitch {

inline constexpr const char* kExecutableName = "cc-switch";

struct RestartOptions {
  // The executable; "" = kExecutableName on PATH at call time.
  std::string Executable;
  // The processes running that executable (default: by /proc/<pid>/exe).
  std::function<std::vector<pid_t>(const std::string& executable)> FindProcesses;
  // Sends a signal to one process (default: kill(2)).
  std::function<void(pid_t, int)> Signal;
  // Starts the executable detached (default: process::StartDetached).
  std::function<Result<void>(const std::string& executable)> Start;
  std::chrono::milliseconds QuitWait{3000};
  std::chrono::milliseconds KillWait{3000};
  std::chrono::milliseconds StartWait{5000};
  std::chrono::milliseconds Poll{200};
};

Result<void> RestartApp();
Result<void> RestartApp(const RestartOptions& options);

// Checks at once, then every `poll`, until `running()` equals `want`;
// fails with "timeout waiting for process state" on the first check after
// the deadline.
Result<void> waitForProcessState(const std::function<bool()>& running, bool want,
                                 std::chrono::milliseconds timeout, std::chrono::milliseconds poll);

}  // namespace veltrix::ccswitch
