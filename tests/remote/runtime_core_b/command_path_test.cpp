/*
 * Checks how a command name is turned into a path: a name with a slash is taken as a path, others
 * are looked for on PATH, in common folders under the home directory, and last by asking the login
 * shell. The fixture replaces HOME, PATH and SHELL, so a test sees just the programs it creates.
 * Fake shells written as scripts record how they were started or misbehave on purpose. The
 * slow-shell tests also read /proc to prove that a lookup which gives up leaves no process
 * running.
 */
#include "remote/runtime/command_path.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "remote/runtime_core_b/test_tree.h"

namespace veltrix::remote {
namespace {

using namespace std::chrono_literals;
using testing::TempTree;

// A missing file reads as an empty string; the process checks below rely on that for processes
// that have already gone.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A temporary HOME, a PATH of one folder of its own and a chosen SHELL.
class CommandLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tree.mkdir("home");
    tree.setHome(home);
    bin = tree.mkdir("bin");
    // The environment belongs to the whole process, so the old values are saved before they are
    // overwritten and put back in TearDown. Otherwise later tests would run with this PATH and
    // SHELL.
    if (const char* p = std::getenv("PATH")) oldPath = p;
    if (const char* s = std::getenv("SHELL")) oldShell = s;
    ::setenv("PATH", bin.c_str(), 1);
    ::setenv("SHELL", "/bin/false", 1);
    // The process id makes the name unlikely to match an installed command, and SHELL is
    // /bin/false, so a lookup finds nothing unless the test provides it.
    name = "veltrix-rtb-agent-" + std::to_string(::getpid());
  }
  void TearDown() override {
    ::setenv("PATH", oldPath.c_str(), 1);
    if (oldShell.empty()) {
      ::unsetenv("SHELL");
    } else {
      ::setenv("SHELL", oldShell.c_str(), 1);
    }
  }
  // A fake login shell that adds `extra` to PATH and records how it was run.
  std::string fakeShell(const std::string& extra) {
    // The script first sets a usable PATH, because the one it inherits holds only the test's own
    // folder and it needs readlink and cut. Field 6 of the stat line is the session id. A leading
    // -l is removed before the rest goes to /bin/sh, which need not know that option; PATH is
    // extended by then, as a profile would do.
    return tree.write("shells/login",
                      "#!/bin/sh\n"
                      "PATH=/usr/bin:/bin\n"
                      "printf '%s\\n' \"$@\" > " + tree.at("shell-args") + "\n"
                      "readlink /proc/$$/fd/0 > " + tree.at("shell-stdin") + "\n"
                      "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat)\" > " + tree.at("shell-session") + "\n"
                      "[ \"$1\" = -l ] && shift\n"
                      "PATH=\"" + extra + ":/usr/bin:/bin\"; export PATH\n"
                      "exec /bin/sh \"$@\"\n",
                      true);
  }

  TempTree tree;
  std::string home, bin, oldPath, oldShell, name;
};

TEST_F(CommandLookup, Failures) {
  for (const char* empty : {"", "   ", "\t\n"}) {
    auto got = resolveCommandPath(empty);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "command is empty");
  }
  auto missingPath = resolveCommandPath(" /nonexistent-veltrix/claude ");
  // The blanks around the path are gone from the message, so trimming comes before the file check.
  ASSERT_FALSE(missingPath);
  EXPECT_EQ(missingPath.error().message(), "stat /nonexistent-veltrix/claude: no such file or directory");

  auto nowhere = resolveCommandPath(name);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(), "executable not found");
}

// For a path only existence is checked: the file here is not executable. The result keeps the
// caller's spelling, and a relative path is not made absolute.
TEST_F(CommandLookup, PathsAreReturnedUnchanged) {
  const std::string file = tree.write("tools/bin/claude", "not even executable");
  auto abs = resolveCommandPath("  " + file + "  ");
  ASSERT_TRUE(abs) << abs.error().message();
  EXPECT_EQ(*abs, file);

  const std::string rel = std::filesystem::relative(file).string();
  // Without a slash the text would be searched for as a command name, and the test would prove
  // nothing about relative paths.
  ASSERT_NE(rel.find('/'), std::string::npos);
  auto relative = resolveCommandPath(rel);
  ASSERT_TRUE(relative) << relative.error().message();
  EXPECT_EQ(*relative, rel);
}

