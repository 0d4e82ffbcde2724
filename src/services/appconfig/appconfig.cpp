/*
 * Carries the proxy settings between JSON, the environment override table and the runtime
 * configuration, and gives access to the config file and the logs. GetConfig and SaveConfig mirror
 * each other through ConfigDTO, whose ToJSON and FromJSON share one set of keys. The opening
 * methods hand an absolute path to a callback from the options, while the log methods list the log
 * folder and return the tail of one file in it.
 */
#include "services/appconfig/appconfig.h"
#include "base/syserr.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fs.h"
#include "base/gojson.h"
#include "base/jsonfields.h"
#include "base/strings.h"
#include "foundation/clientconfig/clientconfig.h"
#include "foundation/runtimeconfig/runtimeconfig.h"
#include "foundation/systempaths/systempaths.h"

namespace veltrix::appconfig {
namespace {

namespace rc = runtimeconfig;

bool ValidLogName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 puts the NUL into the searched set. A NUL inside a name would end the
  // path early at open(): "a.log", NUL, "x" would open "a.log". Refusing both slashes keeps the
  // name a single path element.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

// A number where ConfigDTO holds a text or a flag is named with its value
// ("number 80"); every other mismatch reads as jsonfields words it.
bool numberInPlaceOf(jsonfields::Reader& r, std::string_view key, std::string_view type) {
  const nlohmann::json* f = r.Member(key);
  if (f == nullptr || !f->is_number()) return false;
  // Returning true tells the caller that the field is dealt with, so the ordinary reader is not
  // run on it as well. For {"port": 80} the noted text is "json: cannot unmarshal number 80 into
  // Go struct field ConfigDTO.port of type string".
  r.Note(Errf(ErrorKind::kInvalidInput, "json: cannot unmarshal number {} into Go struct field ConfigDTO.{} of type {}",
              f->dump(), key, type));
  return true;
}

}  // namespace

// The keys have to stay equal to those FromJSON reads, or a setting is lost on the way back. A new
// setting needs a line in ToJSON, FromJSON, GetConfig and SaveConfig.
std::string ConfigDTO::ToJSON() const {
  gojson::Writer w;
  w.BeginObject()
      .Field("port", Port)
      .Field("autoTruncate", AutoTruncate)
      .Field("rateLimitEnabled", RateLimitEnabled)
      .Field("injectFileWriteHint", InjectFileWriteHint)
      .Field("rateLimitMinInterval", RateLimitMinInterval)
      .Field("rateLimitMaxPerMinute", RateLimitMaxPerMinute)
      .Field("toolDescMaxLen", ToolDescMaxLen)
      .Field("maxTools", MaxTools)
      .Field("maxHistoryBytes", MaxHistoryBytes)
      .Field("maxHistoryMessages", MaxHistoryMessages)
      .Field("maxToolResultLen", MaxToolResultLen)
      .EndObject();
  return w.Take();
}

Result<ConfigDTO> ConfigDTO::FromJSON(std::string_view json) {
  nlohmann::json v = TRY(gojson::Parse(json));
  ConfigDTO dto;
  // A record that BeginRecord finds nothing to read in yields the defaults of ConfigDTO, not an
  // error.
  if (!TRY(jsonfields::BeginRecord(v, "appconfig.ConfigDTO"))) return dto;
  jsonfields::Reader r(v, "ConfigDTO");
  auto str = [&](std::string_view key, std::string* out) {
    if (!numberInPlaceOf(r, key, "string")) r.String(key, out);
  };
  auto boolean = [&](std::string_view key, bool* out) {
    if (!numberInPlaceOf(r, key, "bool")) r.Bool(key, out);
  };
  str("port", &dto.Port);
  boolean("autoTruncate", &dto.AutoTruncate);
  boolean("rateLimitEnabled", &dto.RateLimitEnabled);
  boolean("injectFileWriteHint", &dto.InjectFileWriteHint);
  r.Int("rateLimitMinInterval", &dto.RateLimitMinInterval);
  r.Int("rateLimitMaxPerMinute", &dto.RateLimitMaxPerMinute);
  r.Int("toolDescMaxLen", &dto.ToolDescMaxLen);
  r.Int("maxTools", &dto.MaxTools);
  r.Int("maxHistoryBytes", &dto.MaxHistoryBytes);
  r.Int("maxHistoryMessages", &dto.MaxHistoryMessages);
  r.Int("maxToolResultLen", &dto.MaxToolResultLen);
  // The readers above return nothing to check; Done() gives the verdict, so a partly filled dto is
  // not handed out when it fails.
  TRYV(r.Done());
  return dto;
}

// ---- Service ----

Service::Service(Options options) : options_(std::move(options)) {}

std::shared_ptr<Service> NewService(Options options) { return std::make_shared<Service>(std::move(options)); }

ConfigDTO Service::GetConfig() const {
  ConfigDTO c;
  c.Port = env::Get("PORT");
  c.AutoTruncate = rc::GetAutoTruncate();
  c.RateLimitEnabled = rc::GetRateLimitEnabled();
  c.InjectFileWriteHint = rc::GetInjectFileWriteHint();
  c.RateLimitMinInterval = rc::GetRateLimitMinInterval();
  c.RateLimitMaxPerMinute = rc::GetRateLimitMaxPerMinute();
  c.ToolDescMaxLen = rc::GetToolDescMaxLen();
  c.MaxTools = rc::GetMaxTools();
  c.MaxHistoryBytes = rc::GetMaxHistoryBytes();
  c.MaxHistoryMessages = rc::GetMaxHistoryMessages();
  c.MaxToolResultLen = rc::GetMaxToolResultLen();
  return c;
}

// Writes every setting, including those the caller left at their ConfigDTO defaults, so `c` has to
// be a full record: to change one value, start from GetConfig().
Result<void> Service::SaveConfig(const ConfigDTO& c) {
  // Through the override table: setenv is unsafe once threads run. Child
  // processes receive it via env::Environ().
  env::Set("PORT", c.Port);
  rc::SetAutoTruncate(c.AutoTruncate);
  rc::SetRateLimitEnabled(c.RateLimitEnabled);
  rc::SetInjectFileWriteHint(c.InjectFileWriteHint);
  rc::SetRateLimitMinInterval(c.RateLimitMinInterval);
  rc::SetRateLimitMaxPerMinute(c.RateLimitMaxPerMinute);
  rc::SetToolDescMaxLen(c.ToolDescMaxLen);
  rc::SetMaxTools(c.MaxTools);
  rc::SetMaxHistoryBytes(c.MaxHistoryBytes);
  rc::SetMaxHistoryMessages(c.MaxHistoryMessages);
  rc::SetMaxToolResultLen(c.MaxToolResultLen);
  return {};
}

Result<void> Service::OpenConfigFile() const {
  if (!options_.App.OpenPath) return Fail("open path callback not configured");
  std::string path = clientconfig::ConfigPath();
  // A relative path would be resolved against the working folder of whoever opens it, so it is
  // refused before the callback sees it.
  if (!systempaths::IsAbsolute(path)) {
    return Fail(fmt::format("config file location unknown: {} is not absolute", path), ErrorKind::kUnavailable);
  }
  return options_.App.OpenPath(path);
}

Result<void> Service::OpenLogsDir() const {
  if (!options_.App.OpenPath) return Fail("open path callback not configured");
  std::string dir = clientconfig::LogDir();
  if (!systempaths::IsAbsolute(dir)) {
    return Fail(fmt::format("log folder unknown: {} is not absolute", dir), ErrorKind::kUnavailable);
  }
  return options_.App.OpenPath(dir);
}

std::vector<std::string> Service::GetLogFiles() const {
  std::string dir = clientconfig::LogDir();
  // A relative folder would be the working folder: nothing to list.
  if (!systempaths::IsAbsolute(dir)) return {};
  DIR* d = ::opendir(dir.c_str());
  // A missing or unreadable folder looks to the caller just like one without logs.
  if (d == nullptr) return {};
  struct Entry {
    std::string name;
    bool known = false;
    struct timespec mtime {};
  };
  std::vector<Entry> entries;
  // The descriptor belongs to `d` and ends with closedir(), so it is not closed separately.
  int dfd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || !strings::HasSuffix(name, ".log")) continue;
    Entry entry;
    entry.name = name;
    struct stat st;
    // The entry itself (a link is listed as a file, as the folder shows it).
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      entry.known = true;
      // The time is read once per entry and kept, so the order cannot shift during the sort while
      // logs are still being written.
      entry.mtime = st.st_mtim;
    } else if (e->d_type == DT_DIR) {
      // Without a stat the type from readdir() is all there is to go by; an entry not marked as a
      // folder stays listed, with its time unknown.
      continue;
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(d);
  // Has to be a strict weak ordering for the sort. Two unknown entries compare false both ways and
  // so count as equal; a known one comes before an unknown one. Nanoseconds decide only within the
  // same second.
  auto newer = [](const Entry& a, const Entry& b) {
    if (!a.known) return false;  // an unreadable entry is never newer
    if (!b.known) return true;
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    return a.mtime.tv_nsec > b.mtime.tv_nsec;
  };
  // Being stable, the sort leaves entries with equal or unknown times in the order readdir() gave
  // them.
  std::stable_sort(entries.begin(), entries.end(), newer);
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& e : entries) names.push_back(std::move(e.name));
  return names;
}

