// die_with_parent: the child's group dies with this program, also when it
// is SIGKILLed, and the watchdog never outlives its child.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "support/procs.h"

namespace veltrix::process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testprocs::AllProcesses;
using testprocs::ProcInfo;

// Takes direct children only and does not filter on Live(), so a test that expects an empty list
// also demands that ended children were reaped.
std::vector<ProcInfo> ChildrenOf(pid_t parent) {
  std::vector<ProcInfo> out;
  for (const auto& p : AllProcesses()) {
    if (p.ppid == parent) out.push_back(p);
  }
  return out;
}

// Goes by process group and not by parent, so a grandchild whose parent has died is still counted.
int LiveInGroup(pid_t pgid) {
  int n = 0;
  for (const auto& p : AllProcesses()) n += (p.pgrp == pgid && p.Live()) ? 1 : 0;
  return n;
}

// A pid that is no longer listed counts as dead. Each call takes a new listing, which makes it fit
// for polling.
bool Alive(pid_t pid) {
  for (const auto& p : AllProcesses()) {
    if (p.pid == pid) return p.Live();
  }
  return false;
}

// Returns 0 when the folder cannot be opened, for instance because the process is gone. Waiting
// for exactly 1 therefore cannot succeed just because the process died.
int OpenDescriptors(pid_t pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
  }
  return n;
}

// Tests the condition before the clock, so it is checked at least once even when the limit is zero
// or negative.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Reads one byte at a time so that nothing after the newline is taken from the pipe. End of file
// and errors end the line too, so "" can mean that the writer is gone.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Checks the watchdog of a running child: outside the child's group and
// this program's, in a group of its own, holding one descriptor.
void ExpectOneWatchdog(pid_t child) {
  // Any child of this process other than `child` is taken for a watchdog, so the calling test must
  // have no other children running.
  std::vector<ProcInfo> watchdogs;
  for (const auto& p : ChildrenOf(::getpid())) {
    if (p.pid != child) watchdogs.push_back(p);
  }
  // A failure here leaves only this helper; the calling test goes on.
  ASSERT_EQ(watchdogs.size(), 1u);
  // Being the leader of its own group keeps the watchdog out of reach of a signal sent to the
  // child's group.
  EXPECT_EQ(watchdogs[0].pgrp, watchdogs[0].pid);
  EXPECT_NE(watchdogs[0].pgrp, child);
  // (It closes what the fork gave it right after starting.)
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors(watchdogs[0].pid) == 1; }, 2s));
}

// Orphans of a killed program come to this one (a subreaper) and are reaped
// here, so the tests leave no zombies behind.
class SubreaperScope {
 public:
  // The setting belongs to the whole process, which is why the destructor takes it back.
  SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~SubreaperScope() {
    // Collects only children that have already ended: WNOHANG makes waitpid return 0 while others
    // still run, and -1 means none are left.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
};

// Starts a helper that spawns the children, learns their group ids and watchdogs, then kills the
// helper with SIGKILL, which leaves it no chance to clean up. Every group and every watchdog must
// then disappear.
TEST(DieWithParentTest, KilledProgramTakesEveryGroupWithIt) {
  struct Case {
    int children;
    bool session;
  };
  for (const Case& c : {Case{1, false}, Case{6, false}, Case{3, true}}) {
    SCOPED_TRACE("children " + std::to_string(c.children) + (c.session ? " in sessions" : " in groups"));
    // Declared before the helper and so destroyed after it; its waitpid(-1) would otherwise be
    // able to take the helper's exit status.
    SubreaperScope reaper;
    Options o;
    o.argv = {DIE_HELPER_PATH, std::to_string(c.children), c.session ? "1" : "0"};
    o.pipe_stdin = true;
    o.pipe_stdout = true;
    auto helper = Spawn(o);
    ASSERT_TRUE(helper) << helper.error().message();
    std::set<pid_t> groups;
    // The helper prints one group id per line and then "ready". An empty line means the pipe
    // closed before that.
    for (std::string l = ReadLine(helper->StdoutFd()); l != "ready"; l = ReadLine(helper->StdoutFd())) {
      ASSERT_FALSE(l.empty()) << "the helper ended early";
      groups.insert(static_cast<pid_t>(std::stoi(l)));
    }
    // The ids are in a set, so two children sharing a group would make the count fall short.
    ASSERT_EQ(groups.size(), static_cast<size_t>(c.children));
    std::vector<pid_t> watchdogs;
    // What the helper has as children besides the group leaders are the watchdogs, one for each
    // group.
    for (const auto& p : ChildrenOf(helper->pid())) {
      if (groups.count(p.pid) == 0) watchdogs.push_back(p.pid);
    }
    EXPECT_EQ(watchdogs.size(), groups.size());
    for (pid_t w : watchdogs) {
      // Also makes sure each watchdog is past its start-up before the helper is killed.
      EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors(w) == 1; }, 2s)) << "watchdog " << w;
    }
    // At least two live members, the shell and its grandchild, so the check after the kill covers
    // more than the leader.
    for (pid_t g : groups) EXPECT_GE(LiveInGroup(g), 2) << "group " << g;

    ::kill(helper->pid(), SIGKILL);
    ASSERT_TRUE(helper->Wait());
    const auto killed = Clock::now();
    // The shells and their grandchildren ignore SIGTERM: SIGKILL takes them.
    for (pid_t g : groups) {
      // All groups share one limit of two seconds, counted from the end of the helper. For later
      // groups the remainder may be used up, but WaitUntil still looks once.
      EXPECT_TRUE(WaitUntil([&] { return LiveInGroup(g) == 0; }, std::chrono::duration_cast<std::chrono::milliseconds>(2s - (Clock::now() - killed))))
          << "group " << g << " outlived its program";
    }
    for (pid_t w : watchdogs) {
      EXPECT_TRUE(WaitUntil([&] { return !Alive(w); }, 2s)) << "watchdog " << w << " stayed";
    }
  }
}

