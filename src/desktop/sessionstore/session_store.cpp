/*
 * Keeps sessions on disk in two forms: a JSON store that is replaced as a whole, and a journal
 * beside it to which checksummed records are appended. Replacement goes through a private temp
 * file that is synced and then renamed over the store, either in one call or in steps as
 * beginReplace, write, finish and commit. Stamps taken from stat tell whether the store is still
 * the file that was read. For the journal, read returns the offset behind the last applied record,
 * append continues from such an offset, and sync makes the bytes durable; lock and unlock bracket
 * work that must exclude other threads and processes.
 */
#include "desktop/sessionstore/session_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/crc32c.h"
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

// Device, inode, size and time together identify one state of the file. The time is folded into
// nanoseconds: 2 s and 5 ns become 2000000005.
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

// pwrite may write less than asked, so the loop goes on from where it stopped; a call interrupted
// by a signal is repeated.
Result<void> writeAllAt(int fd, std::string_view data, int64_t at) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::pwrite(fd, data.data() + off, data.size() - off, static_cast<off_t>(at + static_cast<int64_t>(off)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoError(errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// A rename or unlink survives a power loss only once the folder itself is synced. This is best
// effort: a failure here is not reported.
void syncFolder(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// The temp file lies in the target's own folder because rename cannot cross file systems. For
// "/d/s.json" the name is "/d/.s.json.tmp-" and eight characters of a fresh UUID.
std::string tempBeside(const std::string& path) {
  return fs::Join({fs::Dir(path), "." + fs::Base(path) + ".tmp-" + uuid::NewV4().substr(0, 8)});
}

char hexDigit(uint32_t v) { return "0123456789abcdef"[v & 15]; }

// Accepts exactly eight lower-case digits, the form that frame writes; `*out` is set only on
// success.
bool parseHex8(std::string_view s, uint32_t* out) {
  if (s.size() != 8) return false;
  uint32_t v = 0;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return false;
    }
  }
  *out = v;
  return true;
}

}  // namespace

// `names_` must be set before the body runs, since a blank path falls back to defaultPath, which
// reads it.
sessionStoreFiles::sessionStoreFiles(std::string path, sessionStoreNames names) : names_(std::move(names)) {
  std::string trimmed(strings::TrimSpace(path));
  path_ = trimmed.empty() ? defaultPath(names_) : trimmed;
}

std::string sessionStoreFiles::defaultPath(const sessionStoreNames& names) {
  return fs::Join({fs::Dir(clientconfig::ConfigPath()), names.fileName});
}

// Any stat failure, not just a missing file, gives the default stamp.
sessionStoreStamp sessionStoreFiles::currentStamp() const {
  sessionStoreStamp s;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return s;
  return stampOf(st);
}

// Hands each session to `addSession` and returns the store's version. A missing or empty file is a
// fresh store of version 1, not an error.
Result<int64_t> sessionStoreFiles::readUnlocked(
    const std::function<Result<void>(const nlohmann::json&)>& addSession, sessionStoreStamp* stamp) const {
  // Taken before the read: if the file is replaced in between, the stamp is the older one and a
  // later comparison shows a change instead of hiding it.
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
  // The first mismatch is kept and reading goes on, so later sessions still reach `addSession`.
  // The call fails in the end all the same, so a caller must treat what it collected as partial.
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

// Puts the prefix after each newline but not before the first line, whose place the caller has
// already chosen: "{\n}" with a prefix of two blanks becomes "{\n  }".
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
  // Giving way and finding a changed file both return success, so neither is reported as a failed
  // write.
  auto r = writeTextOnce(text, stamp, expected, changed, superseded);
  if (!r) applog::ReportWriteFailure(path_, r.error());
  return r;
}

void sessionStoreFiles::reportWriteFailure(const std::string& path, const Error& error) {
  applog::ReportWriteFailure(path, error);
}

// Success does not by itself mean the store was written: when `*changed` is true the temp file was
// dropped and the old store stands. Pass `changed` whenever `expected` or `superseded` is given,
// or the two outcomes look alike.
Result<void> sessionStoreFiles::writeTextOnce(std::string_view text, sessionStoreStamp* stamp,
                                             const sessionStoreStamp* expected, bool* changed,
                                             const std::function<bool()>& superseded) const {
  if (changed != nullptr) *changed = false;
  if (auto r = fs::MkdirAll(fs::Dir(path_), fs::kDirMode); !r) {
    return Fail(Error::Wrap("create " + names_.noun + " session directory", r.error()));
  }
  const std::string writeStep = "write " + names_.noun + " session temp file";
  const std::string tmp = fs::Join({fs::Dir(path_), "." + fs::Base(path_) + ".tmp-" + uuid::NewV4().substr(0, 8)});
  // O_EXCL and O_NOFOLLOW make the open fail if the name exists already, even as a symbolic link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, fs::kPrivateFile);
  if (fd < 0) return Fail(Error::Wrap(writeStep, Error(syserr::PathError("open", path_, errno))));
  // Every failure while the temp file exists must clean it up. `fd` is set to -1 once closed, so a
  // number that may since belong to another file is not closed again.
  auto fail = [&](const std::string& step, Error e) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Error::Wrap(step, Error::Wrap("write " + path_, e)));
  };
  // The mode given to open is reduced by the umask; fchmod sets it exactly.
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
    // Each write ends at the latest on the next slice boundary, so the check above is met again
    // after a short write. At offset 1572864 at most 524288 bytes are asked for, which leads to
    // 2097152, a multiple of the slice.
    size_t want = std::min(text.size() - off, kWriteSlice - off % kWriteSlice);
    ssize_t n = ::write(fd, text.data() + off, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(writeStep, errnoError(errno));
    }
    off += static_cast<size_t>(n);
  }
  // Asked once more before the costly sync; this is also the one check that a text of a single
  // slice or less gets.
  if (giveWay()) return {};
  // The data must be on disk before the rename, or a crash could leave the store's name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail(writeStep, errnoError(errno));
  struct stat st {};
  // Rename keeps inode, size and modification time, so the stamp of the temp file also describes
  // the store after the replace.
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

