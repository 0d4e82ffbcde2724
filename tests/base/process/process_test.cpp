/*
 * Starts real /bin/sh scripts and checks what the process API reports about them: status, pipes,
 * environment, groups, signal state and cleanup. Some tests hold the Child that Spawn returns and
 * drive its descriptors, waits and termination by hand, while others let Run do the whole exchange
 * under a time limit. Where a test depends on a trap or a background process, the script first
 * prints a line, and reading it shows that the setup is done. Sleeps of 37 s are there to be
 * killed, so a test that finishes quickly shows that nobody waited for them. Files go under HOME,
 * which the binary's global test environment points at a temporary folder.
 */
#include "base/process.h"
#include "support/procs.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "base/fs.h"

namespace veltrix::process {
namespace {

using namespace std::chrono_literals;

Options Sh(const std::string& script) {
  Options o;
  o.argv = {"/bin/sh", "-c", script};
  return o;
}

// True when no live process (zombies waiting for init do not count) is left
// in process group `pgid`. Waits up to 2 s for killed processes to vanish.
bool GroupGone(pid_t pgid) {
  auto end = std::chrono::steady_clock::now() + 2s;
  for (;;) {
    // Signal 0 sends nothing and only probes. ESRCH means that the group has no member at all, not
    // even a zombie.
    if (::kill(-pgid, 0) == -1 && errno == ESRCH) return true;
    bool live = false;
    // The probe also succeeds for a group of zombies, so the process list decides whether a member
    // is still live.
    for (const auto& p : testprocs::AllProcesses()) live = live || (p.pgrp == pgid && p.Live());
    if (!live) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop. End of file comes only when the last write
    // end is closed, so a background process that holds the pipe keeps this call blocked.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads up to and including the first newline.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  // One byte per read leaves whatever follows the newline in the pipe for the next reader. At end
  // of file the text so far is returned, so an empty string means that no writer was left.
  while (::read(fd, &c, 1) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

TEST(ExitStatusTest, GoText) {
  // A status holds either an exit code or a signal: death by signal is code -1 with the signal
  // number, and Exited() is then false.
  struct Case {
    ExitStatus s;
    std::string text;
    bool exited;
  } cases[] = {
      {{0, 0}, "exit status 0", true},
      {{1, 0}, "exit status 1", true},
      {{-1, SIGKILL}, "signal: killed", false},
      {{-1, SIGTERM}, "signal: terminated", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.s.String(), c.text);
    EXPECT_EQ(c.s.Exited(), c.exited) << c.text;
  }
}

TEST(SpawnTest, ExitCodesAndSignals) {
  // In the scripts $$ is the shell's own pid, so the last two rows make the child itself die from
  // a signal.
  struct Case {
    std::string script;
    int code;
    int sig;
  } cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"exit 255", 255, 0},
      {"kill -KILL $$", -1, SIGKILL},
      {"kill -TERM $$", -1, SIGTERM},
  };
  for (const auto& c : cases) {
    auto child = Spawn(Sh(c.script));
    ASSERT_TRUE(child) << child.error().message();
    auto st = child->Wait();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->code, c.code) << c.script;
    EXPECT_EQ(st->signal, c.sig) << c.script;
    // Later calls return the cached status.
    auto again = child->Wait();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code, c.code);
    EXPECT_EQ(child->TryWait()->signal, c.sig);
  }
}

TEST(SpawnTest, StartFailuresAreErrors) {
  std::string tmp = env::Get("HOME");
  std::string plain = tmp + "/plain.txt";
  ASSERT_TRUE(fs::WriteFileAtomic(plain, "hello", 0644));
  std::string garbage = tmp + "/garbage";
  // The execute bit gets this file past the permission check, so the failure comes from its
  // content, unlike plain.txt, which fails for want of that bit.
  ASSERT_TRUE(fs::WriteFileAtomic(garbage, "\x01\x02\x03\x04 not a program", 0755));

  // The last row passes the length 3 explicitly because a string built from the bare literal would
  // stop at the NUL and become a valid "a".
  struct Case {
    Options opts;
    std::string message;
  } cases[] = {
      {{.argv = {"veltrix-no-such-program"}}, "exec veltrix-no-such-program: no such file or directory"},
      {{.argv = {"/nonexistent/prog"}}, "exec /nonexistent/prog: no such file or directory"},
      {{.argv = {plain}}, "exec " + plain + ": permission denied"},
      {{.argv = {garbage}}, "exec " + garbage + ": exec format error"},
      {{.argv = {"/bin/true"}, .cwd = "/nonexistent-dir"}, "chdir /nonexistent-dir: no such file or directory"},
      {{.argv = {}}, "exec: no command"},
      {{.argv = {"/bin/echo", std::string("a\0b", 3)}}, "exec /bin/echo: invalid argument"},
  };
  for (const auto& c : cases) {
    auto child = Spawn(c.opts);
    // Failures of chdir and exec must come back from Spawn itself, not as a started child with an
    // odd exit code.
    ASSERT_FALSE(child) << c.message;
    EXPECT_EQ(child.error().message(), c.message);
  }
  auto missing = Spawn({.argv = {"veltrix-no-such-program"}});
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
}

TEST(SpawnTest, PipesRoundTrip) {
  Options o = Sh("cat; echo oops >&2");
  o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = true;
  auto child = Spawn(o);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_GE(child->StdinFd(), 0);
  ASSERT_GE(child->StdoutFd(), 0);
  ASSERT_GE(child->StderrFd(), 0);
  std::string big(200000, 'x');  // larger than a pipe buffer
  std::string out;
  // The reader has to run before the write starts. cat echoes while it reads, so with 200000 bytes
  // both pipes would fill up and cat and WriteStdin would wait for each other.
  std::thread reader([&] { out = ReadAll(child->StdoutFd()); });
  ASSERT_TRUE(child->WriteStdin(big));
  // cat ends only at end of file; without this close, reader.join() would never return.
  child->CloseStdin();
  EXPECT_EQ(child->StdinFd(), -1);
  reader.join();
  EXPECT_EQ(out, big);
  EXPECT_EQ(ReadAll(child->StderrFd()), "oops\n");
  EXPECT_EQ(child->Wait()->code, 0);
}

TEST(SpawnTest, UnpipedStreams) {
  // stdin is /dev/null when not piped; stderr can join stdout.
  Options o = Sh("cat; echo to-err >&2; echo to-out");
  o.pipe_stdout = true;
  o.stderr_to_stdout = true;
  auto child = Spawn(o);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->StdinFd(), -1);
  EXPECT_EQ(child->StderrFd(), -1);
  EXPECT_EQ(ReadAll(child->StdoutFd()), "to-err\nto-out\n");
  EXPECT_EQ(child->Wait()->code, 0);
}

