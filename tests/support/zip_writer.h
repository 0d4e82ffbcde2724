// Writes small ZIP archives for tests (libarchive): files with modes,
// folders, links, and whole folder trees.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace veltrix::testzip {

struct ZipEntry {
  enum Kind { kFile, kDir, kSymlink } kind = kFile;
  std::string name;
  std::string content;  // the link target for kSymlink
  int mode = 0644;
};

// Writes `entries` in order to the ZIP file at `path`; false on failure.
inline bool WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    return false;
  }
  bool ok = true;
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.kind == ZipEntry::kDir) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, e.mode);
      archive_entry_set_size(entry, 0);
    } else if (e.kind == ZipEntry::kSymlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_perm(entry, 0777);
      archive_entry_set_symlink(entry, e.content.c_str());
      archive_entry_set_size(entry, 0);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.mode);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    ok = ok && archive_write_header(a, entry) == ARCHIVE_OK;
    if (ok && e.kind == ZipEntry::kFile && !e.content.empty()) {
      ok = archive_write_data(a, e.content.data(), e.content.size()) == static_cast<la_ssize_t>(e.content.size());
    }
    archive_entry_free(entry);
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

// The tree at `dir` as entries named "<prefix>/<relative path>", folders
// first within each level (sorted), files with their modes.
inline std::vector<ZipEntry> TreeEntries(const std::string& dir, const std::string& prefix) {
  namespace stdfs = std::filesystem;
  std::vector<ZipEntry> out;
  out.push_back({ZipEntry::kDir, prefix + "/", "", 0755});
  std::vector<stdfs::path> paths;
  for (auto& p : stdfs::recursive_directory_iterator(dir)) paths.push_back(p.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    std::string rel = stdfs::relative(p, dir).string();
    struct stat st {};
    ::lstat(p.c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      out.push_back({ZipEntry::kDir, prefix + "/" + rel + "/", "", 0755});
    } else {
      std::ifstream in(p, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out.push_back({ZipEntry::kFile, prefix + "/" + rel, ss.str(), static_cast<int>(st.st_mode & 07777)});
    }
  }
  return out;
}

}  // namespace veltrix::testzip
