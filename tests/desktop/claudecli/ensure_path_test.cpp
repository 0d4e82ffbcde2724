// The PATH set-up of both agents and the bounded version query.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/env.h"
#include "desktop/agentprogram/agentprogram.h"
#include "desktop/claudecli/claudecli.h"
#include "desktop/claudecli/config.h"
#include "desktop/codexcli/codexcli.h"
#include "support/cli_home.h"

namespace veltrix {
namespace {

using namespace std::chrono_literals;
using testcli::ReadText;
using testcli::WriteText;

// Sets up a temporary home for each case, writes a program under `.local/bin`, picks a `SHELL`,
// then calls an agent's PATH set-up and compares the profile files byte for byte. Most cases call
// the set-up twice, because a second run must recognise what the first one wrote. The Claude Code
// variant touches only profile files, while the Codex variant also puts the folder at the front of
// this process's PATH. The last test runs small shell scripts through the version query to check
// its output, its failures and its time limit.
class EnsurePathTest : public testcli::CliHome {};

// The leading newline sets the block apart from whatever the profile already holds. `$HOME` stays
// unexpanded in the file, unlike the Codex text further down, which carries the absolute folder.
constexpr const char* kClaudeText = "\n# Added by Veltrix - Claude Code\nexport PATH=\"$HOME/.local/bin:$PATH\"\n";

TEST_F(EnsurePathTest, ClaudeProfileChoice) {
  struct Case {
    const char* shell;
    std::vector<std::pair<std::string, std::string>> before;  // profile -> text
    std::string written;                                      // profile that gets the lines, "" for none
  } cases[] = {
      {"/bin/zsh", {}, ".zshrc"},
      {"/usr/bin/zsh", {{".zshrc", "# see $HOME/.local/bin\n"}}, ""},  // a comment counts
      {"/bin/bash", {}, ".bashrc"},
      {"/usr/local/bin/fish", {}, ".bashrc"},
      {"", {{".bashrc", "export PATH=\"$HOME/.local/bin:$PATH\"\n"}}, ""},
      {"/bin/bash", {{".bashrc", "alias ll='ls -l'\n"}}, ".bashrc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("SHELL=") + c.shell);
    // Wiping the home drops the profile written by the previous case. The program has to be
    // written again afterwards, since the set-up does nothing without it.
    std::filesystem::remove_all(home_);
    WriteText(Home(".local/bin/claude"), "#!/bin/sh\n", 0755);
    for (const auto& [file, text] : c.before) WriteText(Home(file), text);
    env::Set("SHELL", c.shell);
    claudecli::EnsureInUnixPath();
    // All four profiles are compared, so a line added to the wrong one fails the case too. A
    // profile the case does not list is expected to read as empty text.
    for (const char* file : {".zshrc", ".bashrc", ".bash_profile", ".profile"}) {
      std::string held;
      for (const auto& [f, text] : c.before) {
        if (f == file) held = text;
      }
      // For the alias row, `.bashrc` must be the alias line followed by the block, and the other
      // three stay empty. An empty `written` matches no name, so every profile must then keep its
      // old text.
      const std::string want = c.written == file ? held + kClaudeText : held;
      EXPECT_EQ(ReadText(Home(file)), want) << file;
    }
    // A second run finds its own line.
    claudecli::EnsureInUnixPath();
    // A second run that missed its own line would leave the block in the file twice.
    if (!c.written.empty()) {
      std::string held;
      for (const auto& [f, text] : c.before) {
        if (f == c.written) held = text;
      }
      EXPECT_EQ(ReadText(Home(c.written)), held + kClaudeText);
      // The mode is checked only where the set-up had to create the profile; one that existed
      // before already had a mode of its own.
      if (held.empty()) {
        EXPECT_EQ(testcli::ModeOf(Home(c.written)), 0644u) << "created 0644";
      }
    }
  }
  EXPECT_EQ(env::Get("PATH"), bin_) << "the Claude Code variant leaves PATH alone";
}

// With bash the first choice is `.bashrc`. When opening it fails, the same block must land in
// `.bash_profile` instead of being lost.
TEST_F(EnsurePathTest, ClaudeFallsBackToBashProfileWhenBashrcCannotBeOpened) {
  WriteText(Home(".local/bin/claude"), "#!/bin/sh\n", 0755);
  std::filesystem::create_directories(Home(".bashrc"));  // a folder: cannot be opened for appending
  env::Set("SHELL", "/bin/bash");
  claudecli::EnsureInUnixPath();
  EXPECT_EQ(ReadText(Home(".bash_profile")), kClaudeText);
}

TEST_F(EnsurePathTest, NothingWithoutTheProgram) {
  for (const char* shell : {"/bin/zsh", "/bin/bash", "/bin/sh"}) {
    env::Set("SHELL", shell);
    claudecli::EnsureInUnixPath();
    // A missing program is not an error for Codex: the call reports success and leaves both the
    // profiles and PATH untouched.
    ASSERT_TRUE(codexcli::EnsureInUnixPath());
  }
  for (const char* file : {".zshrc", ".bashrc", ".bash_profile", ".profile"}) {
    EXPECT_FALSE(std::filesystem::exists(Home(file))) << file;
  }
  EXPECT_EQ(env::Get("PATH"), bin_);
}

TEST_F(EnsurePathTest, CodexProfileAndProcessPath) {
  const std::string folder = Home(".local/bin");
  // The folder is written out in full, but `$PATH` is left for the shell to expand when it reads
  // the profile.
  const std::string line = "export PATH=\"" + folder + ":$PATH\"";
  const std::string text = "\n# Added by Veltrix Codex installer\n" + line + "\n";
  struct Case {
    const char* shell;
    // An unknown or blank shell leads to `.profile` here, whereas the Claude Code variant picks
    // `.bashrc` for fish.
    const char* profile;
  } cases[] = {{"/bin/zsh", ".zshrc"}, {"/bin/bash", ".bashrc"}, {"/usr/local/bin/fish", ".profile"}, {"", ".profile"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    std::filesystem::remove_all(home_);
    WriteText(Home(".local/bin/codex"), "#!/bin/sh\n", 0755);
    // The previous case left the folder in PATH. Without this reset the set-up would find it there
    // and write no profile.
    env::Set("PATH", bin_);
    env::Set("SHELL", c.shell);
    ASSERT_TRUE(codexcli::EnsureInUnixPath());
    EXPECT_EQ(env::Get("PATH"), folder + ":" + bin_);
    EXPECT_EQ(ReadText(Home(c.profile)), text);
    // Twice in one process: PATH now holds the folder, nothing more is written.
    ASSERT_TRUE(codexcli::EnsureInUnixPath());
    EXPECT_EQ(env::Get("PATH"), folder + ":" + bin_);
    EXPECT_EQ(ReadText(Home(c.profile)), text);
  }
}

// The profile and the process PATH are decided separately: finding the line in `.bashrc` stops the
// write but not the change to PATH.
TEST_F(EnsurePathTest, CodexLeavesAProfileThatHoldsTheLine) {
  WriteText(Home(".local/bin/codex"), "#!/bin/sh\n", 0755);
  const std::string held = "# mine\nexport PATH=\"" + Home(".local/bin") + ":$PATH\"\n";
  WriteText(Home(".bashrc"), held);
  env::Set("SHELL", "/bin/bash");
  ASSERT_TRUE(codexcli::EnsureInUnixPath());
  EXPECT_EQ(ReadText(Home(".bashrc")), held);
  EXPECT_EQ(env::Get("PATH"), Home(".local/bin") + ":" + bin_) << "PATH still gets the folder";
}

TEST_F(EnsurePathTest, CodexWritesNothingWhenPathHoldsTheFolder) {
  WriteText(Home(".local/bin/codex"), "#!/bin/sh\n", 0755);
  // The folder's entry has a blank on each side, so this passes only if entries are trimmed before
  // they are compared. PATH itself must come back unchanged, blanks included.
  const std::string path = bin_ + ": " + Home(".local/bin") + " ";
  env::Set("PATH", path);
  env::Set("SHELL", "/bin/bash");
  ASSERT_TRUE(codexcli::EnsureInUnixPath());
  EXPECT_FALSE(std::filesystem::exists(Home(".bashrc")));
  EXPECT_EQ(env::Get("PATH"), path);
}

TEST_F(EnsurePathTest, CodexExportLineEscapesTheFolder) {
  // The quote, dollar, backtick and backslash keep a special meaning inside double quotes, so each
  // gets a backslash. The closing `$PATH` stays bare because it has to expand.
  EXPECT_EQ(codexcli::PathExportLine("/home/a\"b$c`d\\e/.local/bin"),
            "export PATH=\"/home/a\\\"b\\$c\\`d\\\\e/.local/bin:$PATH\"");
  // The escaped line, run by a shell, yields the folder itself and runs nothing.
  const std::string odd = root_ + "/h$(touch " + root_ + "/ran)`x`\"q\\";
  // `${PATH%%:*}` cuts everything from the first colon on and leaves the first entry, which is the
  // folder just added. `printf '%s'` adds no newline, so the output can be compared exactly.
  const std::string script = codexcli::PathExportLine(odd) + "\nprintf '%s' \"${PATH%%:*}\"\n";
  WriteText(root_ + "/profile.sh", script);
  const std::string got = [&] {
    std::string cmd = "/bin/sh " + root_ + "/profile.sh";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  }();
  EXPECT_EQ(got, odd);
  // This file would exist if the shell had run the `touch` embedded in the folder name.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/ran"));
}

class VersionQueryTest : public testcli::CliHome {};

TEST_F(VersionQueryTest, AnswersFailuresAndTheBound) {
  Program("claude", testcli::PrintingProgram("2.1.3 (Claude Code)"));
  auto ok = agentprogram::QueryVersion(bin_ + "/claude");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(claudecli::ParseVersion(*ok), "2.1.3");

  Program("claude", testcli::PrintingProgram("boom", 3));
  EXPECT_FALSE(agentprogram::QueryVersion(bin_ + "/claude"));
  EXPECT_FALSE(agentprogram::QueryVersion(bin_ + "/missing"));

  // stdin is empty: a program that waits for input ends at once.
  Program("claude", "#!/bin/sh\nread x\necho \"got:$x\"\n");
  auto read = agentprogram::QueryVersion(bin_ + "/claude");
  ASSERT_TRUE(read);
  // `read` meets the end of input at once and leaves `x` empty. The trailing newline shows that
  // the query returns the output untrimmed.
  EXPECT_EQ(*read, "got:\n");

  // `exec` keeps the process number, so `$$` names the long sleep itself, and `$!` names the
  // background subshell. That subshell inherits stdout, so killing only the main process would
  // leave the output pipe open for up to a minute.
  Program("claude", "#!/bin/sh\n(/bin/sleep 60; echo late) &\necho $! > '" + root_ + "/child.pid'\n" + "echo $$ > '" +
                        root_ + "/pid'\nexec /bin/sleep 60\n");
  const auto start = std::chrono::steady_clock::now();
  auto hung = agentprogram::QueryVersion(bin_ + "/claude", 300ms);
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().Is(ErrorKind::kTimeout));
  // The limit is 300 ms and the sleeps last 60 s, so a bound of 8 s tolerates a slow machine and
  // still proves that the query did not wait for the program to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_TRUE(testcli::ProcessGone(root_ + "/pid"));
  EXPECT_TRUE(testcli::ProcessGone(root_ + "/child.pid")) << "the whole group goes";
}

}  // namespace
}  // namespace veltrix
