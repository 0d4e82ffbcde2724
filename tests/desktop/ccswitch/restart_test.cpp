// Restarting CC Switch: by executable, with a real stand-in program and with
// the look-up, the signals and the start injected.
#include "desktop/ccswitch/app.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/process.h"

namespace veltrix::ccswitch {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veltrix-ccrestart-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    env::ResetOverridesForTest();
    // A copy of its own, so only this test's processes run this executable.
    exe_ = dir_ + "/bin/cc-switch";
    fsys::create_directories(dir_ + "/bin");
    fsys::copy_file(std::string(VELTRIX_BINARY_DIR) + "/tests/fakes/fake_ccswitch/fake_ccswitch", exe_);
    env::Set("PATH", dir_ + "/bin:" + env::Get("PATH"));
    env::Set("FAKE_CCSWITCH_LOG", dir_ + "/started.log");
  }
  void TearDown() override {
    // Detached programs are not children of the test and would outlive it. They are killed while
    // the folder still exists, since the look-up goes by the path of the executable.
    for (pid_t pid : process::FindProcessesByExecutable(exe_)) ::kill(pid, SIGKILL);
    env::ResetOverridesForTest();
    std::error_code ec;
    fsys::remove_all(dir_, ec);
  }

  // Starts the application the way a user would have, and waits until it
  // has set up its signal handling (it logs its pid then).
  pid_t StartFirst() {
    auto pid = process::StartDetached({exe_});
    EXPECT_TRUE(pid) << (pid ? "" : pid.error().message());
    // EXPECT does not stop the function, so a failed start has to leave here before the pid is
    // dereferenced.
    if (!pid) return -1;
    EXPECT_TRUE(waitForProcessState([&] { return Started(*pid); }, true, 10s, 10ms));
    return *pid;
  }
  // Compares whole lines, so pid 12 is not found in a line holding 123. While the log does not
  // exist yet, the first getline fails and the answer is false.
  bool Started(pid_t pid) const {
    std::ifstream in(dir_ + "/started.log");
    std::string line;
    while (std::getline(in, line)) {
      if (line == std::to_string(pid)) return true;
    }
    return false;
  }

  std::string dir_;
  std::string exe_;
};

TEST_F(RestartTest, AProgramThatQuitsOnSIGTERMIsReplacedByANewOne) {
  pid_t old = StartFirst();
  ASSERT_TRUE(RestartApp()) << "restart";
  auto now = process::FindProcessesByExecutable(exe_);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], old);
}

TEST_F(RestartTest, AProgramThatIgnoresSIGTERMIsKilledAndReplaced) {
  auto start = std::chrono::steady_clock::now();
  // Has to be set before the start, because a program receives its environment when it is
  // launched.
  env::Set("FAKE_CCSWITCH_IGNORE_TERM", "1");
  pid_t old = StartFirst();
  RestartOptions opts;
  opts.QuitWait = 300ms;  // the real three seconds change nothing but the test's length
  auto r = RestartApp(opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, opts.QuitWait);
  auto now = process::FindProcessesByExecutable(exe_);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], old);
}

TEST_F(RestartTest, TheLookUpMatchesTheExecutableNotTheCommandLine) {
  // A process whose command line names the path but runs another program.
  process::Options o;
  // After "-c" and its script, the next argument only becomes $0 of the shell. The path therefore
  // shows up in the command line while /bin/sh is what runs.
  o.argv = {"/bin/sh", "-c", "sleep 30", exe_};
  auto other = process::Spawn(o);
  ASSERT_TRUE(other);
  EXPECT_TRUE(process::FindProcessesByExecutable(exe_).empty());
  pid_t own = StartFirst();
  EXPECT_EQ(process::FindProcessesByExecutable(exe_), std::vector<pid_t>{own});
  // Through a link to it, too.
  fsys::create_symlink(exe_, dir_ + "/link");
  EXPECT_EQ(process::FindProcessesByExecutable(dir_ + "/link"), std::vector<pid_t>{own});
  EXPECT_TRUE(process::FindProcessesByExecutable(dir_ + "/missing").empty());
}

