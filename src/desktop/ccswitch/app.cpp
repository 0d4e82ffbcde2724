/*
 * Restarts the CC Switch program: finds the processes of its executable, asks them to quit, kills
 * those that stay, then starts a new one and waits until it shows up. Each step is confirmed by
 * polling the process list through waitForProcessState. The process search, signal and start can
 * be replaced through RestartOptions.
 */
#include "desktop/ccswitch/app.h"

#include <signal.h>

#include <thread>

#include "base/env.h"
#include "base/process.h"
#include "base/syserr.h"

namespace veltrix::ccswitch {
namespace {

constexpr const char* kRestartFailed = "重启 CC Switch.app 失败";

}  // namespace

Result<void> waitForProcessState(const std::function<bool()>& running, bool want,
                                 std::chrono::milliseconds timeout, std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so a zero timeout still gets one check. With a 100 ms timeout
    // and 30 ms poll, checks fall near 0, 30, 60, 90 and 120 ms, and the last one fails.
    if (running() == want) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail("timeout waiting for process state", ErrorKind::kTimeout);
    }
    std::this_thread::sleep_for(poll);
  }
}

Result<void> RestartApp() { return RestartApp(RestartOptions{}); }

Result<void> RestartApp(const RestartOptions& options) {
  std::string exe = options.Executable;
  if (exe.empty()) exe = process::LookPath(kExecutableName, env::Get("PATH"));
  if (exe.empty()) exe = kExecutableName;  // the start below reports it missing

  auto find = options.FindProcesses ? options.FindProcesses
                                    : [](const std::string& path) { return process::FindProcessesByExecutable(path); };
  auto signal = options.Signal ? options.Signal : [](pid_t pid, int sig) { ::kill(pid, sig); };
  auto start = options.Start ? options.Start : [](const std::string& path) -> Result<void> {
    auto pid = process::StartDetached({path});
    if (!pid) return Fail(pid.error());
    return {};
  };
  // Searches afresh on each call, so every poll sees the current processes.
  auto running = [&] { return !find(exe).empty(); };
  // Only the processes running this very executable are asked to quit: a
  // pattern over command lines would also match other programs.
  auto signal_all = [&](int sig) {
    for (pid_t pid : find(exe)) signal(pid, sig);
  };

  // With nothing running this sends no signal, and the wait below succeeds on its first check.
  signal_all(SIGTERM);
  if (!waitForProcessState(running, false, options.QuitWait, options.Poll)) {
    signal_all(SIGKILL);
    if (!waitForProcessState(running, false, options.KillWait, options.Poll)) {
      return Fail(std::string(kRestartFailed) + ": 无法停止旧进程");
    }
  }
  if (auto r = start(exe); !r) return Fail(Error::Wrap(kRestartFailed, r.error()));
  if (!waitForProcessState(running, true, options.StartWait, options.Poll)) {
    return Fail(std::string(kRestartFailed) + ": 新进程未在预期时间内启动", ErrorKind::kTimeout);
  }
  return {};
}

}  // namespace veltrix::ccswitch
