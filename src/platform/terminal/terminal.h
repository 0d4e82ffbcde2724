// Opening a terminal window that runs an agent program.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace veltrix::platform {

// Starts a terminal emulator, without waiting for it, that runs `program`
// (a plain program name such as "claude") in the user's login shell
// ($SHELL, else /bin/sh, given "-l -c <program>"). The first found on this
// process's PATH of x-terminal-emulator, gnome-terminal, konsole,
// xfce4-terminal and xterm is used, each with its own argument form. The
// terminal outlives this program and is not our child. Only a failure to
// start is returned; "no terminal emulator found" when there is none.
Result<void> OpenTerminal(const std::string& program);

// The command line OpenTerminal starts for the emulator at `terminal`
// (its file name picks the argument form).
std::vector<std::string> TerminalCommand(const std::string& terminal, const std::string& shell,
                                         const std::string& program);

}  // namespace veltrix::platform
