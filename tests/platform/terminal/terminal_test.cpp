// Opening a terminal: the emulator chosen from PATH, its argument form, and
// the error when there is none.
#include "platform/terminal/terminal.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "support/cli_home.h"

namespace veltrix::platform {
namespace {

using testcli::ReadText;

class TerminalTest : public testcli::CliHome {
 protected:
  // A fake emulator that records its arguments, one per line.
  void FakeTerminal(const std::string& name) {
    // The arguments go to args.tmp first and are then renamed to args, so a reader that waits for
    // args to appear cannot see a half-written list.
    Program(name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + root_ + "/args.tmp'\n/bin/mv '" +
                      root_ + "/args.tmp' '" + root_ + "/args'\n");
  }
  // A timeout is recorded as a failure but does not stop the test, which then compares whatever
  // ReadText gives back.
  std::string WaitForArgs() {
    EXPECT_TRUE(testcli::WaitFor([this] { return std::filesystem::exists(root_ + "/args"); }));
    return ReadText(root_ + "/args");
  }
};

// Passes only where PATH holds no emulator that OpenTerminal knows, so no fake is installed here.
TEST_F(TerminalTest, NoneFound) {
  auto r = OpenTerminal("claude");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no terminal emulator found");
}

TEST_F(TerminalTest, FirstEmulatorOnPathRunsTheProgramInTheLoginShell) {
  FakeTerminal("x-terminal-emulator");
  FakeTerminal("xterm");
  env::Set("SHELL", "/bin/zsh");
  ASSERT_TRUE(OpenTerminal("codex"));
  EXPECT_EQ(WaitForArgs(), "-e\n/bin/zsh\n-l\n-c\ncodex\n");
}

// The word before the shell differs: gnome-terminal takes --, xfce4-terminal takes -x and the
// other three take -e. A blank SHELL falls back to /bin/sh.
TEST_F(TerminalTest, ArgumentFormsAndBlankShell) {
  struct Case {
    const char* terminal;
    std::vector<std::string> want;
  } cases[] = {
      {"/usr/bin/x-terminal-emulator", {"/usr/bin/x-terminal-emulator", "-e", "/bin/sh", "-l", "-c", "claude"}},
      {"/usr/bin/gnome-terminal", {"/usr/bin/gnome-terminal", "--", "/bin/sh", "-l", "-c", "claude"}},
      {"/usr/bin/konsole", {"/usr/bin/konsole", "-e", "/bin/sh", "-l", "-c", "claude"}},
      {"/usr/bin/xfce4-terminal", {"/usr/bin/xfce4-terminal", "-x", "/bin/sh", "-l", "-c", "claude"}},
      {"/usr/bin/xterm", {"/usr/bin/xterm", "-e", "/bin/sh", "-l", "-c", "claude"}},
  };
  for (const Case& c : cases) EXPECT_EQ(TerminalCommand(c.terminal, "/bin/sh", "claude"), c.want) << c.terminal;

  FakeTerminal("gnome-terminal");
  env::Set("SHELL", "");
  ASSERT_TRUE(OpenTerminal("claude"));
  EXPECT_EQ(WaitForArgs(), "--\n/bin/sh\n-l\n-c\nclaude\n");
}

// The name becomes the text after the shell's -c, where ; or $( would run as shell code. With
// xterm installed, the error must come from the name and not from a missing emulator.
TEST_F(TerminalTest, OnlyPlainProgramNames) {
  FakeTerminal("xterm");
  for (const char* bad : {"", "claude; rm -rf ~", "$(id)", "a b"}) {
    auto r = OpenTerminal(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(ErrorKind::kInvalidInput));
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/args"));
}

}  // namespace
}  // namespace veltrix::platform