// ---- storeReplacement ----

storeReplacement& storeReplacement::operator=(storeReplacement&& o) noexcept {
  if (this != &o) {
    // Drops this object's own temp file first; otherwise it would be left behind when `tmp_` is
    // overwritten.
    discard();
    fd_ = std::exchange(o.fd_, -1);
    tmp_ = std::move(o.tmp_);
    path_ = std::move(o.path_);
    noun_ = std::move(o.noun_);
    // A moved-from string may still hold text, and the source's discard would then unlink the file
    // that now belongs to this object.
    o.tmp_.clear();
  }
  return *this;
}

// Opens the temp file for a replacement written in pieces; the store itself is untouched until
// commit.
Result<storeReplacement> sessionStoreFiles::beginReplace() const {
  if (auto r = fs::MkdirAll(fs::Dir(path_), fs::kDirMode); !r) {
    return Fail(Error::Wrap("create " + names_.noun + " session directory", r.error()));
  }
  storeReplacement out;
  out.path_ = path_;
  out.noun_ = names_.noun;
  out.tmp_ = tempBeside(path_);
  out.fd_ = ::open(out.tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, fs::kPrivateFile);
  if (out.fd_ < 0) {
    int err = errno;
    // Cleared so that a later discard does not unlink a name this call failed to create.
    out.tmp_.clear();
    return Fail(Error::Wrap("write " + names_.noun + " session temp file", Error(syserr::PathError("open", path_, err))));
  }
  if (::fchmod(out.fd_, fs::kPrivateFile) != 0) {
    return Fail(Error::Wrap("write " + names_.noun + " session temp file", errnoError(errno)));
  }
  return out;
}

Result<void> storeReplacement::write(std::string_view bytes) {
  if (fd_ < 0) return Fail("write " + noun_ + " session temp file: closed");
  if (auto r = fs::WriteAll(fd_, bytes); !r) {
    return Fail(Error::Wrap("write " + noun_ + " session temp file", Error::Wrap("write " + path_, r.error())));
  }
  return {};
}

// Call after the last write and before commit, which does not sync by itself. It closes the file,
// so further writes fail, and returns the stamp the store will have once renamed.
Result<sessionStoreStamp> storeReplacement::finish() {
  const std::string step = "write " + noun_ + " session temp file";
  if (fd_ < 0) return Fail(step + ": closed");
  if (::fsync(fd_) != 0) return Fail(Error::Wrap(step, Error::Wrap("write " + path_, errnoError(errno))));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(Error::Wrap(step, errnoError(errno)));
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return Fail(Error::Wrap(step, errnoError(errno)));
  return stampOf(st);
}

