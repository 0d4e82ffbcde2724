#include "foundation/applog/applog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "base/fs.h"
#include "base/syserr.h"
#include "base/thread_annotations.h"
#include "foundation/systempaths/systempaths.h"

namespace veltrix::applog {
namespace {

// One logger: prefix, console fd, optional file fd.
// "tovik" is the name of the log formats, not of this product: the info
// prefix and the day's file name ("tovik_YYYY-MM-DD.log") are what existing
// installs and the tools reading their logs expect, so they stay as they are
// (like the ~/.tovik folder of systempaths and the page's "tovik-locale" key).
constexpr const char* kInfoPrefix = "[tovik] ";
constexpr const char* kInfoFilePrefix = "tovik_";
// Gathered info lines are written once they reach this many bytes.
constexpr size_t kGatherLimit = 64 << 10;

struct Logger {
  base::Mutex mu;
  const char* prefix;
  int console_fd GUARDED_BY(mu);
  int file_fd GUARDED_BY(mu) = -1;
};

struct Loggers {
  Logger info{{}, kInfoPrefix, STDOUT_FILENO};
  Logger error{{}, "[ERROR] ", STDERR_FILENO};
  base::Mutex folder_mu;
  std::string default_folder GUARDED_BY(folder_mu) = "./logs";
  std::string open_folder GUARDED_BY(folder_mu);  // absolute; empty while no files are open
};

// Created on first use and never destroyed, so logging works during static
// initialisation and teardown alike.
Loggers& loggers() {
  static Loggers* l = new Loggers();
  return *l;
}

void WriteAll(int fd, const std::string& text) {
  // A failing writer is ignored; the other output still gets the line.
  if (fd < 0) return;
  (void)fs::WriteAll(fd, text);
}

std::string LocalStamp(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// The stamp of a line, "2026/12/15 06:30:00 ", made once per second and
// thread (the local time conversion takes glibc's time zone lock).
std::string_view LineStamp() {
  thread_local std::time_t last = -1;
  thread_local char buf[32];
  thread_local size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    localtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    last = now;
  }
  return {buf, len};
}

// Info lines held back by a GatherInfo scope on this thread.
thread_local std::string* gathered = nullptr;

void Write(Logger& lg, const std::string& text) {
  base::MutexLock lock(lg.mu);
  WriteAll(lg.file_fd, text);
  WriteAll(lg.console_fd, text);
}

// The length of the valid UTF-8 character at the start of `s` (not empty),
// or 0 when its bytes are not one.
size_t Utf8Length(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < n; i++) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return n;
}

// Appends `message` with everything that could end, split or rewrite a log
// line escaped: C0 controls but the tab ("\n", "\r", else "\xNN"), DEL, C1
// controls and the line and paragraph separators ("\uNNNN"), and bytes that
// are not UTF-8 ("\xNN"). Ordinary text, backslashes included, is kept byte
// for byte, so a value from outside (a folder, a file name, agent output)
// can never forge a line of its own.
void AppendEscaped(std::string& out, std::string_view message) {
  size_t kept = 0;  // the start of the bytes not yet appended
  size_t i = 0;
  while (i < message.size()) {
    const unsigned char c = static_cast<unsigned char>(message[i]);
    if ((c >= 0x20 && c < 0x7F) || c == '\t') {
      i++;
      continue;
    }
    size_t n = 1;
    uint32_t rune = c;
    bool escape = true;
    if (c >= 0x80) {
      n = Utf8Length(message.substr(i));
      if (n == 0) {
        n = 1;  // not UTF-8: the byte itself
      } else {
        const auto cont = [&](size_t k) { return static_cast<unsigned char>(message[i + k]) & 0x3Fu; };
        if (n == 2) rune = ((c & 0x1Fu) << 6) | cont(1);
        if (n == 3) rune = ((c & 0x0Fu) << 12) | (cont(1) << 6) | cont(2);
        escape = (n == 2 && rune <= 0x9F) || (n == 3 && (rune == 0x2028 || rune == 0x2029));
      }
    }
    if (!escape) {
      i += n;
      continue;
    }
    out.append(message.substr(kept, i - kept));
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (n == 1) {
      out.append(fmt::format("\\x{:02x}", c));
    } else {
      out.append(fmt::format("\\u{:04x}", rune));
    }
    i += n;
    kept = i;
  }
  out.append(message.substr(kept));
}

void Emit(Logger& lg, std::string_view message) {
  const bool gather = gathered != nullptr && &lg == &loggers().info;
  std::string local;
  std::string& line = gather ? *gathered : local;
  line.append(lg.prefix);
  line.append(LineStamp());
  // A message ending in a line feed gets no second one; any other line feed
  // is escaped with the rest.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  AppendEscaped(line, message);
  line.push_back('\n');
  if (gather) {
    if (line.size() >= kGatherLimit) {
      Write(lg, line);
      line.clear();
    }
    return;
  }
  Write(lg, line);
}

// Log lines quote agent error output, folders and prompts: the files and
// their folder are the user's alone. A file or folder left by an older build
// with wider modes is narrowed when it is ours.
constexpr mode_t kLogFileMode = 0600;
constexpr mode_t kLogDirMode = 0700;

Result<int> OpenAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLogFileMode);
  if (fd < 0) {
    return Fail(syserr::PathError("open", path, errno));
  }
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != kLogFileMode) {
    (void)::fchmod(fd, kLogFileMode);
  }
  return fd;
}