TEST_F(CommandLookup, SearchPathComesFirst) {
  const std::string onPath = tree.write("bin/" + name, "#!/bin/sh\n", true);
  tree.write("home/.local/bin/" + name, "#!/bin/sh\n", true);
  ::setenv("PATH", ("relative-dir:" + bin + "/:" + tree.at("home/.local/bin")).c_str(), 1);
  auto got = resolveCommandPath(name);
  ASSERT_TRUE(got) << got.error().message();
  // The command exists in two PATH folders and the earlier one wins. Its entry is written with a
  // trailing slash, which must not show up as a double slash in the result.
  EXPECT_EQ(*got, onPath);
}

TEST_F(CommandLookup, CommonLocations) {
  // Existence alone counts: not executable, or even a folder.
  const std::string npm = tree.write("home/.npm/bin/" + name, "x");
  EXPECT_EQ(findCommandInCommonLocations(name), npm);
  auto viaNpm = resolveCommandPath(name);
  ASSERT_TRUE(viaNpm) << viaNpm.error().message();
  EXPECT_EQ(*viaNpm, npm);

  const std::string local = tree.mkdir("home/.local/bin/" + name);
  // The copy in .npm/bin is still there, so .local/bin is tried before it.
  EXPECT_EQ(findCommandInCommonLocations(name), local);
  EXPECT_EQ(findCommandInCommonLocations("veltrix-none-" + name), "");
}

TEST_F(CommandLookup, LoginShellFindsWhatItsProfileAdds) {
  const std::string extra = tree.mkdir("profile-bin");
  const std::string target = tree.write("profile-bin/" + name, "#!/bin/sh\n", true);
  const std::string quoted = tree.write("profile-bin/it's-" + name, "#!/bin/sh\n", true);
  ::setenv("SHELL", fakeShell(extra).c_str(), 1);

  auto got = resolveCommandPath(name);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, target);
  // The script writes one argument per line: -l, -c and the command itself, with the name in
  // single quotes.
  EXPECT_EQ(readAll(tree.at("shell-args")),
            "-l\n-c\ncommand -v '" + name + "' 2>/dev/null\n");
  // With /dev/null as input, a profile that tries to read gets end of file at once instead of
  // waiting.
  EXPECT_EQ(readAll(tree.at("shell-stdin")), "/dev/null\n");
  // The shell leads a session of its own.
  std::string pid, sid;
  std::istringstream(readAll(tree.at("shell-session"))) >> pid >> sid;
  // A session leader has a session id equal to its process id. It leads a process group of the
  // same number too, which lets a stuck shell be stopped together with its children.
  EXPECT_EQ(pid, sid);

  // A single quote inside the name stays one word.
  EXPECT_EQ(findCommandViaShell("it's-" + name), quoted);
  // Inside single quotes a quote cannot be escaped, so it is written as '"'"': close the string,
  // add a quoted quote, open it again.
  EXPECT_EQ(readAll(tree.at("shell-args")),
            "-l\n-c\ncommand -v 'it'\"'\"'s-" + name + "' 2>/dev/null\n");
  // In single quotes the substitution is plain text, so the shell looks for a command of that odd
  // name and touch does not run.
  EXPECT_EQ(findCommandViaShell("$(touch " + tree.at("injected") + ")"), "");
  EXPECT_FALSE(std::filesystem::exists(tree.at("injected")));
}

