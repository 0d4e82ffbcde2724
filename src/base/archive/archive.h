// Reading ZIP and tar.gz archives, and unpacking them confined to a folder.
//
// Reader walks the entries in archive order: each entry's stored name, its
// cleaned relative name, its type and permission bits, and its content as a
// stream. Extract writes entries under a destination folder and keeps these
// promises whatever the archive holds:
//   - only regular files and folders are created; symbolic links, hard
//     links, devices, FIFOs and sockets are skipped;
//   - modes are masked to 0777 (no setuid, setgid or sticky bit), and the
//     process's file-creation mask applies on top;
//   - a name that leaves the destination ("../x", "a/../../x") is skipped;
//     an absolute name is taken relative to the destination;
//   - nothing is written through a symbolic link found in the destination:
//     every folder is opened without following links and every file is
//     created without following one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrix::archive {

enum class EntryType { kFile, kDir, kSymlink, kHardlink, kOther };

struct Entry {
  std::string name;        // as stored in the archive
  std::string clean_name;  // relative, cleaned; "" when the name leaves its folder or is empty
  EntryType type = EntryType::kOther;
  mode_t mode = 0;  // permission bits as stored (may include setuid and friends)
  int64_t size = -1;
};

// The cleaned relative form of an entry name: leading "/" dropped, "." and
// ".." segments resolved; "" when the result is empty, "." or climbs out.
std::string CleanName(std::string_view name);

class Reader {
 public:
  // Opens a ZIP or a (gzip-compressed) tar file; the format is detected.
  static Result<std::unique_ptr<Reader>> Open(const std::string& path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next entry, or nullopt at the end. A broken archive is an error.
  Result<std::optional<Entry>> Next();
  // Reads up to `n` bytes of the current entry's content; 0 at its end.
  Result<size_t> Read(char* buf, size_t n);
  // Copies the rest of the current entry's content to `fd`.
  Result<void> CopyTo(int fd);

 private:
  Reader() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string path_;
};

struct ExtractOptions {
  // Maps an entry to the relative path it is written to under the
  // destination; nullopt skips it. Default: the entry's clean_name. The
  // result is cleaned again and skipped when it leaves the destination.
  std::function<std::optional<std::string>(const Entry&)> place;
  // Mode of created folders (before the file-creation mask).
  mode_t dir_mode = 0777;
  // Mode of created files: the entry's bits (masked to 0777) when
  // keep_entry_mode, else file_mode; before the file-creation mask.
  bool keep_entry_mode = true;
  mode_t file_mode = 0666;
  // false: the first failure to create or write a file (or its folders)
  // stops the work and is returned. true: that entry is skipped.
  bool skip_failed_files = false;
};

struct ExtractStats {
  int files = 0;    // regular files written
  int dirs = 0;     // folder entries created
  int skipped = 0;  // entries left out (type, name, placement or failure)
};

// Unpacks `archive_path` under `dest` (which must exist). Failures to open
// or read the archive are returned; what was written stays.
Result<ExtractStats> Extract(const std::string& archive_path, const std::string& dest,
                             const ExtractOptions& opts = {});

}  // namespace veltrix::archive