Result<void> storeReplacement::commit() {
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    int err = errno;
    // `tmp_` is kept on failure, so discard can still remove the file.
    return Fail(Error::Wrap("replace " + noun_ + " session store", Error(syserr::PathError("rename", path_, err))));
  }
  // The temp name is gone after the rename; with it cleared, discard has nothing to unlink.
  tmp_.clear();
  syncFolder(fs::Dir(path_));
  return {};
}

// Can be called repeatedly, since both members are reset.
void storeReplacement::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

// ---- sessionJournal ----

sessionJournal::sessionJournal(const std::string& storePath)
    : path_(storePath + ".journal"), lockPath_(storePath + ".lock") {}

sessionJournal::~sessionJournal() {
  if (fd_ >= 0) ::close(fd_);
  if (lockFd_ >= 0) ::close(lockFd_);
}

journalStamp sessionJournal::current() const {
  journalStamp s;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  return s;
}

// A record becomes eight hex digits, a blank, its bytes and a newline. The digits are filled from
// the right: a checksum of 0x1a gives "0000001a". The record must not contain a newline, because
// read splits on it.
void sessionJournal::frame(std::string& out, std::string_view record) {
  uint32_t crc = crc32c::Value(record);
  char head[9];
  for (int i = 7; i >= 0; --i) {
    head[i] = hexDigit(crc);
    crc >>= 4;
  }
  head[8] = ' ';
  out.append(head, 9);
  out.append(record);
  out.push_back('\n');
}

// Applies records in order up to the first bad one. Damage in the content is not an error of the
// call: the caller learns of it from `end`, `dropped` and `torn`, while an error means that the
// file could not be read.
Result<journalRead> sessionJournal::read(const std::function<Result<void>(std::string_view)>& apply) const {
  journalRead out;
  out.stamp = current();
  auto data = fs::ReadFile(path_);
  if (!data) {
    if (data.error().kind() == ErrorKind::kNotFound) {
      out.stamp = journalStamp{};
      return out;
    }
    return Fail(Error::Wrap("read session journal", data.error()));
  }
  // What was read is what the identity describes, also when it grew since.
  out.stamp.size = static_cast<int64_t>(data->size());
  const std::string_view text(*data);
  if (text.empty()) return out;
  std::string problem;
  size_t at = 0;
  if (text.substr(0, kHeader.size()) != kHeader) {
    problem = "it does not begin with the journal's header";
  } else {
    at = kHeader.size();
    out.end = static_cast<int64_t>(at);
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string_view::npos) {
        out.torn = true;  // the last record, cut off
        break;
      }
      std::string_view line = text.substr(at, nl - at);
      uint32_t crc = 0;
      // The length test comes first because it guards the access to the ninth character and both
      // cuts.
      bool whole = line.size() >= 9 && line[8] == ' ' && parseHex8(line.substr(0, 8), &crc) &&
                   crc32c::Value(line.substr(9)) == crc;
      if (!whole) {
        // A bad line at the very end is taken for an append cut short by a crash. With more lines
        // behind it, it is damage within the journal, and the whole text is kept as a copy.
        if (nl + 1 == text.size()) {
          out.torn = true;  // the last record, damaged by a crash
        } else {
          problem = fmt::format("record {} fails its checksum", out.records + 1);
        }
        break;
      }
      if (auto r = apply(line.substr(9)); !r) {
        problem = fmt::format("record {}: {}", out.records + 1, r.error().message());
        break;
      }
      // `end` moves on only after a record has been applied, so an append at `end` overwrites
      // whatever was not.
      ++out.records;
      at = nl + 1;
      out.end = static_cast<int64_t>(at);
    }
  }
  // With 500 bytes read and the last applied record ending at 430, 70 are dropped.
  out.dropped = static_cast<int64_t>(text.size()) - out.end;
  if (!problem.empty()) {
    out.torn = false;
    auto copy = fs::KeepInvalidCopy(path_, text);
    applog::Errorf("[Store] {}: {}; {} bytes after it not applied, the journal kept at {}", path_, problem, out.dropped,
                   copy ? *copy : "(none: " + copy.error().message() + ")");
  } else if (out.torn) {
    applog::Infof("[Store] {}: dropped a last record cut off by a crash ({} bytes)", path_, out.dropped);
  }
  return out;
}

