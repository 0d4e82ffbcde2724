/*
 * Performs file operations on POSIX calls and turns their errno values into Result errors. The
 * ReplaceFile pair resolves links and picks the mode, then hands over to WriteFileAtomic, which
 * fills a temporary file and renames it over the target, so a reader opening the path finds the
 * old content or the new. PathLock serialises threads of this process by resolved path. The
 * writers do not take it themselves, so a caller that reads, changes and writes back holds one
 * around all three steps. The lexical path helpers forward to gopath.
 */
#include "base/fs.h"
#include "base/syserr.h"

#include "base/gopath.h"
#include "base/thread_annotations.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <cstdlib>
#include <map>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <cstring>

namespace veltrix::fs {
namespace {

// Returns 12 lower-case hex digits, two for each of six bytes: 0xa3 becomes "a3". getrandom may
// deliver fewer bytes than asked for, hence the loop.
std::string RandomSuffix() {
  unsigned char b[6] = {};
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got < sizeof b) {
    // Uniqueness is all a temp name needs; O_EXCL guards collisions.
    auto v = static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(::time(nullptr));
    std::memcpy(b, &v, std::min(sizeof v, sizeof b));
  }
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

// Follows links, and reports false when stat fails for whatever reason.
bool IsStat(const std::string& path, mode_t type) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & S_IFMT) == type;
}

}  // namespace

// On failure part of the data may already be written, since nothing is rolled back.
Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking descriptor is full: wait up to 100 ms for room, then try again whatever
        // poll said. The number of tries is not limited.
        struct pollfd p = {fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      const int err = errno;
      return Fail(Error(syserr::Text(err), syserr::Kind(err)));
    }
    // write may accept only a part: if it takes 4 of 10 bytes, the next round offers the remaining
    // 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The order matters: set the mode, write, sync, close, and only then rename. Until the rename, a
// failure leaves the existing file untouched and removes the temporary one.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    return Fail("write file: invalid path", ErrorKind::kInvalidInput);
  }
  const std::string dir = Dir(path);
  const std::string base = Base(path);
  mode &= 07777;

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) {
    // The temporary file sits in the target's own folder because rename cannot cross file systems.
    // For "/d/conf" it is "/d/.conf.tmp-" plus 12 hex digits.
    tmp = Join({dir, "." + base + ".tmp-" + RandomSuffix()});
    // O_EXCL ensures the file is newly made here, so the unlinks below cannot remove one that was
    // there before. Only a name clash earns another of the ten attempts.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(syserr::PathError("open", path, errno));

  auto fail = [&](Error e) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Error::Wrap("write " + path, e));
  };
  // The umask may have cleared bits of `mode`: set it exactly.
  if (::fchmod(fd, mode) != 0) return fail(Error(syserr::Text(errno), syserr::Kind(errno)));
  if (auto r = WriteAll(fd, data); !r) return fail(r.error());
  // Syncing before the rename keeps a crash from leaving the final name on content that never
  // reached the disk.
  if (::fsync(fd) != 0) return fail(Error(syserr::Text(errno), syserr::Kind(errno)));
  int rc = ::close(fd);
  // Stops fail() from closing the number again, as another thread may have been given it since.
  fd = -1;
  if (rc != 0) return fail(Error(syserr::Text(errno), syserr::Kind(errno)));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(syserr::PathError("rename", path, err));
  }
  // Make the rename itself durable. Best effort: the new content is in
  // place whatever this returns.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Follows links in the last path element only; links among the parent folders stay in the result.
// A missing path is returned as it stands, so a dangling link yields the place it points to and a
// writer can create the file there.
Result<std::string> ResolveLinks(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    return Fail("resolve links: invalid path", ErrorKind::kInvalidInput);
  }
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return p;
      return Fail(syserr::PathError("lstat", p, errno));
    }
    if (!S_ISLNK(st.st_mode)) return p;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
    if (n < 0) return Fail(syserr::PathError("readlink", p, errno));
    // readlink does not terminate the buffer, so the length comes from n.
    std::string target(buf, static_cast<size_t>(n));
    // A relative target counts from the link's own folder: "/a/b/link" holding "../c" gives
    // "/a/c".
    p = !target.empty() && target[0] == '/' ? Clean(target) : Join({Dir(p), target});
  }
  return Fail(syserr::PathError("resolve", path, ELOOP));
}

namespace {

// Resolving first makes the rename replace the file a link points to and not the link itself. An
// existing file keeps its permission bits, and new_mode serves when stat finds none. With
// owner_only, the group and other bits are dropped: 0644 becomes 0600.
Result<void> replaceFile(const std::string& path, std::string_view data, mode_t new_mode, bool owner_only) {
  const std::string target = TRY(ResolveLinks(path));
  mode_t mode = new_mode;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Fail(Errf(ErrorKind::kInvalidInput, "write {}: not a regular file", path));
    mode = st.st_mode & 07777;
    if (owner_only) mode &= ~static_cast<mode_t>(077);
  }
  return WriteFileAtomic(target, data, mode);
}

}  // namespace

Result<void> ReplaceFile(const std::string& path, std::string_view data, mode_t new_mode) {
  return replaceFile(path, data, new_mode, /*owner_only=*/false);
}

Result<void> ReplaceFileOwnerOnly(const std::string& path, std::string_view data) {
  return replaceFile(path, data, kPrivateFile, /*owner_only=*/true);
}

