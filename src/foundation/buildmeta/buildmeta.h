// Build values seen by the self-update: the running version, the update
// product, the update check against the hosted service and the order of
// version texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace veltrix::buildmeta {

// The build version as stored ("dev" for a development build).
std::string Version();
// The update product id (trimmed).
std::string UpdateProduct();

// The operating system and processor words of this build's releases.
inline constexpr const char* kPlatform = "linux";
inline constexpr const char* kArch = "amd64";

// Every field is trimmed; an empty one takes its default: Product the
// build's update product (else "veltrix"), ServerURL the update server
// (DefaultEndpoint unless a test replaced it; trailing "/" removed),
// Platform "linux", Arch "amd64", CurrentVersion the build version.
struct UpdateCheckOptions {
  std::string Product;
  std::string ServerURL;
  std::string Platform;
  std::string Arch;
  std::string CurrentVersion;
};

// The result of a check; JSON keys in declaration order.
struct UpdateInfo {
  bool HasUpdate = false;      // hasUpdate
  std::string CurrentVersion;  // currentVersion
  std::string LatestVersion;   // latestVersion
  std::string DownloadURL;     // downloadUrl (absolute)
  std::string ReleaseNotes;    // releaseNotes
  std::string PublishedAt;     // publishedAt
  std::string ToJSON() const;
};

// One anonymous GET of "/api/version/latest" (10 s for the whole exchange).
Result<UpdateInfo> CheckForUpdatesWithOptions(UpdateCheckOptions options);

// Whether `offered` is a newer release than `installed`: the one decision
// behind every update offer. Both must read as versions (parseSemver after
// normalizeVersion), except that an installed development build ("dev") is
// older than every release; a text that does not read as a version is never
// newer. The page applies the same rule to the agent programs' versions.
bool IsNewerVersion(const std::string& offered, const std::string& installed);

// -1 when a is older than b, 0 for the same release, +1 when a is newer. Texts
// that do not read as versions fall back to byte order.
int compareVersions(const std::string& a, const std::string& b);
// Trims, drops one leading "v" or "V" and cuts build metadata ("+...").
std::string normalizeVersion(const std::string& v);
struct Semver {
  std::vector<int64_t> numbers;
  std::vector<std::string> prerelease;
};
bool parseSemver(const std::string& v, Semver* out);
int comparePrerelease(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace veltrix::buildmeta