Result<void> MakeLogFolder(const std::string& folder) {
  // Parents keep the usual folder mode; only the log folder is private.
  TRYV(fs::MkdirAll(fs::Dir(folder), fs::kDirMode));
  TRYV(fs::MkdirAll(folder, kLogDirMode));
  struct stat st;
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 07777) != kLogDirMode) {
    if (::chmod(folder.c_str(), kLogDirMode) != 0) return Fail(syserr::PathError("chmod", folder, errno));
  }
  return {};
}

Result<void> OpenFiles(const std::string& folder) {
  if (!systempaths::IsAbsolute(folder) && folder.rfind("./", 0) != 0) {
    return Fail(Errf("log folder {} is not absolute: the home folder is unknown", folder));
  }
  TRYV(MakeLogFolder(folder));
  std::string date = LocalStamp("%Y-%m-%d");
  int info_fd = TRY(OpenAppend(fs::Join({folder, kInfoFilePrefix + date + ".log"})));
  auto error_fd = OpenAppend(fs::Join({folder, "error_" + date + ".log"}));
  if (!error_fd) {
    ::close(info_fd);
    return Fail(error_fd.error());
  }
  Loggers& l = loggers();
  {
    base::MutexLock lock(l.info.mu);
    if (l.info.file_fd >= 0) ::close(l.info.file_fd);
    l.info.file_fd = info_fd;
  }
  {
    base::MutexLock lock(l.error.mu);
    if (l.error.file_fd >= 0) ::close(l.error.file_fd);
    l.error.file_fd = *error_fd;
  }
  std::string absolute = folder;
  if (!systempaths::IsAbsolute(absolute)) {
    char cwd[4096];
    absolute = ::getcwd(cwd, sizeof cwd) != nullptr ? fs::Join({cwd, folder}) : "";
  }
  base::MutexLock lock(l.folder_mu);
  l.open_folder = fs::Clean(absolute);
  return {};
}

std::string_view BaseName(std::string_view file) {
  auto slash = file.find_last_of('/');
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

}  // namespace

GatherInfo::GatherInfo() {
  if (gathered != nullptr) return;  // an outer scope gathers already
  gathered = &lines_;
  owner_ = true;
}

GatherInfo::~GatherInfo() {
  if (!owner_) return;
  gathered = nullptr;
  if (!lines_.empty()) Write(loggers().info, lines_);
}

