// Fetching a release archive and unpacking it into the update folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace veltrix::buildmeta {

// (bytes so far, total or -1 when undeclared, speed in MiB/s)
using ProgressFn = std::function<void(int64_t, int64_t, double)>;

struct Downloader {
  std::string DownloadURL;  // absolute URL of the archive
  std::string DestPath;     // folder to unpack into

  // Downloads to a temporary "veltrix-update-*.zip" (removed afterwards),
  // reporting progress after every chunk received, then unzips it into
  // DestPath. `cancel` (may be null) aborts the download.
  Result<void> Execute(const std::shared_ptr<std::atomic<bool>>& cancel, const ProgressFn& progress) const;

  // Test seam: the whole-download time limit.
  std::chrono::milliseconds timeout{600000};
};

// Unpacks the ZIP at `archive` under `dest` in archive order. Refused, with
// an error naming the entry and nothing further written: a name that is
// absolute or has a ".." part, a link or special entry, and a target that
// already exists as a file. Files get the entry's permission bits masked to
// 0777, folders 0755.
Result<void> unzip(const std::string& archive, const std::string& dest);

}  // namespace veltrix::buildmeta