TEST(SpawnTest, WriteToExitedChildIsAnError) {
  Options o = Sh("exec 0<&-; exit 0");
  o.pipe_stdin = true;
  auto child = Spawn(o);
  ASSERT_TRUE(child);
  // Waiting first makes sure the shell is gone. A write to a live child could land in the pipe
  // buffer and succeed.
  ASSERT_TRUE(child->Wait());
  // No SIGPIPE kills the test: the write fails with EPIPE.
  auto r = child->WriteStdin(std::string(100000, 'y'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write stdin: broken pipe");
}

TEST(SpawnTest, EnvironmentCwdAndPath) {
  std::string home = env::Get("HOME");
  std::string bin = home + "/bin";
  ASSERT_TRUE(fs::MkdirAll(bin));
  ASSERT_TRUE(fs::WriteFileAtomic(bin + "/veltrix-hello", "#!/bin/sh\necho \"hello $GREETING from $(pwd)\"\n", 0755));

  // An explicit environment: argv[0] is found in its PATH, cwd applies, and
  // nothing of ours leaks in.
  Options o;
  o.argv = {"veltrix-hello"};
  o.env = std::vector<std::string>{"PATH=" + bin + ":/usr/bin:/bin", "GREETING=hi"};
  o.cwd = "/tmp";
  auto r = process::Run(o, 5s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "hello hi from /tmp\n");

  // An empty vector is still an explicit environment, one with no entries. Leaving env unset gives
  // the child env::Environ() instead.
  auto r2 = process::Run({.argv = {"/bin/sh", "-c", "echo \"[$HOME]\""}, .env = std::vector<std::string>{}}, 5s);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->out, "[]\n");

  // The default environment is env::Environ(), overrides included.
  env::Set("VELTRIX_PROCESS_TEST", "from-override");
  auto r3 = process::Run(Sh("echo \"$VELTRIX_PROCESS_TEST\""), 5s);
  // Reset before the assertions, because a failing ASSERT returns at once and would leave the
  // override set for later tests.
  env::ResetOverridesForTest();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->out, "from-override\n");
}

