// Files and paths.
//
// Files are rewritten whole by WriteFileAtomic: a temp file in the same
// folder with the final mode, fsync, rename, fsync of the folder; a failure
// leaves the previous file as it was. Path helpers follow Go's path/filepath
// (Clean, Join, Base, Dir, Rel) on slash-separated paths.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace veltrix::fs {

inline constexpr mode_t kPrivateFile = 0600;  // secrets
inline constexpr mode_t kRegularFile = 0644;
inline constexpr mode_t kDirMode = 0755;

// Replaces `path` with `data`, created with exactly `mode` (umask ignored).
// The folder must exist.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// The file a write of `path` lands in: symbolic links of the last component
// followed (a chain too, relative targets taken from the link's folder); a
// missing path is its own answer. Fails on a loop ("too many links").
Result<std::string> ResolveLinks(const std::string& path);
// Replaces the file at `path` atomically (WriteFileAtomic). An existing file
// keeps its mode; a new one gets `new_mode`. When `path` is a symbolic link
// the file it points to is replaced and the link stays.
Result<void> ReplaceFile(const std::string& path, std::string_view data, mode_t new_mode);
// ReplaceFile for a file holding a secret: a new file is 0600, an existing
// one keeps its mode without the group and other bits.
Result<void> ReplaceFileOwnerOnly(const std::string& path, std::string_view data);

// Keeps the bytes of a file that does not parse beside its real path (links
// followed) as "<real path>.invalid-YYYYMMDDTHHMMSSZ" (UTC), owner only; a
// name already taken gets "-1", "-2", ... appended. Returns the copy's path.
Result<std::string> KeepInvalidCopy(const std::string& path, std::string_view data);

// One lock per file for this whole process: holders of a PathLock for the
// same file (after ResolveLinks and with the folder's links resolved) run
// one at a time, so a read-change-write of a shared file is never lost to
// another one. Locks of different files do not wait for each other.
class PathLock {
 public:
  explicit PathLock(const std::string& path);
  ~PathLock();
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

  // The key the lock is taken on (tests).
  static std::string KeyFor(const std::string& path);

 private:
  std::shared_ptr<base::Mutex> mu_;
};

// mkdir -p; existing folders are fine, an existing non-folder is an error.
Result<void> MkdirAll(const std::string& path, mode_t mode = kDirMode);
// Writes all of `data` to the descriptor: partial writes are continued,
// EINTR is retried, and a full non-blocking descriptor is waited for (poll).
// A failure carries errno's text and kind ("broken pipe"); callers wrap it
// with the step ("write stdin: broken pipe").
Result<void> WriteAll(int fd, std::string_view data);
// The whole file. ENOENT gives ErrorKind::kNotFound:
// "open <path>: no such file or directory".
Result<std::string> ReadFile(const std::string& path);

// One entry of a folder: its name, and whether it is a folder itself (a
// symbolic link never is: links are not followed).
struct Entry {
  std::string name;
  bool is_dir = false;
};
// The folder's entries in name order, "." and ".." left out (Go's
// os.ReadDir). Errors read "open <dir>: ...", "readdirent <dir>: ..." or
// "lstat <path>: ..."; an entry removed while listing is skipped.
Result<std::vector<Entry>> ReadDir(const std::string& dir);

bool Exists(const std::string& path);     // follows symlinks
bool IsDir(const std::string& path);      // follows symlinks
bool IsRegular(const std::string& path);  // follows symlinks

// base joined with rel, cleaned. Refuses (kInvalidInput) an absolute rel, NUL
// bytes and any result outside base.
Result<std::string> SafeJoin(std::string_view base, std::string_view rel);

// Go filepath.Clean: "" -> ".", "a//b/./c/.." -> "a/b", "/../x" -> "/x".
std::string Clean(std::string_view path);
// Go filepath.Join: empty elements skipped, result cleaned; all empty -> "".
std::string Join(std::initializer_list<std::string_view> elems);
// Go filepath.Base: last element, trailing slashes dropped; "" -> ".", "/" -> "/".
std::string Base(std::string_view path);
// Go filepath.Dir: all but the last element, cleaned; "" -> ".".
std::string Dir(std::string_view path);
// Go filepath.Rel: target relative to base (both absolute or both relative).
Result<std::string> Rel(std::string_view base, std::string_view target);

}  // namespace veltrix::fs