// The mutex keeps out threads of this process, which share one descriptor and so would not block
// each other by flock; flock keeps out other processes. On success both stay held until unlock;
// each failure releases the mutex, so unlock must not follow a failed lock.
Result<void> sessionJournal::lock() {
  mu_.lock();
  if (lockFd_ < 0) {
    if (auto r = fs::MkdirAll(fs::Dir(lockPath_), fs::kDirMode); !r) {
      mu_.unlock();
      return Fail(Error::Wrap("lock session store", r.error()));
    }
    lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, fs::kPrivateFile);
    if (lockFd_ < 0) {
      int err = errno;
      mu_.unlock();
      return Fail(Error::Wrap("lock session store", Error(syserr::PathError("open", lockPath_, err))));
    }
  }
  while (::flock(lockFd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    mu_.unlock();
    return Fail(Error::Wrap("lock session store", Error(syserr::PathError("flock", lockPath_, err))));
  }
  return {};
}

void sessionJournal::unlock() {
  // Released while the mutex is still held; the other way round, another thread could take the
  // lock and lose it to this call.
  if (lockFd_ >= 0) ::flock(lockFd_, LOCK_UN);
  mu_.unlock();
}

Result<void> sessionJournal::openForAppend() {
  journalStamp now = current();
  // The open descriptor is reused only while the path still names the same inode. After cut or
  // remove it would point to a file that no longer has that name, and appended records would be
  // lost.
  if (fd_ >= 0 && now.exists && now.ino == fdIno_) return {};
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, fs::kPrivateFile);
  if (fd_ < 0) return Fail(Error(syserr::PathError("open", path_, errno)));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(errnoError(errno));
  fdIno_ = static_cast<uint64_t>(st.st_ino);
  return {};
}

// Cuts off everything behind `at`, then writes there and returns the new end: with 500 bytes in
// the file, `at` 430 and 20 new bytes the result is 450. Empty `bytes` only cut. An `at` of 0
// starts the journal anew with its header. Nothing is synced here; that is left to sync.
Result<int64_t> sessionJournal::append(int64_t at, std::string_view bytes) {
  TRYV(openForAppend());
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(errnoError(errno));
  if (st.st_size > at && ::ftruncate(fd_, static_cast<off_t>(at)) != 0) return Fail(errnoError(errno));
  if (bytes.empty()) return at;
  if (at == 0) {
    TRYV(writeAllAt(fd_, kHeader, 0));
    at = static_cast<int64_t>(kHeader.size());
  }
  TRYV(writeAllAt(fd_, bytes, at));
  return at + static_cast<int64_t>(bytes.size());
}

Result<void> sessionJournal::sync() {
  if (fd_ < 0) return {};
  if (::fdatasync(fd_) != 0) return Fail(errnoError(errno));
  return {};
}

// Keeps the records in the range from `from` up to `to`, behind a fresh header; both must lie on
// record boundaries. A `from` inside the header is moved to its end, and an empty range removes
// the journal.
Result<journalStamp> sessionJournal::cut(int64_t from, int64_t to) {
  const int64_t header = static_cast<int64_t>(kHeader.size());
  from = std::max(from, header);
  if (to <= from) {
    TRYV(remove());
    return journalStamp{};
  }
  auto data = fs::ReadFile(path_);
  if (!data) return Fail(Error::Wrap("cut session journal", data.error()));
  if (static_cast<int64_t>(data->size()) < to) return Fail("cut session journal: shorter than written");
  std::string kept(kHeader);
  kept.append(*data, static_cast<size_t>(from), static_cast<size_t>(to - from));
  if (auto r = fs::WriteFileAtomic(path_, kept, fs::kPrivateFile); !r) {
    return Fail(Error::Wrap("cut session journal", r.error()));
  }
  return current();
}

Result<void> sessionJournal::remove() {
  // A journal that is already gone counts as removed.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::Wrap("remove session journal", Error(syserr::PathError("remove", path_, errno))));
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Reset along with the descriptor, as a new file may be given the same inode number.
  fdIno_ = 0;
  syncFolder(fs::Dir(path_));
  return {};
}

// Copies the store's bytes to a file beside it and leaves the store in place. Dashes and colons
// are taken out of the time, so 2006-01-02T15:04:05Z ends the name as 20060102T150405Z.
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
