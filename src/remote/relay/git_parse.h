// Readers of git's output for the relay's git views, free of any process or
// file access, so they can be fed arbitrary bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "remote/protocol/views.h"

namespace veltrix::remote {

// Most bytes of a diff or patch text sent to a client.
inline constexpr size_t kGitDiffTextLimit = 196608;
// Log entries: the default and the most a request gets.
inline constexpr int kGitLogDefaultLimit = 40;
inline constexpr int kGitLogMaxLimit = 100;

// The longest beginning of `text` of at most `maxBytes` bytes that is valid
// UTF-8 as a whole, and whether anything was cut. A text not longer than
// the limit comes back whole and uncut, whatever its bytes.
std::pair<std::string, bool> truncateUTF8String(std::string_view text, size_t maxBytes);

// What the "# branch." lines of `status --porcelain=v2 --branch` say.
struct gitBranchInfo {
  std::string headOID;  // empty before the first commit
  std::string branch;   // empty when detached
  std::string upstream;
  int64_t ahead = 0;
  int64_t behind = 0;
  bool detached = false;

  bool operator==(const gitBranchInfo&) const = default;
};
gitBranchInfo parseGitBranchInfo(std::string_view output);

// A count of a "branch.ab" line ("+3", "-0"): trimmed, the sign dropped when
// the text begins with it, read as a decimal integer; 0 when that fails.
int64_t parseGitBranchCount(std::string_view text, std::string_view sign);

// The records of `status --porcelain=v1 -z`, ordered by lower-cased path,
// and whether any is staged or unstaged (untracked counts as unstaged).
struct gitChangedFiles {
  std::vector<protocol::GitChangedFile> files;
  bool staged = false;
  bool unstaged = false;
};
gitChangedFiles parseGitChangedFiles(std::string_view root, std::string_view output);

// The 0x1E-separated, 0x1F-split records of the log format
// %H %h %an %ae %aI %s %P.
std::vector<protocol::GitCommitLogEntry> parseGitLogEntries(std::string_view output);

// The single 0x1F-split line of `show -s` with the format
// %H %h %an %ae %aI %s %b %P; "failed to parse commit detail" when it has
// fewer than seven fields.
struct gitCommitMeta {
  std::string oid;
  std::string shortOID;
  std::string authorName;
  std::string authorEmail;
  std::string authoredAt;
  std::string subject;
  std::string body;
  std::vector<std::string> parents;

  bool operator==(const gitCommitMeta&) const = default;
};
Result<gitCommitMeta> parseGitCommitDetailMeta(std::string_view output);

// The lines of `show --numstat --format=`.
std::vector<protocol::GitCommitFileStat> parseGitCommitFileStats(std::string_view output);

// One count of a numstat line: trimmed, decimal; 0 when that fails.
int64_t parseGitDiffCount(std::string_view text);

// 0 or less gives the default; more than the most gives the most.
int normalizeGitLogLimit(int limit);

// The diff of an untracked file against /dev/null with every mention of its
// absolute path, whole or behind a header prefix ("b/" and the path without
// its leading "/"), replaced by its path relative to the repository root.
std::string relativizeUntrackedDiff(std::string_view diff, std::string_view absolutePath,
                                    std::string_view relativePath);

}  // namespace veltrix::remote
