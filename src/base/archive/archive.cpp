/*
 * Reads archives through libarchive and unpacks them below a destination folder. Extract takes one
 * header at a time from Reader::Next, settles on a cleaned relative path, opens the folders on
 * that path segment by segment from a descriptor of the destination, and streams the content with
 * Reader::CopyTo. The archive is one forward stream, so an entry's content can be read only until
 * the following call of Next. Failures travel as Result values, which TRY and TRYV pass straight
 * to the caller.
 */
#include "base/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "base/syserr.h"

namespace veltrix::archive {

struct Reader::Impl {
  // Owned by this struct. It stays null when archive_read_new fails, and freeing it also closes
  // the archive file.
  struct ::archive* a = nullptr;
  ~Impl() {
    if (a != nullptr) archive_read_free(a);
  }
};

namespace {

Error ArchiveError(struct ::archive* a, std::string_view step, std::string_view path) {
  const char* msg = archive_error_string(a);
  return Errf("{} {}: {}", step, path, msg != nullptr ? msg : "archive error");
}

EntryType TypeOf(struct ::archive_entry* e) {
  // Asked before the file type, because a hard link entry may also carry the type of a regular
  // file and would then pass as kFile.
  if (archive_entry_hardlink(e) != nullptr) return EntryType::kHardlink;
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      return EntryType::kFile;
    case AE_IFDIR:
      return EntryType::kDir;
    case AE_IFLNK:
      return EntryType::kSymlink;
    default:
      return EntryType::kOther;
  }
}

// A descriptor closed on scope exit.
struct Fd {
  // -1 means that nothing is owned; a move leaves this value behind, so each descriptor is closed
  // once.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
};

// Opens (creating when missing) each folder of `parts` below `root_fd`,
// never following a symbolic link, and returns the last one.
Result<Fd> OpenDirs(int root_fd, const std::string& dest, const std::vector<std::string>& parts,
                    size_t count, mode_t mode) {
  // The walk closes each folder as it leaves it, so it starts from a duplicate and root_fd stays
  // open for the next entry. With a count of 0 the duplicate itself is the result.
  Fd cur(::dup(root_fd));
  if (cur.fd < 0) return Fail(syserr::PathError("open", dest, errno));
  std::string shown = dest;
  for (size_t i = 0; i < count; ++i) {
    const std::string& part = parts[i];
    shown += "/" + part;
    // EEXIST is also what a file or a link of that name gives. The openat below, with O_DIRECTORY
    // and O_NOFOLLOW, refuses those.
    if (::mkdirat(cur.fd, part.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(syserr::PathError("mkdir", shown, errno));
    }
    int next = ::openat(cur.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return Fail(syserr::PathError("open", shown, errno));
    cur = Fd(next);
  }
  return cur;
}

}  // namespace

std::string CleanName(std::string_view name) {
  // A NUL would end the name early at c_str(), so the name checked and the name used on disk would
  // differ.
  if (name.find('\0') != std::string_view::npos) return "";
  // An absolute name is taken relative to the folder, as a path join would.
  std::string plain = fs::Clean(strings::TrimLeft(name, "/"));
  // Climbing segments that are left over stand at the front after cleaning: "a/../../x" becomes
  // "../x" and is refused, while "a/../x" becomes "x".
  if (plain == ".." || strings::HasPrefix(plain, "../") || plain == ".") return "";
  return plain;
}

Reader::~Reader() = default;

Result<std::unique_ptr<Reader>> Reader::Open(const std::string& path) {
  // The constructor is private, which rules out make_unique here.
  std::unique_ptr<Reader> r(new Reader());
  r->path_ = path;
  r->impl_ = std::make_unique<Impl>();
  r->impl_->a = archive_read_new();
  if (r->impl_->a == nullptr) return Fail(Errf("open {}: out of memory", path));
  // Only the formats and filters enabled here are recognised; other input fails at the open or at
  // the first header.
  archive_read_support_format_zip(r->impl_->a);
  archive_read_support_format_tar(r->impl_->a);
  archive_read_support_format_gnutar(r->impl_->a);
  archive_read_support_filter_gzip(r->impl_->a);
  archive_read_support_filter_none(r->impl_->a);
  if (archive_read_open_filename(r->impl_->a, path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return Fail(ArchiveError(r->impl_->a, "open", path));
  }
  return r;
}

Result<std::optional<Entry>> Reader::Next() {
  struct ::archive_entry* e = nullptr;
  int rc = archive_read_next_header(impl_->a, &e);
  if (rc == ARCHIVE_EOF) return std::optional<Entry>();
  // ARCHIVE_WARN still delivers a usable header, so such an entry is kept.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(ArchiveError(impl_->a, "read", path_));
  Entry out;
  const char* n = archive_entry_pathname_utf8(e);
  // The UTF-8 form is missing when the stored name cannot be converted; the name as stored is used
  // then.
  if (n == nullptr) n = archive_entry_pathname(e);
  out.name = n != nullptr ? n : "";
  out.clean_name = CleanName(out.name);
  out.type = TypeOf(e);
  out.mode = archive_entry_perm(e);
  // -1 tells an unknown size from an empty entry, which has size 0.
  out.size = archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
  return std::optional<Entry>(std::move(out));
}

Result<size_t> Reader::Read(char* buf, size_t n) {
  la_ssize_t got = archive_read_data(impl_->a, buf, n);
  if (got < 0) return Fail(ArchiveError(impl_->a, "read", path_));
  return static_cast<size_t>(got);
}

Result<void> Reader::CopyTo(int fd) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    size_t got = TRY(Read(buf.data(), buf.size()));
    if (got == 0) return {};
    TRYV(fs::WriteAll(fd, std::string_view(buf.data(), got)));
  }
}

Result<ExtractStats> Extract(const std::string& archive_path, const std::string& dest,
                             const ExtractOptions& opts) {
  std::unique_ptr<Reader> reader = TRY(Reader::Open(archive_path));
  // Opened once and used as the starting point for every entry. O_NOFOLLOW is absent, so `dest`
  // itself may be a link to a folder.
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return Fail(syserr::PathError("open", dest, errno));
  ExtractStats stats;
  for (;;) {
    // Next passes over content that was not read, so the branches below can leave an entry with a
    // plain continue.
    std::optional<Entry> entry = TRY(reader->Next());
    if (!entry) break;
    if (entry->type != EntryType::kFile && entry->type != EntryType::kDir) {
      ++stats.skipped;
      continue;
    }
    std::optional<std::string> rel = opts.place ? opts.place(*entry) : std::optional<std::string>(entry->clean_name);
    std::string clean = rel ? CleanName(*rel) : "";
    if (clean.empty()) {
      // The destination itself (a folder entry "./") needs nothing.
      ++stats.skipped;
      continue;
    }
    std::vector<std::string> parts = strings::Split(clean, "/");
    const std::string shown = dest + "/" + clean;
    if (entry->type == EntryType::kDir) {
      // A folder entry that fails is counted as skipped whatever skip_failed_files says.
      auto dir = OpenDirs(root.fd, dest, parts, parts.size(), opts.dir_mode);
      if (dir) {
        ++stats.dirs;
      } else {
        ++stats.skipped;
      }
      continue;
    }
    // For "a/b/c.txt" this opens a and b and leaves c.txt as the leaf; for "c.txt" alone it opens
    // no further folder.
    auto parent = OpenDirs(root.fd, dest, parts, parts.size() - 1, opts.dir_mode);
    if (!parent) {
      if (opts.skip_failed_files) {
        ++stats.skipped;
        continue;
      }
      return Fail(parent.error());
    }
    const std::string& leaf = parts.back();
    mode_t mode = opts.keep_entry_mode ? (entry->mode & 0777) : (opts.file_mode & 0777);
    // A fresh file each time: an existing entry is removed first (never
    // followed), so a link or a hard link placed there is not written through.
    struct stat st {};
    // A folder in the leaf's place is not removed; the exclusive create below then fails with
    // EEXIST.
    if (::fstatat(parent->fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
      ::unlinkat(parent->fd, leaf.c_str(), 0);
    }
    // The mode applies to later opens, so even an entry stored as 0444 can be written through this
    // descriptor.
    int fd = ::openat(parent->fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (opts.skip_failed_files) {
        ++stats.skipped;
        continue;
      }
      return Fail(syserr::PathError("open", shown, errno));
    }
    Fd file(fd);
    auto copied = reader->CopyTo(file.fd);
    if (!copied) {
      if (opts.skip_failed_files) {
        ++stats.skipped;
        continue;
      }
      return Fail(Error::Wrap("write " + shown, copied.error()));
    }
    ++stats.files;
  }
  return stats;
}

}  // namespace veltrix::archive