// Returns at most the last kLogTailLines lines, joined by "\n" with none at the end: a file
// holding "a\r\nb\n" gives "a\nb". The file is read from its start, and older lines are dropped on
// the way.
Result<std::string> Service::ReadLogFile(const std::string& name) const {
  if (!ValidLogName(name)) return Fail("invalid filename", ErrorKind::kInvalidInput);
  std::string dir = clientconfig::LogDir();
  if (!systempaths::IsAbsolute(dir)) {
    return Fail(fmt::format("log folder unknown: {} is not absolute", dir), ErrorKind::kUnavailable);
  }
  std::string path = fs::Join({dir, name});
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since building the message may change errno.
    int err = errno;
    return Fail(Error("open " + path + ": " + syserr::Text(err), err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther));
  }
  // Lines end at "\n" (a "\r" before it is dropped). A line of 64 KiB or
  // more ends the reading, keeping what was read; so does a read error.
  std::deque<std::string> lines;
  // Holds the unfinished line across reads: "ab" at the end of one chunk and "c\n" at the start of
  // the next become "abc".
  std::string current;
  bool too_long = false;
  char buf[65536];
  auto push = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (lines.size() > kLogTailLines) lines.pop_front();
  };
  while (!too_long) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      // Tested before appending, so `current` stays below the limit. The count leaves out the "\n"
      // but includes a "\r" before it.
      if (current.size() + part.size() >= kMaxLogLineBytes) {
        too_long = true;
        break;
      }
      current.append(part);
      // No newline in the rest of the chunk: the line goes on in the next read.
      if (nl == std::string_view::npos) break;
      push(std::move(current));
      // A moved-from string has no specified content, so it is emptied before the next line.
      current.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  ::close(fd);
  // The last line may lack its newline. After an overlong line `current` holds just the start of
  // that line, which is left out; a file ending in "\n" leaves it empty, so no blank line is
  // added.
  if (!too_long && !current.empty()) push(std::move(current));
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace veltrix::appconfig
