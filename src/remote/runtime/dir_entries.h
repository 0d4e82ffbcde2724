// Folder listing and path completion inside the user's home folder.
//
// A plain listing shows one folder's entries (hidden ones left out,
// optionally filtered by a text); a search walks the whole tree below the
// folder and ranks every path by how well it matches the typed text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/protocol/protocol.h"

namespace veltrix::remote {

// A search hit with its rank (lower is better).
struct scoredDirEntry {
  protocol::DirEntry entry;
  int Score = 0;
};

struct DirEntriesResult {
  std::string dir;  // the folder that was read, links resolved
  std::vector<protocol::DirEntry> entries;
};

// The number of entries a request without a positive limit gets.
inline constexpr int kDefaultSearchLimit = 20;
inline constexpr int kDefaultListLimit = 200;

// Trims the folder and the query, then searchDirEntries.
Result<DirEntriesResult> ListDirectoryEntries(std::string_view folder, std::string_view query,
                                              int limit, bool recursive);

// The folder is resolved inside the home (empty = the home, relative = from
// the home, must be an existing folder). A limit of 0 or less becomes 20 for
// a recursive request and 200 otherwise. A recursive request with a
// non-empty query is a ranked search of the tree; anything else a listing.
Result<DirEntriesResult> searchDirEntries(std::string_view folder, std::string_view query,
                                          int limit, bool recursive);

// The entries of `dir` (already resolved) whose lower-cased name contains
// the lower-cased query, hidden names left out, folders first, then by
// lower-cased name; at most `limit` when it is positive.
Result<std::vector<protocol::DirEntry>> listDirEntries(const std::string& dir,
                                                       std::string_view query, int limit);

// Every entry below `dir` at any depth (hidden entries and everything below
// hidden folders left out, links not followed) that matches the query,
// ordered by score, folders first, shorter then byte-wise lower-cased
// display path; at most `limit`. A folder that cannot be read fails it all.
Result<std::vector<protocol::DirEntry>> searchDirEntriesRecursive(const std::string& dir,
                                                                  std::string_view query,
                                                                  int limit);

// The rank of a relative path for a lower-cased, trimmed query, or nullopt
// when it does not match. Folders rank one better than other entries.
std::optional<int> scoreDirEntryMatch(std::string_view relPath, std::string_view lowerQuery,
                                      bool isDir);

// Unicode simple lower-casing (as Go's strings.ToLower); other runes and
// invalid bytes are kept as they are.
std::string lowerText(std::string_view s);

}  // namespace veltrix::remote