TEST(SpawnTest, OwnProcessGroupOrSession) {
  for (bool session : {false, true}) {
    Options o = Sh("sleep 37");
    o.new_session = session;
    auto child = Spawn(o);
    ASSERT_TRUE(child);
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    // A new session also makes its leader a group leader, so the check above holds in both rounds
    // and only this one tells them apart.
    EXPECT_EQ(::getsid(child->pid()) == child->pid(), session);
    child->Terminate(1s);
    EXPECT_TRUE(GroupGone(child->pid()));
  }
}

TEST(SpawnTest, NoDescriptorsLeakIntoChild) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately not close-on-exec
  Options o = Sh("ls /proc/self/fd");
  auto r = process::Run(o, 5s);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(r);
  // 0, 1, 2 and the descriptor ls opens to list the folder.
  std::istringstream in(r->out);
  int count = 0;
  for (std::string l; std::getline(in, l);) ++count;
  // Both ends of the pipe above leaking through would make six entries.
  EXPECT_LE(count, 4) << r->out;
}

// The child starts with an empty signal mask and SIGPIPE at its default,
// whatever the starting thread blocks, handles or ignores.
TEST(SpawnTest, ChildStartsWithACleanSignalState) {
  struct sigaction handler {};
  handler.sa_handler = [](int) {};
  struct sigaction old_usr1 {};
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &old_usr1), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  sigaddset(&block, SIGTERM);
  // A blocked mask survives exec, so without a reset the child would start with SIGTERM and
  // SIGUSR2 blocked.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  auto r = process::Run(Sh("exec grep -E '^Sig(Blk|Ign)' /proc/self/status"), 5s);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  auto field = [&](const std::string& name) {
    size_t at = r->out.find(name + ":");
    EXPECT_NE(at, std::string::npos) << r->out;
    // A missing field yields all bits set, so the checks below fail rather than pass by accident.
    // strtoull skips the tab after the colon and reads the hex mask.
    return at == std::string::npos ? ~0ull : std::strtoull(r->out.c_str() + at + name.size() + 1, nullptr, 16);
  };
  EXPECT_EQ(field("SigBlk"), 0u) << r->out;
  // Signal n is bit n - 1 of the mask: SIGPIPE is 13 on Linux, so this tests bit 12, 0x1000.
  EXPECT_EQ(field("SigIgn") & (1ull << (SIGPIPE - 1)), 0u) << r->out;
}

// Children started from several threads at once each get their own
// arguments, pipes and status, with and without a watchdog.
TEST(SpawnTest, ConcurrentStartsFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 12;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // For t = 2 and i = 9 the word is "2-9": the child reads "in-2-9", prints "in-2-9 2-9" and
        // exits with 9 % 7 = 2, and as i is odd it has die_with_parent set.
        const std::string word = std::to_string(t) + "-" + std::to_string(i);
        Options o = Sh("read x; echo \"$x $1\"; exit $2");
        // The argument after an sh -c script becomes $0, so this fills that slot and the next two
        // arrive as $1 and $2.
        o.argv.push_back("sh");
        o.argv.push_back(word);
        o.argv.push_back(std::to_string(i % 7));
        o.die_with_parent = (i % 2) == 1;
        auto r = process::Run(o, 10s, "in-" + word + "\n");
        if (!r) {
          ADD_FAILURE() << word << ": " << r.error().message();
          continue;
        }
        EXPECT_EQ(r->out, "in-" + word + " " + word + "\n");
        EXPECT_EQ(r->status.code, i % 7);
        if (r->out == "in-" + word + " " + word + "\n" && r->status.code == i % 7) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
}

