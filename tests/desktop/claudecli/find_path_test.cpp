// Locating the agent programs: PATH, the login shell, the fixed places.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "desktop/claudecli/claudecli.h"
#include "desktop/codexcli/codexcli.h"

namespace veltrix {
namespace {

using namespace std::chrono_literals;

// Checks where the agent lookups search and in which order: the process PATH first, then the
// answer of a login shell, then fixed places. Each test gets its own temporary tree, with HOME,
// PATH and SHELL pointing into it, and adds files before asking again. The default shell script
// just fails, so a lookup that misses on PATH falls through to the fixed places. System folders
// lie outside the tree, which is why the candidate tests skip when a real program is installed
// there.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, so the file is closed before `chmod` and complete before anything
// runs it. The explicit `chmod` gives the exact mode whatever the umask; the default makes the
// file executable, as a PATH hit requires.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0755) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// These folders cannot be redirected into the temporary tree, so a program found here would win
// over the home candidates under test.
bool SystemHas(const char* name) {
  for (const char* dir : {"/usr/local/bin/", "/opt/homebrew/bin/", "/usr/bin/"}) {
    if (std::filesystem::exists(std::string(dir) + name)) return true;
  }
  return false;
}

class FindPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/veltrix-findpath-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    bin_ = root_ + "/bin";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(bin_);
    // HOME is changed in the real environment, which resetting the overrides does not undo. The
    // old value is kept so that `TearDown` can put it back.
    oldHome_ = env::Get("HOME");
    ::setenv("HOME", home_.c_str(), 1);
    env::Set("PATH", bin_);
    UseShell("#!/bin/sh\nexit 1\n");  // the shell finds nothing unless a test says otherwise
  }
  void TearDown() override {
    env::ResetOverridesForTest();
    ::setenv("HOME", oldHome_.c_str(), 1);
    // With an error code, a failed clean-up does not throw out of `TearDown`.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void UseShell(const std::string& script) {
    WriteFile(root_ + "/shell.sh", script);
    env::Set("SHELL", root_ + "/shell.sh");
  }

  std::string root_, home_, bin_, oldHome_;
};

TEST_F(FindPathTest, ProcessPathComesFirst) {
  WriteFile(bin_ + "/claude", "#!/bin/sh\n");
  WriteFile(bin_ + "/codex", "#!/bin/sh\n");
  WriteFile(home_ + "/.local/bin/claude", "#!/bin/sh\n");
  EXPECT_EQ(claudecli::FindPath(), bin_ + "/claude");
  EXPECT_EQ(codexcli::FindPath(), bin_ + "/codex");
  // A file without execute permission is not a PATH hit.
  ::chmod((bin_ + "/claude").c_str(), 0644);
  // The shell script fails by default, so the lookup moves on to the copy under `.local/bin`.
  EXPECT_EQ(claudecli::FindPath(), home_ + "/.local/bin/claude");
}

TEST_F(FindPathTest, LoginShellAnswer) {
  WriteFile(root_ + "/elsewhere/claude", "#!/bin/sh\n");
  // The script saves its arguments for the check below and prints the path with blanks around it,
  // so the lookup has to trim the answer.
  UseShell("#!/bin/sh\necho \"$@\" > " + root_ + "/args\necho '  " + root_ + "/elsewhere/claude  '\n");
  EXPECT_EQ(claudecli::FindPath(), root_ + "/elsewhere/claude");
  EXPECT_EQ(ReadText(root_ + "/args"),
            "-l -i -c which claude 2>/dev/null || command -v claude 2>/dev/null\n");
  // Only the recorded arguments matter here, so the result is dropped; the script prints the
  // claude path whatever it is asked.
  codexcli::FindViaShell();
  EXPECT_EQ(ReadText(root_ + "/args"), "-l -i -c which codex 2>/dev/null || command -v codex 2>/dev/null\n");
}

// The greeting case shows that the output is taken as a whole: a valid path on the second line
// does not rescue it. The failing case prints a valid path too, so the exit status must count as
// well.
TEST_F(FindPathTest, LoginShellAnswersThatDoNotCount) {
  WriteFile(root_ + "/elsewhere/claude", "#!/bin/sh\n");
  const std::string path = root_ + "/elsewhere/claude";
  const std::string scripts[] = {
      "#!/bin/sh\necho 'Welcome back!'\necho " + path + "\n",   // a greeting first
      "#!/bin/sh\necho " + root_ + "/missing/claude\n",          // does not exist
      "#!/bin/sh\necho " + path + "\nexit 3\n",                  // the shell failed
      "#!/bin/sh\n",                                             // nothing
      "#!/bin/sh\nread line; echo \"$line\"\n",                  // stdin is empty
  };
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    UseShell(script);
    EXPECT_EQ(claudecli::FindViaShell(), "");
    EXPECT_EQ(claudecli::FindPath(), "") << "no candidate exists either";
  }
}

