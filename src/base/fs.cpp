#include "base/fs.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltrix::fs {
namespace {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

ErrorKind KindOf(int err) {
  switch (err) {
    case ENOENT: return ErrorKind::kNotFound;
    case EACCES:
    case EPERM: return ErrorKind::kPermission;
    case EEXIST: return ErrorKind::kExists;
    default: return ErrorKind::kOther;
  }
}

// Go's *PathError text: "<op> <path>: <errno text>".
Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + ErrnoText(err), KindOf(err));
}

Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected<Error>(Error(ErrnoText(errno), KindOf(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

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

bool IsStat(const std::string& path, mode_t type) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & S_IFMT) == type;
}

}  // namespace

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
    tmp = Join({dir, "." + base + ".tmp-" + RandomSuffix()});
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(PathError("open", path, errno));

  auto fail = [&](Error e) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Error::Wrap("write " + path, e));
  };
  // The umask may have cleared bits of `mode`: set it exactly.
  if (::fchmod(fd, mode) != 0) return fail(Error(ErrnoText(errno), KindOf(errno)));
  if (auto r = WriteAll(fd, data); !r) return fail(r.error());
  if (::fsync(fd) != 0) return fail(Error(ErrnoText(errno), KindOf(errno)));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(Error(ErrnoText(errno), KindOf(errno)));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("rename", path, err));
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

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail("mkdir: empty path", ErrorKind::kInvalidInput);
  if (path.find('\0') != std::string::npos) return Fail("mkdir: invalid path", ErrorKind::kInvalidInput);
  if (IsDir(path)) return {};
  const std::string clean = Clean(path);
  // Create each missing ancestor, shortest first.
  size_t pos = clean[0] == '/' ? 1 : 0;
  for (;;) {
    size_t slash = clean.find('/', pos);
    std::string part = clean.substr(0, slash);
    if (!part.empty() && part != "/") {
      if (::mkdir(part.c_str(), mode) != 0) {
        int err = errno;
        if (err != EEXIST || !IsDir(part)) {
          return Fail(PathError("mkdir", part, err == EEXIST ? ENOTDIR : err));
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
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) { return IsStat(path, S_IFDIR); }
bool IsRegular(const std::string& path) { return IsStat(path, S_IFREG); }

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

// Go's path.Clean, a lexical rewrite:
//  1. runs of slashes become one,
//  2. "." elements go,
//  3. an inner ".." goes with the element before it,
//  4. ".." right after the root goes.
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where a ".." may no longer be removed
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool started = false;
  for (std::string_view e : elems) {
    if (!started && e.empty()) continue;
    if (started) joined.push_back('/');
    joined.append(e);
    started = true;
  }
  if (!started) return "";
  return Clean(joined);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t i = path.rfind('/');
  if (i != std::string_view::npos) path.remove_prefix(i + 1);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return Clean("");
  return Clean(path.substr(0, i + 1));
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  const std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  auto cannot = [&] {
    return Fail(Error("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath),
                      ErrorKind::kInvalidInput));
  };
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return cannot();
  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 == bl && t0 == tl) break;
  }
  if (base.compare(b0, bi - b0, "..") == 0) return cannot();
  if (b0 != bl) {
    // Base elements left: go up before going down.
    std::string out = "..";
    for (size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') out += "/..";
    }
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0, std::string::npos);
    }
    return out;
  }
  return targ.substr(t0);
}

}  // namespace veltrix::fs