TEST(RunTest, CapturesOutputAndStatus) {
  auto r = process::Run(Sh("read line; echo \"got $line\"; echo err >&2; exit 7"), 5s, "input\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "got input\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status.code, 7);
  EXPECT_FALSE(r->timed_out);

  // Large stdout and stderr at once do not deadlock.
  auto big = process::Run(Sh("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; cat >/dev/null"), 10s,
                 std::string(300000, 'z'));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->out.size(), 300000u);
  EXPECT_EQ(big->err.size(), 300000u);

  // A child that never reads its input still finishes.
  auto deaf = process::Run(Sh("exit 0"), 5s, std::string(1 << 20, 'q'));
  ASSERT_TRUE(deaf);
  EXPECT_EQ(deaf->status.code, 0);
}

TEST(RunTest, DeadlineKillsWholeGroup) {
  // The shell ignores SIGTERM, and so do the children it starts; one of
  // them holds the output pipe. The shell reports its group id first.
  auto start = std::chrono::steady_clock::now();
  // An ignored signal stays ignored across fork and exec, which is how the sleeps come to ignore
  // SIGTERM too.
  auto r = process::Run(Sh("trap '' TERM; echo $$; sleep 37 & sleep 37"), 300ms);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  pid_t pgid = std::atoi(r->out.c_str());
  // A pid of 0 from empty output would make GroupGone probe the test's own group.
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(GroupGone(pgid));
}

TEST(RunTest, GrandchildHoldingPipeDoesNotHang) {
  auto start = std::chrono::steady_clock::now();
  auto r = process::Run(Sh("echo $$; sleep 37 & exit 4"), 20s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->status.code, 4);
  // Far below both the 20 s limit and the 37 s sleep, so Run waited neither for the limit nor for
  // end of file on the pipe that the sleep holds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  pid_t pgid = std::atoi(r->out.c_str());
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(GroupGone(pgid));
}

TEST(RunTest, ChildClosingPipesEarlyIsWaitedFor) {
  // Both output pipes reach end of file about 0.2 s before the exit. Run must not take that for
  // the end of the child, or the code 5 would be lost.
  auto r = process::Run(Sh("echo early; exec >&- 2>&-; sleep 0.2; exit 5"), 10s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "early\n");
  EXPECT_EQ(r->status.code, 5);
}

TEST(ChildTest, TerminateTree) {
  struct Case {
    std::string script;
    int signal;
  } cases[] = {
      // Dies on SIGTERM; its background child must die too.
      {"sleep 37 & echo ready; sleep 37", SIGTERM},
      // Ignores SIGTERM: killed after the grace period.
      {"trap '' TERM; sleep 37 & echo ready; sleep 37", SIGKILL},
  };
  for (const auto& c : cases) {
    Options o = Sh(c.script);
    o.pipe_stdout = true;
    auto child = Spawn(o);
    ASSERT_TRUE(child);
    pid_t pgid = child->pid();
    // "ready" comes after the trap and the background start, so Terminate cannot arrive before
    // either is in place.
    ASSERT_EQ(ReadLine(child->StdoutFd()), "ready\n");
    EXPECT_FALSE(child->TryWait());
    EXPECT_FALSE(child->WaitFor(50ms));
    child->Terminate(300ms);
    auto st = child->Wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, c.signal) << c.script;
    EXPECT_TRUE(GroupGone(pgid)) << c.script;
    // A stray signal to a reaped child is a no-op.
    child->SignalGroup(SIGTERM);
    child->Terminate(10ms);
  }
}

TEST(ChildTest, TerminateAfterLeaderExitedKillsLeftovers) {
  Options o = Sh("sleep 37 & exit 0");
  o.pipe_stdout = true;  // held open by the sleep
  auto child = Spawn(o);
  ASSERT_TRUE(child);
  pid_t pgid = child->pid();
  // Reaping the leader does not end the group: its id stays in use while the sleep is a member, so
  // pgid still names the right processes.
  ASSERT_EQ(child->Wait()->code, 0);
  EXPECT_FALSE(::kill(-pgid, 0) == -1 && errno == ESRCH);  // the sleep is still there
  child->Terminate(100ms);
  EXPECT_TRUE(GroupGone(pgid));
  EXPECT_EQ(ReadLine(child->StdoutFd()), "");  // the pipe's last writer is gone
}

