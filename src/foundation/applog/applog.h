// The two process-wide loggers.
//
// Info lines:  "[tovik] 2026/12/15 06:30:00 message"
// Error lines: "[ERROR] 2026/12/15 06:30:00 file.cpp:42 message"
// Both write to the console from the first moment; after Init() each line also
// goes to the day's log file ("tovik_YYYY-MM-DD.log" / "error_YYYY-MM-DD.log").
// A line is one write(2) under the logger's lock, so nothing needs flushing at
// exit and lines of one logger never interleave (GatherInfo below is the one
// exception: it writes a burst of lines in one write).
// A message is always one line: one trailing line feed is dropped, and
// control characters (but the tab), C1 controls, U+2028/U+2029 and bytes
// that are not UTF-8 are written escaped ("\n", "\r", "\xNN", "\uNNNN"), so
// values from outside quoted in a message cannot forge lines. Other text is
// written byte for byte.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace veltrix::applog {

void WriteInfo(std::string_view message);
void WriteError(std::string_view file, int line, std::string_view message);

// Info line, fmt syntax: Infof("[Desktop] started {}", x).
template <typename... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  WriteInfo(fmt::format(f, std::forward<Args>(args)...));
}

// While one lives, the info lines this thread writes are held and go out
// together when it ends (or in pieces of 64 KiB), in one write each instead
// of one per line. For a task that logs a line per item of a burst; keep it
// short, as held lines are lost if the process is killed meanwhile. Error
// lines are never held. Nested scopes leave the outer one to write.
class GatherInfo {
 public:
  GatherInfo();
  ~GatherInfo();
  GatherInfo(const GatherInfo&) = delete;
  GatherInfo& operator=(const GatherInfo&) = delete;

 private:
  std::string lines_;
  bool owner_ = false;
};

// A format string that remembers where it was written.
struct Located {
  fmt::string_view format;
  std::source_location location;
  template <typename S>
  consteval Located(const S& s, std::source_location loc = std::source_location::current())
      : format(s), location(loc) {}
};

// Error line naming the calling file's base name and line.
template <typename... Args>
void Errorf(Located f, Args&&... args) {
  WriteError(f.location.file_name(), static_cast<int>(f.location.line()),
             fmt::vformat(f.format, fmt::make_format_args(args...)));
}

// The folder Init("") uses ("./logs" until set).
void SetDefaultLogFolder(std::string folder);
std::string DefaultLogFolder();

// Opens the day's two files in `folder` (or the default folder) and tees both
// loggers to them. A relative folder (home folder unknown) is refused.
Result<void> Init(const std::string& folder);
// The same in DefaultConfigDir()/logs; failures are silent.
void InitFallbackFile();
// The folder the log files are open in (absolute), or "" when none are.
std::string OpenLogFolder();

// A failed write of one of the program's own files (its stores, its
// configuration): the first of a run is handed to the write-failure
// observer as a text for the window (kept until an observer is set), and
// every one, that first one too, goes to the log.
void ReportWriteFailure(std::string_view path, const Error& error);
// Receives that text (on the reporting thread, no lock held). Empty: none.
void SetWriteFailureObserver(std::function<void(std::string)> observer);
void ResetWriteFailuresForTest();

// Test seams: where console output goes, and closing the files again.
void SetConsoleForTest(int stdout_fd, int stderr_fd);
void ResetForTest();

}  // namespace veltrix::applog
