#include "desktop/sessionstore/session_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <limits>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/gotime.h"
#include "base/syserr.h"
#include "base/uuid.h"
#include "base/strings.h"
#include "foundation/applog/applog.h"
#include "foundation/clientconfig/clientconfig.h"
#include "base/jsonfields.h"

namespace veltrix::sessionstore {

namespace {

sessionStoreStamp stampOf(const struct stat& st) {
  sessionStoreStamp s;
  s.exists = true;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

Error errnoError(int err) { return Error(syserr::Text(err), syserr::Kind(err)); }

}  // namespace

sessionStoreFiles::sessionStoreFiles(std::string path, sessionStoreNames names) : names_(std::move(names)) {
  std::string trimmed(strings::TrimSpace(path));
  path_ = trimmed.empty() ? defaultPath(names_) : trimmed;
}

std::string sessionStoreFiles::defaultPath(const sessionStoreNames& names) {
  return fs::Join({fs::Dir(clientconfig::ConfigPath()), names.fileName});
}

sessionStoreStamp sessionStoreFiles::currentStamp() const {
  sessionStoreStamp s;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return s;
  return stampOf(st);
}

Result<int64_t> sessionStoreFiles::readUnlocked(
    const std::function<Result<void>(const nlohmann::json&)>& addSession, sessionStoreStamp* stamp) const {
  if (stamp != nullptr) *stamp = currentStamp();
  auto data = fs::ReadFile(path_);
  if (!data) {
    if (data.error().kind() == ErrorKind::kNotFound) return int64_t{1};
    return Fail(Error::Wrap("read " + names_.noun + " session store", data.error()));
  }
  if (data->empty()) return int64_t{1};

  const std::string parseStep = "parse " + names_.noun + " session store";
  auto doc = gojson::Parse(*data);
  if (!doc) return Fail(Error::Wrap(parseStep, doc.error()));

  int64_t version = 1;
  if (doc->is_null()) return version;
  if (!doc->is_object()) {
    return Fail(Error::Wrap(parseStep, Error(fmt::format("json: cannot unmarshal {} into Go value of type "
                                                         "{}app.sessionStoreFile",
                                                         jsonfields::KindOf(*doc), names_.noun))));
  }
  std::optional<Error> firstMismatch;
  auto mismatch = [&](const nlohmann::json& v, const char* field, const char* goType) {
    if (!firstMismatch) {
      firstMismatch = Error(fmt::format("json: cannot unmarshal {} into Go struct field sessionStoreFile.{} of type {}",
                                        jsonfields::KindOf(v), field, goType));
    }
  };
  if (const nlohmann::json* v = jsonfields::Find(*doc, "version"); v != nullptr && !v->is_null()) {
    if (v->is_number_integer()) {
      version = v->get<int64_t>();
    } else if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        mismatch(*v, "version", "int");
      } else {
        version = static_cast<int64_t>(u);
      }
    } else {
      mismatch(*v, "version", "int");
    }
  }
  if (const nlohmann::json* v = jsonfields::Find(*doc, "sessions"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) {
      mismatch(*v, "sessions", "[]SessionDTO");
    } else {
      for (const nlohmann::json& item : *v) {
        if (auto r = addSession(item); !r && !firstMismatch) firstMismatch = r.error();
      }
    }
  }
  if (firstMismatch) return Fail(Error::Wrap(parseStep, *firstMismatch));
  if (version == 0) version = 1;
  return version;
}

// A long file is written in slices, so a write that gives way stops early.
constexpr size_t kWriteSlice = size_t{1} << 20;

void appendReindented(std::string& out, std::string_view text, std::string_view prefix) {
  size_t from = 0;
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', from)) {
    out.append(text.substr(from, nl + 1 - from));
    out.append(prefix);
    from = nl + 1;
  }
  out.append(text.substr(from));
}


// A failed write is reported once to the window (applog): the store's
// callers see it as well, or, for a write nobody waits for, only there.
Result<void> sessionStoreFiles::writeTextUnlocked(std::string_view text, sessionStoreStamp* stamp,
                                                 const sessionStoreStamp* expected, bool* changed,
                                                 const std::function<bool()>& superseded) const {
  auto r = writeTextOnce(text, stamp, expected, changed, superseded);
  if (!r) applog::ReportWriteFailure(path_, r.error());
  return r;
}

Result<void> sessionStoreFiles::writeTextOnce(std::string_view text, sessionStoreStamp* stamp,
                                             const sessionStoreStamp* expected, bool* changed,
                                             const std::function<bool()>& superseded) const {
  if (changed != nullptr) *changed = false;
  if (auto r = fs::MkdirAll(fs::Dir(path_), fs::kDirMode); !r) {
    return Fail(Error::Wrap("create " + names_.noun + " session directory", r.error()));
  }
  const std::string writeStep = "write " + names_.noun + " session temp file";
  const std::string tmp = fs::Join({fs::Dir(path_), "." + fs::Base(path_) + ".tmp-" + uuid::NewV4().substr(0, 8)});
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, fs::kPrivateFile);
  if (fd < 0) return Fail(Error::Wrap(writeStep, Error(syserr::PathError("open", path_, errno))));
  auto fail = [&](const std::string& step, Error e) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Error::Wrap(step, Error::Wrap("write " + path_, e)));
  };
  if (::fchmod(fd, fs::kPrivateFile) != 0) return fail(writeStep, errnoError(errno));
  auto giveWay = [&]() -> bool {
    if (!superseded || !superseded()) return false;
    ::close(fd);
    fd = -1;
    ::unlink(tmp.c_str());
    if (changed != nullptr) *changed = true;
    return true;
  };
  for (size_t off = 0; off < text.size();) {
    if (off > 0 && off % kWriteSlice == 0 && giveWay()) return {};
    size_t want = std::min(text.size() - off, kWriteSlice - off % kWriteSlice);
    ssize_t n = ::write(fd, text.data() + off, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(writeStep, errnoError(errno));
    }
    off += static_cast<size_t>(n);
  }
  if (giveWay()) return {};
  if (::fsync(fd) != 0) return fail(writeStep, errnoError(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(writeStep, errnoError(errno));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(writeStep, errnoError(errno));
  // Just before the replace: is the file still the one that was read?
  if (expected != nullptr && currentStamp() != *expected) {
    ::unlink(tmp.c_str());
    if (changed != nullptr) *changed = true;
    return {};
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::Wrap("replace " + names_.noun + " session store", Error(syserr::PathError("rename", path_, err))));
  }
  int dfd = ::open(fs::Dir(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  if (stamp != nullptr) *stamp = stampOf(st);
  return {};
}

Result<std::string> sessionStoreFiles::keepInvalidCopy() const {
  auto data = fs::ReadFile(path_);
  if (!data) return tl::unexpected<Error>(data.error());
  gotime::Time now = gotime::NowUTC();
  std::string stamp = gotime::FormatRFC3339(now);  // 2006-01-02T15:04:05Z
  std::string compact;
  for (char c : stamp) {
    if (c != '-' && c != ':') compact.push_back(c);
  }
  const std::string copy = path_ + ".invalid-" + compact;
  TRYV(fs::WriteFileAtomic(copy, *data, fs::kPrivateFile));
  return copy;
}

}  // namespace veltrix::sessionstore
