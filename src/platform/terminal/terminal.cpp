/*
 * Turns a checked program name into an argument vector for the first terminal emulator found, then
 * starts it detached; building the vector is separate from the search and has no side effects.
 */
#include "platform/terminal/terminal.h"

#include <algorithm>

#include "base/env.h"
#include "base/fs.h"
#include "base/process.h"

namespace veltrix::platform {
namespace {

// Order is preference: the search stops at the first hit.
constexpr const char* kTerminals[] = {"x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal", "xterm"};

// Accepts ASCII letters, digits, "-", "_" and "." whatever the locale; "my-tool.2" passes, while
// "", "a b" and "bin/x" fail.
bool isPlainName(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

}  // namespace

std::vector<std::string> TerminalCommand(const std::string& terminal, const std::string& shell,
                                         const std::string& program) {
  const std::string name = fs::Base(terminal);
  std::vector<std::string> argv = {terminal};
  if (name == "gnome-terminal") {
    argv.push_back("--");
  } else if (name == "xfce4-terminal") {
    argv.push_back("-x");  // the rest of the line is the command with its arguments
  } else {
    argv.push_back("-e");  // x-terminal-emulator, konsole and xterm
  }
  // The shell parses program as command text, so callers must check it first. For
  // /usr/bin/konsole, /bin/bash and claude the result is: /usr/bin/konsole -e /bin/bash -l -c
  // claude.
  argv.insert(argv.end(), {shell, "-l", "-c", program});
  return argv;
}

Result<void> OpenTerminal(const std::string& program) {
  // The program name becomes a shell command: only plain names are run.
  if (!isPlainName(program)) return Fail("open terminal: invalid program name", ErrorKind::kInvalidInput);
  const std::string path = env::Get("PATH");
  std::string terminal;
  for (const char* t : kTerminals) {
    terminal = process::LookPath(t, path);
    if (!terminal.empty()) break;
  }
  if (terminal.empty()) return Fail("no terminal emulator found", ErrorKind::kNotFound);
  std::string shell = env::Get("SHELL");
  // Covers SHELL being empty, since argv needs a shell to run.
  if (shell.empty()) shell = "/bin/sh";
  auto started = process::StartDetached(TerminalCommand(terminal, shell, program));
  if (!started) return Fail(Error::Wrap("open terminal", started.error()));
  return {};
}

}  // namespace veltrix::platform
