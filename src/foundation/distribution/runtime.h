// The hosted service's answers about the agent programs' releases.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrix::distribution {

struct CodexRuntimeLatestReleaseDTO {
  std::string TagName;  // "tag_name", e.g. "rust-v0.46.0"
};

// GET <server>/api/runtime/codex/release/latest (20 s); a status other than
// 200 fails with "status %d: %s".
Result<CodexRuntimeLatestReleaseDTO> FetchCodexRuntimeLatestRelease(std::string_view serverURL,
                                                                    std::string_view locale);

}  // namespace veltrix::distribution