void WriteInfo(std::string_view message) { Emit(loggers().info, message); }

void WriteError(std::string_view file, int line, std::string_view message) {
  std::string_view base = BaseName(file);
  if (base.empty()) {
    base = ".";
    line = 0;
  }
  std::string text = fmt::format("{}:{} {}", base, line, message);
  Emit(loggers().error, text);
}

void SetDefaultLogFolder(std::string folder) {
  Loggers& l = loggers();
  base::MutexLock lock(l.folder_mu);
  l.default_folder = std::move(folder);
}

std::string DefaultLogFolder() {
  Loggers& l = loggers();
  base::MutexLock lock(l.folder_mu);
  return l.default_folder;
}

std::string OpenLogFolder() {
  Loggers& l = loggers();
  base::MutexLock lock(l.folder_mu);
  return l.open_folder;
}

Result<void> Init(const std::string& folder) {
  std::string dir = folder.empty() ? DefaultLogFolder() : folder;
  TRYV(OpenFiles(dir));
  Infof("日志已初始化: {}", dir);
  return {};
}

void InitFallbackFile() {
  std::string base = systempaths::DefaultConfigDir();
  if (!systempaths::IsAbsolute(base)) return;  // no home folder: console only
  std::string dir = fs::Join({base, "logs"});
  if (!OpenFiles(dir)) return;
  Infof("日志 fallback 初始化: {}", dir);
}

void SetConsoleForTest(int stdout_fd, int stderr_fd) {
  Loggers& l = loggers();
  {
    base::MutexLock lock(l.info.mu);
    l.info.console_fd = stdout_fd;
  }
  base::MutexLock lock(l.error.mu);
  l.error.console_fd = stderr_fd;
}

namespace {

struct writeFailures {
  base::Mutex mu;
  bool reported GUARDED_BY(mu) = false;
  std::string unseen GUARDED_BY(mu);  // the first one's text while no observer is set
  std::function<void(std::string)> observer GUARDED_BY(mu);
};

writeFailures& failures() {
  static writeFailures* f = new writeFailures();  // outlives every thread
  return *f;
}

}  // namespace

void ReportWriteFailure(std::string_view path, const Error& error) {
  writeFailures& f = failures();
  std::function<void(std::string)> observer;
  std::string text;
  bool first = false;
  {
    base::MutexLock lock(f.mu);
    first = !f.reported;
    f.reported = true;
    if (first) {
      text = fmt::format("Veltrix could not write {}: {}. Until the folder can be written again, changes are "
                         "not kept.",
                         path, error.message());
      if (f.observer) {
        observer = f.observer;
      } else {
        f.unseen = text;
      }
    }
  }
  WriteError(__FILE__, __LINE__,
             fmt::format("[Files] write failed{}: {}: {}", first ? "" : " again", path, error.message()));
  if (observer) observer(std::move(text));
}

void SetWriteFailureObserver(std::function<void(std::string)> observer) {
  writeFailures& f = failures();
  std::string unseen;
  {
    base::MutexLock lock(f.mu);
    f.observer = observer;
    if (observer) unseen.swap(f.unseen);
  }
  if (!unseen.empty()) observer(std::move(unseen));
}

void ResetWriteFailuresForTest() {
  writeFailures& f = failures();
  base::MutexLock lock(f.mu);
  f.reported = false;
  f.unseen.clear();
  f.observer = nullptr;
}

void ResetForTest() {
  Loggers& l = loggers();
  for (Logger* lg : {&l.info, &l.error}) {
    base::MutexLock lock(lg->mu);
    if (lg->file_fd >= 0) ::close(lg->file_fd);
    lg->file_fd = -1;
  }
  SetConsoleForTest(STDOUT_FILENO, STDERR_FILENO);
  SetDefaultLogFolder("./logs");
  base::MutexLock lock(l.folder_mu);
  l.open_folder.clear();
}

}  // namespace veltrix::applog
