// Builds small ZIP and tar.gz archives in tests, with libarchive's writer.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace veltrix::testing {

struct ArchiveItem {
  enum Kind { kFile, kDir, kSymlink, kHardlink, kFifo };
  std::string name;
  std::string content;  // file content, or the link target
  Kind kind = kFile;
  unsigned mode = 0644;
};

inline ArchiveItem FileItem(std::string name, std::string content, unsigned mode = 0644) {
  return {std::move(name), std::move(content), ArchiveItem::kFile, mode};
}
inline ArchiveItem DirItem(std::string name) { return {std::move(name), "", ArchiveItem::kDir, 0755}; }
inline ArchiveItem LinkItem(std::string name, std::string target) {
  return {std::move(name), std::move(target), ArchiveItem::kSymlink, 0777};
}

// The archive's bytes: zip when `zip`, else a gzip-compressed tar.
inline std::string BuildArchive(const std::vector<ArchiveItem>& items, bool zip = true) {
  struct ::archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  std::vector<char> buf(1 << 22);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const ArchiveItem& it : items) {
    struct ::archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, it.name.c_str());
    archive_entry_set_mtime(e, 1700000000, 0);
    switch (it.kind) {
      case ArchiveItem::kFile:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(it.content.size()));
        break;
      case ArchiveItem::kDir:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case ArchiveItem::kSymlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, it.content.c_str());
        break;
      case ArchiveItem::kHardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, it.content.c_str());
        break;
      case ArchiveItem::kFifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
    }
    archive_entry_set_perm(e, it.mode);
    archive_write_header(a, e);
    if (it.kind == ArchiveItem::kFile && !it.content.empty()) {
      archive_write_data(a, it.content.data(), it.content.size());
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

}  // namespace veltrix::testing