TEST(DieWithParentTest, NormalEndsLeaveNoWatchdog) {
  struct Case {
    const char* name;
    const char* script;
    std::function<void(Child&)> end;
  };
  // `end` is how each case finishes its child. The "destructor" case does nothing there and leaves
  // the work to the end of the inner block.
  const std::vector<Case> cases = {
      {"exit and wait", "exit 3",
       [](Child& c) {
         auto st = c.Wait();
         ASSERT_TRUE(st);
         EXPECT_EQ(st->code, 3);
       }},
      {"terminate", "trap '' TERM; sleep 30", [](Child& c) { c.Terminate(100ms); }},
      {"destructor", "sleep 30", [](Child&) {}},
      {"leftover grandchild", "sleep 30 & exit 0",
       [](Child& c) {
         // Wait collects the shell, but the background sleep keeps the group alive, so Terminate
         // still has something to end.
         ASSERT_TRUE(c.Wait());
         c.Terminate();
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      Options o;
      o.argv = {"/bin/sh", "-c", tc.script};
      o.die_with_parent = true;
      auto child = Spawn(o);
      ASSERT_TRUE(child) << child.error().message();
      ExpectOneWatchdog(child->pid());
      tc.end(*child);
    }
    // The child object is already destroyed here, so its clean-up is part of what is checked.
    EXPECT_TRUE(ChildrenOf(::getpid()).empty()) << "a process (or zombie) of ours is left";
  }
}

TEST(DieWithParentTest, RunAndStartFailures) {
  Options o;
  o.argv = {"/bin/sh", "-c", "ls /proc/self/fd; echo done"};
  o.die_with_parent = true;
  auto r = process::Run(o, 5s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.Success());
  // 0, 1, 2 and the descriptor ls opens: neither the watchdog's pipe nor the
  // gate reaches the program.
  std::istringstream in(r->out);
  int count = 0;
  for (std::string l; std::getline(in, l);) count += l != "done" ? 1 : 0;
  EXPECT_LE(count, 4) << r->out;
  EXPECT_TRUE(ChildrenOf(::getpid()).empty());

  // die_with_parent is still set from above, so these failed starts must not leave a watchdog or a
  // zombie behind either.
  o.argv = {"/nonexistent/program"};
  auto bad = Spawn(o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "exec /nonexistent/program: no such file or directory");
  o.argv = {"/bin/true"};
  o.cwd = "/nonexistent-folder";
  EXPECT_FALSE(Spawn(o));
  EXPECT_TRUE(ChildrenOf(::getpid()).empty());
}

TEST(DieWithParentTest, AChildThatRunsLongerThanTheWatchdogsChecksIsLeftAlone) {
  // The watchdog looks at the group once a second; none of those looks may
  // take the child's life.
  Options o;
  // Two and a half seconds span at least two of the watchdog's looks.
  o.argv = {"/bin/sh", "-c", "sleep 2.5; exit 7"};
  o.die_with_parent = true;
  auto child = Spawn(o);
  ASSERT_TRUE(child);
  ExpectOneWatchdog(child->pid());
  auto status = child->Wait();
  ASSERT_TRUE(status);
  // Signal 0 together with code 7 shows that the script reached its own exit and was not killed.
  EXPECT_EQ(status->signal, 0) << status->String();
  EXPECT_EQ(status->code, 7);
}

TEST(DieWithParentTest, WatchdogLeavesOnceTheGroupEndsByItself) {
  Options o;
  // The shell exits at once while the background sleep keeps the group in existence for about 0.3
  // seconds more.
  o.argv = {"/bin/sh", "-c", "sleep 0.3 & exit 0"};
  o.die_with_parent = true;
  auto child = Spawn(o);
  ASSERT_TRUE(child);
  ExpectOneWatchdog(child->pid());
  ASSERT_TRUE(child->Wait());
  pid_t watchdog = 0;
  // Wait has already collected the shell, so the only child left to find is the watchdog; the pid
  // stays 0 if there is none.
  for (const auto& p : ChildrenOf(::getpid())) watchdog = p.pid;
  ASSERT_NE(watchdog, 0) << "the watchdog left while the grandchild ran";
  // Nobody tells it: it sees the group gone after the grandchild ended.
  EXPECT_TRUE(WaitUntil([&] { return !Alive(watchdog); }, 5s));
  // The child's own status was taken by Wait; the check below needs this call to collect the ended
  // watchdog as well.
  child->TryWait();
  EXPECT_TRUE(ChildrenOf(::getpid()).empty());
}

}  // namespace
}  // namespace veltrix::process