namespace {

base::Mutex g_path_locks_mu;
// Entries are not erased, so the map keeps one mutex per distinct key for the life of the process.
std::map<std::string, std::shared_ptr<base::Mutex>>& pathLocks() REQUIRES(g_path_locks_mu) {
  static auto* locks = new std::map<std::string, std::shared_ptr<base::Mutex>>();
  return *locks;
}

}  // namespace

// Resolves the folder with realpath and adds the last element by name, so the file need not exist
// yet and different spellings of its folder share one key. If the folder cannot be resolved, the
// cleaned path is the key.
std::string PathLock::KeyFor(const std::string& path) {
  std::string target = ResolveLinks(path).value_or(path);
  char buf[PATH_MAX];
  const std::string dir = Dir(target);
  if (::realpath(dir.c_str(), buf) != nullptr) return Join({buf, Base(target)});
  return Clean(target);
}

PathLock::PathLock(const std::string& path) {
  const std::string key = KeyFor(path);
  {
    base::MutexLock g(g_path_locks_mu);
    auto& slot = pathLocks()[key];
    if (!slot) slot = std::make_shared<base::Mutex>();
    mu_ = slot;
  }
  // Taken after the map's mutex is released, so waiting for one path does not hold up threads that
  // want another.
  mu_->lock();
}

PathLock::~PathLock() { mu_->unlock(); }

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail("mkdir: empty path", ErrorKind::kInvalidInput);
  if (path.find('\0') != std::string::npos) return Fail("mkdir: invalid path", ErrorKind::kInvalidInput);
  if (IsDir(path)) return {};
  const std::string clean = Clean(path);
  // Create each missing ancestor, shortest first.
  size_t pos = clean[0] == '/' ? 1 : 0;
  for (;;) {
    // "/a/b" yields "/a", then "/a/b": each round cuts at the next slash, and when none is left
    // substr takes the whole path and the loop ends.
    size_t slash = clean.find('/', pos);
    std::string part = clean.substr(0, slash);
    if (!part.empty() && part != "/") {
      if (::mkdir(part.c_str(), mode) != 0) {
        int err = errno;
        // EEXIST is fine when a folder is there, perhaps made by someone else meanwhile. Anything
        // else in the way is reported as ENOTDIR.
        if (err != EEXIST || !IsDir(part)) {
          return Fail(syserr::PathError("mkdir", part, err == EEXIST ? ENOTDIR : err));
        }
      }
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return Fail("open: invalid path", ErrorKind::kInvalidInput);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(syserr::PathError("open", path, errno));
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // The size is only a hint to save reallocations. Reading goes on until read returns 0, so a
    // file that has grown or reports size 0 still comes back whole.
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(syserr::PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::vector<Entry>> ReadDir(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return Fail(syserr::PathError("open", dir, errno));
  std::vector<Entry> out;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(syserr::PathError("readdirent", dir, errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // A link to a folder does not count as a folder. The fallback for file systems that give no
    // type uses lstat to keep to that.
    Entry entry{std::string(name), e->d_type == DT_DIR};
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      const std::string full = Join({dir, name});
      if (::lstat(full.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;  // removed while listing
        return Fail(syserr::PathError("lstat", full, errno));
      }
      entry.is_dir = S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// A dangling link counts as absent, because stat follows it.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) { return IsStat(path, S_IFDIR); }
bool IsRegular(const std::string& path) { return IsStat(path, S_IFREG); }

// Judges the text alone, without looking at the disk. Cleaning comes before the test, so
// "a/../../x" becomes "../x" and is refused, while "a/../x" passes as "x".
Result<std::string> SafeJoin(std::string_view base, std::string_view rel) {
  if (base.find('\0') != std::string_view::npos || rel.find('\0') != std::string_view::npos) {
    return Fail("path contains a NUL byte", ErrorKind::kInvalidInput);
  }
  if (!rel.empty() && rel[0] == '/') {
    return Fail("absolute path not allowed: " + std::string(rel), ErrorKind::kInvalidInput);
  }
  const std::string r = Clean(rel);
  if (r == ".." || r.compare(0, 3, "../") == 0) {
    return Fail("path escapes its folder: " + std::string(rel), ErrorKind::kInvalidInput);
  }
  return Join({base, r});
}

// The copy lands beside the resolved file, readable by its owner only, and the returned path names
// it.
Result<std::string> KeepInvalidCopy(const std::string& path, std::string_view data) {
  const std::string target = TRY(ResolveLinks(path));
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string base = target + ".invalid-" + std::string(stamp, n);
  std::string copy = base;
  // Copies made within the same second share a stamp, so "-1" to "-99" are tried after the plain
  // name. If all 100 are taken, the call fails and overwrites none.
  for (int i = 1; Exists(copy) && i < 100; ++i) copy = base + "-" + std::to_string(i);
  if (Exists(copy)) return Fail(Error("keep " + path + ": too many copies", ErrorKind::kExists));
  TRYV(WriteFileAtomic(copy, data, kPrivateFile));
  return copy;
}

// The lexical path helpers are Go's path/filepath rules, kept in one place.
std::string Clean(std::string_view path) { return gopath::Clean(path); }
std::string Join(std::initializer_list<std::string_view> elems) { return gopath::Join(elems); }
std::string Base(std::string_view path) { return gopath::Base(path); }
std::string Dir(std::string_view path) { return gopath::Dir(path); }
Result<std::string> Rel(std::string_view base, std::string_view target) { return gopath::Rel(base, target); }

}  // namespace veltrix::fs
