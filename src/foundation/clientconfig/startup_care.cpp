// Start-up care of the configuration folder: a configuration file that does
// not parse is set aside before anything is written, and temporary files of
// atomic replaces that a killed process left behind are removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/syserr.h"
#include "foundation/clientconfig/clientconfig.h"

namespace veltrix::clientconfig {

Result<std::optional<SetAsideConfig>> SetAsideUnparsableConfig(const std::string& path,
                                                              std::chrono::system_clock::time_point now) {
  auto text = fs::ReadFile(path);
  if (!text) {
    if (text.error().Is(ErrorKind::kNotFound)) return std::nullopt;
    return Fail(text.error());
  }
  auto parsed = UnmarshalYAML(*text);
  if (parsed) return std::nullopt;
  SetAsideConfig out;
  out.error = Error::Wrap("failed to parse config", parsed.error()).message();
  // Two starts within one second: never overwrite an earlier copy.
  std::optional<std::string> aside = fs::FreeInvalidName(path, now);
  if (!aside) return Fail(Error("set aside " + path + ": too many copies", ErrorKind::kExists));
  out.path = std::move(*aside);
  // The copy holds whatever tokens the file held: owner-only before it gets
  // its name, so it is never readable by others.
  if (::chmod(path.c_str(), fs::kPrivateFile) != 0) return Fail(syserr::PathError("chmod", path, errno));
  if (::rename(path.c_str(), out.path.c_str()) != 0) return Fail(syserr::PathError("rename", path, errno));
  return out;
}

bool IsAtomicReplaceTemp(std::string_view name) {
  // ".<name>.tmp-<suffix>" (fs::WriteFileAtomic)
  if (name.size() < 7 || name.front() != '.') return false;
  size_t at = name.rfind(".tmp-");
  return at != std::string_view::npos && at >= 2 && at + 5 < name.size();
}

int RemoveStaleTempFiles(const std::string& dir) {
  auto entries = fs::ReadDir(dir);
  if (!entries) return 0;
  int removed = 0;
  for (const auto& e : *entries) {
    if (e.is_dir || !IsAtomicReplaceTemp(e.name)) continue;
    const std::string p = fs::Join({dir, e.name});
    struct stat st;
    // Only plain files of this user; links and anything else stay.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace veltrix::clientconfig