TEST_F(FindPathTest, BlankShellMeansBinSh) {
  WriteFile(root_ + "/viaprofile/claude", "#!/bin/sh\n");
  // A login `/bin/sh` reads `.profile` from HOME, so the program is found only if the shell really
  // started as a login shell. The file is sourced, not executed, hence 0644.
  WriteFile(home_ + "/.profile", "PATH=" + root_ + "/viaprofile:$PATH\nexport PATH\n", 0644);
  env::Set("SHELL", "");
  EXPECT_EQ(claudecli::FindViaShell(), root_ + "/viaprofile/claude");
}

TEST_F(FindPathTest, HangingShellIsKilledAtTheDeadline) {
  // The background child inherits stdout and outlives a kill aimed at the shell alone. Both
  // process numbers are recorded so that each can be checked.
  UseShell("#!/bin/sh\necho $$ > " + root_ + "/shell.pid\n(sleep 60; echo late) &\necho $! > " + root_ +
           "/child.pid\nsleep 60\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(claudecli::FindViaShell(300ms), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  for (const char* f : {"/shell.pid", "/child.pid"}) {
    std::string text = ReadText(root_ + f);
    ASSERT_FALSE(text.empty()) << f;
    pid_t pid = static_cast<pid_t>(std::stol(text));
    bool gone = false;
    // Signal 0 delivers nothing and only tests whether the process exists. A killed process stays
    // visible until it is reaped, so the check repeats for up to 100 × 20 ms, about two seconds.
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = ::kill(pid, 0) != 0;
      if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << f << " survived";
  }
}

// Files are added from the lowest priority to the highest, so each new one must displace the
// answer before it. Adding them the other way round would prove nothing about the order.
TEST_F(FindPathTest, ClaudeCandidatesInOrder) {
  if (SystemHas("claude")) GTEST_SKIP() << "a system claude shadows the home candidates";
  EXPECT_EQ(claudecli::FindPath(), "");
  WriteFile(home_ + "/.volta/bin/claude", "");
  EXPECT_EQ(claudecli::FindPath(), home_ + "/.volta/bin/claude");
  WriteFile(home_ + "/.fnm/node-versions/v18/installation/bin/claude", "");
  EXPECT_EQ(claudecli::FindPath(), home_ + "/.fnm/node-versions/v18/installation/bin/claude");
  WriteFile(home_ + "/.nvm/versions/node/v20.1.0/bin/claude", "");
  EXPECT_EQ(claudecli::FindPath(), home_ + "/.nvm/versions/node/v20.1.0/bin/claude");
  // Folders are taken in name order, not newest first: `v18.0.0` sorts before `v20.1.0` and wins
  // although it was added later.
  WriteFile(home_ + "/.nvm/versions/node/v18.0.0/bin/claude", "");
  EXPECT_EQ(claudecli::FindPath(), home_ + "/.nvm/versions/node/v18.0.0/bin/claude");  // name order
  // `a-file` sorts ahead of both version folders, so the search has to step over it and go on.
  WriteFile(home_ + "/.nvm/versions/node/a-file", "");                                     // not a folder
  EXPECT_EQ(claudecli::FindPath(), home_ + "/.nvm/versions/node/v18.0.0/bin/claude");
  WriteFile(home_ + "/.claude/local/bin/claude", "");
  EXPECT_EQ(claudecli::FindPath(), home_ + "/.claude/local/bin/claude");
  WriteFile(home_ + "/.local/bin/claude", "", 0644);  // existence is enough here
  EXPECT_EQ(claudecli::FindPath(), home_ + "/.local/bin/claude");
}

TEST_F(FindPathTest, CodexCandidates) {
  if (SystemHas("codex")) GTEST_SKIP() << "a system codex shadows the home candidate";
  EXPECT_EQ(codexcli::FindPath(), "");
  // The same layout is accepted for claude, but the Codex lookup must still come back empty.
  WriteFile(home_ + "/.nvm/versions/node/v20/bin/codex", "");  // not a Codex place
  EXPECT_EQ(codexcli::FindPath(), "");
  // Mode 0644 rules out a PATH-style check: for this fixed place, too, it is enough that the file
  // exists.
  WriteFile(home_ + "/.local/bin/codex", "", 0644);
  EXPECT_EQ(codexcli::FindPath(), home_ + "/.local/bin/codex");
}

}  // namespace
}  // namespace veltrix
