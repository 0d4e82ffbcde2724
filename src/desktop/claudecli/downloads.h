// Putting a downloaded `claude` in place and clearing the downloads folder.
//
// The carried scripts leave the executable in ~/.claude/downloads; it is
// copied to ~/.local/bin/claude through a temporary file and one rename,
// so a running `claude` keeps its old file and nobody sees half a program.
// A file another program still holds may refuse for a while: replacing
// and removing are retried while the failure looks like such a passing
// lock, within a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "base/error.h"

namespace veltrix::claudecli {

// The time limits and the pause of the retrying operations (tests
// shorten them).
struct DownloadsOptions {
  std::chrono::milliseconds WaitLimit{90000};
  std::chrono::milliseconds ReplaceLimit{30000};
  std::chrono::milliseconds RemoveLimit{15000};
  std::chrono::milliseconds Pause{500};
};

// ~/.claude/downloads.
std::string DownloadsDir();

// Removes every entry of the downloads folder (a folder only when empty),
// logging each. Never fails.
void CleanupDownloads();

// Copies the newest candidate download ("claude" or "claude-*", not a
// folder) to ~/.local/bin/claude and removes the download.
Result<void> InstallFromDownloads(const DownloadsOptions& opts = {});

// Whether a failed file operation's errno looks like a passing lock
// (EACCES, EPERM, EBUSY, ETXTBSY).
bool IsRetryableFileAccessError(int err);

// Waits until two opens one pause apart see the same size above zero.
Result<void> WaitForReadableStableFile(const std::string& path, std::chrono::milliseconds limit,
                                       std::chrono::milliseconds pause);

// Copies `source` to a fresh temporary file beside `target` (created with
// O_EXCL|O_NOFOLLOW and `mode`), flushes it and renames it over `target`
// (ReplaceFileWithRetry). No temporary file is left on failure.
Result<void> CopyFileWithTempReplace(const std::string& source, const std::string& target, mode_t mode,
                                     const DownloadsOptions& opts = {});

Result<void> ReplaceFileWithRetry(const std::string& source, const std::string& target,
                                  std::chrono::milliseconds limit, std::chrono::milliseconds pause);

// A file already gone counts as removed.
Result<void> RemoveFileWithRetry(const std::string& path, std::chrono::milliseconds limit,
                                 std::chrono::milliseconds pause);

}  // namespace veltrix::claudecli
