/*
 * Fetches a release ZIP over HTTP into a temporary file and unpacks it into a destination folder.
 * Downloader::Execute creates the folder and the temporary file, checks the address, downloads
 * with progress and cancellation, and passes the file to unzip. unzip walks the entries in order
 * and checks each name, type and target before writing it. The first failure ends the run with an
 * error, and entries unpacked before it stay in place.
 */
#include "foundation/buildmeta/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/archive/archive.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/strings.h"

namespace veltrix::buildmeta {
namespace {

std::string tempDir() {
  std::string t = env::Get("TMPDIR");
  return t.empty() ? std::string("/tmp") : t;
}

Error sysError(const std::string& step, const std::string& path, int err) {
  return Errf("{} {}: {}", step, path, std::strerror(err));
}

// Why an entry name is refused ("" when it is fine).
std::string refusedName(const std::string& name) {
  if (name.empty()) return "empty name";
  if (name.find('\0') != std::string::npos) return "NUL in name";
  if (name[0] == '/') return "absolute name";
  // Compares whole path parts, so "a/../b" is refused while "a..b" passes.
  for (const std::string& part : strings::Split(name, "/")) {
    if (part == "..") return "name climbs out of the folder";
  }
  // A name that cleans to nothing would stand for the destination folder itself.
  if (archive::CleanName(name).empty()) return "empty name";
  return "";
}

}  // namespace

Result<void> Downloader::Execute(const std::shared_ptr<std::atomic<bool>>& cancel, const ProgressFn& progress) const {
  if (auto r = fs::MkdirAll(DestPath, 0755); !r) return Fail(Error::Wrap("create dest dir", r.error()));
  std::string pattern = fs::Join({tempDir(), "veltrix-update-XXXXXX.zip"});
  // mkstemps writes the chosen name over the X characters, so it needs a writable, NUL-terminated
  // buffer. Its 4 is the length of the ".zip" suffix that must stay untouched.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) return Fail(Error::Wrap("create temp file", sysError("open", pattern, errno)));
  ::close(fd);
  const std::string temp(name.data());
  // Set up as soon as the file exists, so every return below removes it, including the one that
  // waits for unzip.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{temp};

  if (auto u = http::ParseURL(DownloadURL); !u || (u->scheme != "http" && u->scheme != "https")) {
    Error cause = u ? Errf(ErrorKind::kInvalidInput, "unsupported protocol scheme \"{}\"", u->scheme) : u.error();
    return Fail(Error::Wrap("create request", cause));
  }
  http::Request req;
  req.method = "GET";
  req.url = DownloadURL;
  req.timeout = timeout;
  req.cancel = cancel;
  req.download_path = temp;
  const auto start = std::chrono::steady_clock::now();
  // Tells the two failures apart: "download" before any byte has arrived, "read" once the body was
  // under way.
  bool body_started = false;
  req.progress = [&](int64_t done, int64_t total) {
    if (done <= 0) return;
    body_started = true;
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The average since the request began, waiting time included: 10485760 bytes after 4 seconds
    // give 2.5.
    double speed = elapsed > 0 ? static_cast<double>(done) / elapsed / 1024 / 1024 : 0;
    if (progress) progress(done, total, speed);
  };
  auto resp = http::Do(req);
  if (!resp) {
    // Cancelling gets its own unwrapped error that keeps its kind, so callers can tell it from a
    // failed transfer.
    if (resp.error().Is(ErrorKind::kCancelled)) return Fail(Error("context canceled", ErrorKind::kCancelled));
    return Fail(Error::Wrap(body_started ? "read" : "download", resp.error()));
  }
  // Checked before unpacking, so the body of an error answer is not opened as an archive.
  if (resp->status != 200) return Fail(fmt::format("download failed: HTTP {}", resp->status));
  return unzip(temp, DestPath);
}

Result<void> unzip(const std::string& archive_path, const std::string& dest) {
  auto reader = archive::Reader::Open(archive_path);
  if (!reader) return Fail(Error::Wrap("open zip", reader.error()));
  for (;;) {
    auto next = (*reader)->Next();
    if (!next) return Fail(Error::Wrap("open zip", next.error()));
    if (!*next) return {};
    const archive::Entry& e = **next;
    if (std::string why = refusedName(e.name); !why.empty()) {
      return Fail(Errf(ErrorKind::kInvalidInput, "refused archive entry \"{}\": {}", e.name, why));
    }
    if (e.type != archive::EntryType::kFile && e.type != archive::EntryType::kDir) {
      return Fail(Errf(ErrorKind::kInvalidInput, "refused archive entry \"{}\": not a file or folder", e.name));
    }
    const std::string target = fs::Join({dest, e.clean_name});
    struct stat st {};
    // lstat does not follow links, so a symbolic link at the target is refused even when it points
    // to a folder. An existing real folder passes, as folder entries may repeat.
    if (::lstat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return Fail(Errf(ErrorKind::kExists, "refused archive entry \"{}\": {} already exists", e.name, target));
    }
    if (e.type == archive::EntryType::kDir) {
      (void)fs::MkdirAll(target, 0755);
      continue;
    }
    // Parents are made here as well, since an archive may list a file without an entry for its
    // folder.
    TRYV(fs::MkdirAll(fs::Dir(target), 0755));
    // Keeps the nine permission bits and drops setuid, setgid and sticky: 04755 becomes 0755.
    const mode_t mode = e.mode & 0777;
    // O_EXCL makes the open itself fail if something has appeared at the target since the lstat.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return Fail(sysError("open", target, errno));
    auto copied = (*reader)->CopyTo(fd);
    // The mode is the entry's own, not narrowed by the creation mask: the
    // release's MANIFEST states it.
    if (copied && ::fchmod(fd, mode) != 0) copied = Fail(sysError("chmod", target, errno));
    // The file is closed even after a failed copy. A close error counts, as a delayed write
    // failure can surface there, but it does not replace an earlier error.
    if (::close(fd) != 0 && copied) copied = Fail(sysError("close", target, errno));
    if (!copied) return copied;
  }
}

}  // namespace veltrix::buildmeta
