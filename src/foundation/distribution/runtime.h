// The hosted service's answers about the agent programs' releases.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrix::distribution {

struct CodexRuntimeLatestReleaseDTO {
  std::string TagName;  // "tag_name", e.g. "rust-v0.46.0"
};

// The service's manifest of the Claude Code executable for one platform.
struct ClaudeRuntimeManifestDTO {
  std::string Name;          // "name"
  std::string Version;       // "version"
  std::string Platform;      // "platform"
  std::string AssetName;     // "asset_name"
  std::string Format;        // "format"
  std::string DownloadURL;   // "download_url"; one beginning with "/" is relative to the service
  std::string Checksum;      // "checksum", hexadecimal
  std::string ChecksumType;  // "checksum_type"
  std::string Source;        // "source"
  std::string BinaryName;    // "binary_name"
};

// GET <server>/api/runtime/claude/manifest?platform=<platform> (1200 s); a
// status other than 200 fails with "status %d: %s". The platform is
// percent-encoded.
Result<ClaudeRuntimeManifestDTO> FetchClaudeRuntimeManifest(std::string_view serverURL, std::string_view locale,
                                                            std::string_view platform);

// GET <server>/api/runtime/codex/release/latest (20 s); a status other than
// 200 fails with "status %d: %s".
Result<CodexRuntimeLatestReleaseDTO> FetchCodexRuntimeLatestRelease(std::string_view serverURL,
                                                                    std::string_view locale);

// The newest release's "tag_name", trimmed, from
// GET <server>/api/runtime/<runtime>/release/latest (15 s, no extra headers);
// empty for an empty endpoint, a failed request, another status or a body
// without a readable tag. The page shows it as the latest version.
std::string FetchLatestRuntimeTag(std::string_view serverURL, std::string_view runtime);

}  // namespace veltrix::distribution