TEST_F(CommandLookup, ShellAnswersThatDoNotCount) {
  struct Case {
    const char* label;
    std::string script;
  };
  // The first script prints a path that exists but exits with 1, so the exit status has to count
  // as well as the output. The second succeeds with a path that does not exist. The third prints
  // only blanks, which trim to nothing.
  const Case cases[] = {
      {"fails", "#!/bin/sh\necho /bin/sh\nexit 1\n"},
      {"missing file", "#!/bin/sh\necho /nonexistent-veltrix/claude\n"},
      {"blank", "#!/bin/sh\necho '   '\n"},
  };
  for (const auto& c : cases) {
    ::setenv("SHELL", tree.write(std::string("shells/") + c.label, c.script, true).c_str(), 1);
    EXPECT_EQ(findCommandViaShell(name), "") << c.label;
  }
  // With SHELL empty /bin/sh is asked.
  ::setenv("SHELL", "", 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);
  // PATH was widened above because the shell inherits it and the test's own folder holds no sh.
  const std::string sh = findCommandViaShell("sh");
  EXPECT_FALSE(sh.empty());
  EXPECT_TRUE(std::filesystem::exists(sh)) << sh;
}

// A shell whose profile hangs, with a child of its own holding the output
// pipe: the lookup gives up at its limit and nothing of the group survives.
class SlowShell : public CommandLookup {
 protected:
  void SetUp() override {
    CommandLookup::SetUp();
    ::setenv("SHELL",
             tree.write("shells/slow",
                        "#!/bin/sh\n"
                        "echo $$ > " + tree.at("slow-pid") + "\n"
                        "/bin/sleep 60 &\n"
                        "echo $! > " + tree.at("slow-child") + "\n"
                        "/bin/sleep 60\n",
                        true)
                 .c_str(),
             1);
  }
  void TearDown() override {
    // Whatever the lookup failed to stop must not outlive the test.
    for (const char* file : {"slow-pid", "slow-child"}) {
      const std::string text = readAll(tree.at(file));
      // No text means that the shell never got as far as writing its id, so there is nothing to
      // stop.
      if (text.empty()) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(text));
      ::kill(pid, SIGKILL);
      // A negative id addresses the whole process group. That works for the shell, which leads its
      // group, but not for the child, which is only a member.
      if (std::string(file) == "slow-pid") ::kill(-pid, SIGKILL);
    }
    CommandLookup::TearDown();
  }
  // Processes of the group that still run. Zombies count as gone: they wait
  // only for a parent to collect them, which may never come when the
  // container's first process does not reap orphans.
  static int liveMembers(pid_t group) {
    // This is only a shortcut for a group that has vanished. A group made up of zombies still
    // accepts signal 0, so the states have to be read from /proc below.
    if (::kill(-group, 0) != 0 && errno == ESRCH) return 0;
    int live = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pidText = entry.path().filename().string();
      if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = readAll(entry.path().string() + "/stat");
      // The second field is the program name in brackets and may itself contain blanks or
      // brackets, so only the last ")" marks its end. Skipping two characters from there leaves
      // state, parent and group as the next fields. A process that ended since the listing gives
      // no text and is passed over.
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      char state = 0;
      long ppid = 0, pgrp = 0;
      fields >> state >> ppid >> pgrp;
      if (pgrp == group && state != 'Z' && state != 'X') ++live;
    }
    return live;
  }
  // Both id files must have been written before the lookup gave up, since std::stol throws on
  // empty text.
  void ExpectGroupGone() {
    const pid_t group = static_cast<pid_t>(std::stol(readAll(tree.at("slow-pid"))));
    const pid_t child = static_cast<pid_t>(std::stol(readAll(tree.at("slow-child"))));
    // Killed processes may take a moment to be reaped by their new parent.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (liveMembers(group) > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(liveMembers(group), 0);
    // The child is checked by its own id as well, so it would be noticed even if it had left the
    // group.
    const std::string childStat = readAll("/proc/" + std::to_string(child) + "/stat");
    EXPECT_TRUE(childStat.empty() || childStat.find(") Z") != std::string::npos) << childStat;
  }
};

TEST_F(SlowShell, GivesUpAtItsLimit) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(findCommandViaShell(name, 300ms), "");
  // Well before the profile's 60 seconds: the limit was applied.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ExpectGroupGone();
}

TEST_F(SlowShell, DefaultLimitEndsTheLookup) {
  // No limit is passed here, so the built-in one has to end the wait. A shell that times out is
  // treated like one that found nothing, and the error is the usual "executable not found".
  auto got = resolveCommandPath(name);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "executable not found");
  ExpectGroupGone();
}

}  // namespace
}  // namespace veltrix::remote