TEST(ChildTest, DestructorKillsAndReaps) {
  pid_t pgid = 0;
  {
    Options o = Sh("trap '' TERM; sleep 37 & echo ready; sleep 37");
    o.pipe_stdout = true;
    auto child = Spawn(o);
    ASSERT_TRUE(child);
    // Copied out because the Child is destroyed at the end of this block, before the checks.
    pgid = child->pid();
    ASSERT_EQ(ReadLine(child->StdoutFd()), "ready\n");
  }
  EXPECT_TRUE(GroupGone(pgid));
  // Reaped: it is no longer our child.
  EXPECT_EQ(::waitpid(pgid, nullptr, WNOHANG), -1);
  // A zombie left behind would have made waitpid return its pid, and a child still running would
  // have given 0.
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildTest, WaitWhileAnotherThreadTerminates) {
  // Which thread sees the exit first varies from round to round. Either way the waiter must get
  // the real status.
  for (int i = 0; i < 5; ++i) {
    auto child = Spawn(Sh("sleep 37"));
    ASSERT_TRUE(child);
    Result<ExitStatus> st;
    std::thread waiter([&] { st = child->Wait(); });
    std::thread stopper([&] {
      child->SignalGroup(SIGTERM);
      child->Terminate(200ms);
    });
    // Both threads use child and st by reference, so they are joined before st is read and before
    // either goes out of scope.
    stopper.join();
    waiter.join();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGTERM);
  }
}

TEST(ChildTest, WaitForAndMove) {
  auto child = Spawn(Sh("sleep 0.1; exit 2"));
  ASSERT_TRUE(child);
  Child moved = std::move(*child);
  // The moved-from Child still sits in the result and will be destroyed as well. It must have
  // given up the pid, or two objects would claim one process.
  EXPECT_FALSE(child->valid());
  EXPECT_EQ(child->pid(), -1);
  EXPECT_TRUE(moved.WaitFor(5s));
  EXPECT_EQ(moved.TryWait()->code, 2);
}

TEST(LookPathTest, Table) {
  std::string home = env::Get("HOME");
  std::string dir = home + "/lp";
  ASSERT_TRUE(fs::MkdirAll(dir + "/sub"));
  ASSERT_TRUE(fs::WriteFileAtomic(dir + "/tool", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(fs::WriteFileAtomic(dir + "/data", "x", 0644));
  // An empty want means that nothing is found. The first row also shows that a missing folder in
  // the path is passed over.
  struct Case {
    std::string name;
    std::string path;
    std::string want;
  } cases[] = {
      {"tool", "/nonexistent:" + dir, dir + "/tool"},
      {"data", dir, ""},           // not executable
      {"sub", dir, ""},            // a folder
      {"missing", dir, ""},
      {dir + "/tool", "", dir + "/tool"},  // a name with a slash is checked as is
      {dir + "/data", "", ""},
      {"tool", "", ""},
      {"sh", "/bin", "/bin/sh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LookPath(c.name, c.path), c.want) << c.name << " in " << c.path;
  }
  // A hit through a relative PATH entry is refused.
  char old[4096];
  // The working directory belongs to the whole process, so it is saved here and restored below for
  // the tests that follow.
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  // An empty PATH entry traditionally means the current folder, which now holds an executable
  // "tool", so only the refusal of relative entries explains the empty result.
  EXPECT_EQ(LookPath("tool", ":/nonexistent"), "");
  EXPECT_EQ(LookPath("tool", "."), "");
  ASSERT_EQ(::chdir(old), 0);
}

TEST(SigpipeTest, IgnoredAfterSpawn) {
  IgnoreSIGPIPE();
  // The second call checks that repeating it keeps SIGPIPE ignored.
  IgnoreSIGPIPE();
  struct sigaction sa;
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
  // ...but the child gets the default back.
  auto r = process::Run(Sh("grep SigIgn /proc/self/status"), 5s);
  ASSERT_TRUE(r);
  unsigned long long mask = std::strtoull(r->out.c_str() + r->out.find(':') + 1, nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << r->out;
}

}  // namespace
}  // namespace veltrix::process