TEST_F(RestartTest, ADetachedProgramIsNotOurChildAndRunsInASessionOfItsOwn) {
  pid_t pid = StartFirst();
  ASSERT_GT(pid, 0);
  int status = 0;
  // -1 with ECHILD means the kernel does not count the process as our child, so the test cannot
  // leave it behind as a zombie.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // The session its (gone) intermediate process made; not a leader itself,
  // so it never takes a terminal.
  EXPECT_NE(::getsid(pid), ::getsid(0));
  EXPECT_NE(::getsid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgid(0));
  // Its streams are /dev/null.
  for (int fd = 0; fd < 3; ++fd) {
    EXPECT_EQ(fsys::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)), "/dev/null");
  }
}

TEST_F(RestartTest, DetachedStartReportsAMissingProgram) {
  auto r = process::StartDetached({dir_ + "/nope"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exec " + dir_ + "/nope: no such file or directory");
}

// Records what RestartApp does; the signals keep their order, so tests can check the escalation
// and not just the set of signals.
struct Fake {
  std::vector<std::pair<pid_t, int>> signals;
  int starts = 0;
};

// The returned options refer to fake, so it must outlive them. Signals are recorded without
// changing what find returns: a constant list stands for processes that refuse to die, an empty
// one for a program that does not appear.
RestartOptions Injected(Fake& fake, std::function<std::vector<pid_t>()> find,
                        std::function<Result<void>()> start = [] { return Result<void>{}; }) {
  RestartOptions o;
  o.Executable = "/opt/cc-switch";
  o.FindProcesses = [find](const std::string&) { return find(); };
  o.Signal = [&fake](pid_t pid, int sig) { fake.signals.push_back({pid, sig}); };
  o.Start = [&fake, start](const std::string&) {
    ++fake.starts;
    return start();
  };
  o.QuitWait = 30ms;
  o.KillWait = 30ms;
  o.StartWait = 30ms;
  o.Poll = 5ms;
  return o;
}

TEST(RestartFailureTest, Messages) {
  {
    Fake fake;
    // Both pids stay listed through both waits, so each gets SIGTERM first and SIGKILL after.
    // Since they are still there at the end, no new instance is started.
    auto r = RestartApp(Injected(fake, [] { return std::vector<pid_t>{41, 42}; }));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "重启 CC Switch.app 失败: 无法停止旧进程");
    EXPECT_EQ(fake.starts, 0);
    std::vector<std::pair<pid_t, int>> want = {{41, SIGTERM}, {42, SIGTERM}, {41, SIGKILL}, {42, SIGKILL}};
    EXPECT_EQ(fake.signals, want);
  }
  {
    Fake fake;
    auto r = RestartApp(Injected(fake, [] { return std::vector<pid_t>{}; },
                                 [] { return Result<void>(Fail("exec cc-switch: no such file or directory")); }));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "重启 CC Switch.app 失败: exec cc-switch: no such file or directory");
    EXPECT_TRUE(fake.signals.empty());
  }
  {
    Fake fake;
    // The start reports success, but the look-up keeps returning nothing, so the start wait runs
    // out. One start shows that it is not retried.
    auto r = RestartApp(Injected(fake, [] { return std::vector<pid_t>{}; }));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "重启 CC Switch.app 失败: 新进程未在预期时间内启动");
    EXPECT_EQ(fake.starts, 1);
  }
}

TEST(RestartFailureTest, WithoutTheProgramOnPathTheStartFails) {
  env::ResetOverridesForTest();
  char tmpl[] = "/tmp/veltrix-ccempty-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  env::Set("PATH", tmpl);
  RestartOptions o;
  o.StartWait = 10ms;
  auto r = RestartApp(o);
  // Undone before the assertions, because a failed ASSERT returns at once and would leave the
  // empty PATH to later tests.
  env::ResetOverridesForTest();
  fsys::remove_all(tmpl);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "重启 CC Switch.app 失败: exec cc-switch: no such file or directory");
}

TEST(WaitForProcessStateTest, ChecksAtOnceThenGivesUpAfterTheDeadline) {
  int calls = 0;
  // With a timeout of 0 the condition is still checked once, and ++calls > 0 holds on that first
  // call. The second half uses a condition that fails, and the count of 1 shows that no further
  // check follows.
  EXPECT_TRUE(waitForProcessState([&] { return ++calls > 0; }, true, 0ms, 1ms));
  EXPECT_EQ(calls, 1);
  calls = 0;
  auto r = waitForProcessState([&] { return ++calls < 0; }, true, 0ms, 1ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timeout waiting for process state");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace veltrix::ccswitch
