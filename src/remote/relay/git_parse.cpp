/*
 * Turns the text git prints for status, log, show and numstat into the relay's structures, and
 * cuts or rewrites diff text before it is sent. The line and field readers share splitOn, while
 * the NUL-separated status records are walked by position because a rename spans two of them.
 * Records that are too short are skipped or end the reading, and a count that cannot be read
 * becomes 0; only the commit detail reader reports an error. No state is kept between calls.
 */
#include "remote/relay/git_parse.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "remote/runtime/dir_entries.h"

namespace veltrix::remote {
namespace {

// These two bytes are what %x1f and %x1e print in the format strings handed to git log and git
// show, so both sides must change together.
constexpr char kLogFieldSeparator = '\x1f';
constexpr char kLogRecordSeparator = '\x1e';

// Keeps empty pieces, so that a field's index does not shift when an earlier one is empty: "a,,b"
// split at a comma gives "a", "" and "b". Empty input gives one empty piece. The pieces are views
// into `s` and must not outlive it.
std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Go's strconv.Atoi: an optional sign and decimal digits, nothing else, in
// the range of a 64-bit integer.
bool parseDecimal(std::string_view s, int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Empty text and a sign alone are refused; `out` is written only on success.
  if (s.empty()) return false;
  uint64_t v = 0;
  // The lowest 64-bit integer has a magnitude one larger than the highest, so a negative number
  // gets one more.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = uint64_t(c - '0');
    // Tests before multiplying, so `v` cannot wrap. With the positive limit 9223372036854775807
    // and v at 922337203685477580, the digit 7 still fits, while 8 lowers the quotient to
    // 922337203685477579 and is refused.
    if (v > (limit - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = negative ? int64_t(0 - v) : int64_t(v);
  return true;
}

std::vector<std::string> parentIDs(std::string_view field) { return strings::Fields(field); }

// These status pairs mark an unmerged path. Another pair with two letters, such as "MM", is just a
// staged change with a further unstaged one.
bool isConflictPair(std::string_view xy) {
  static constexpr std::string_view kPairs[] = {"DD", "AU", "UD", "UA", "DU", "AA", "UU"};
  return std::find(std::begin(kPairs), std::end(kPairs), xy) != std::end(kPairs);
}

// Tells whether the byte before a single letter belongs to a longer path. A quote counts as a
// boundary because git puts quotes around some names in its headers.
bool isPathByte(char c) { return c != ' ' && c != '\t' && c != '\n' && c != '"'; }

}  // namespace

std::pair<std::string, bool> truncateUTF8String(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return {std::string(text), false};
  std::string_view window = text.substr(0, maxBytes);
  size_t valid = 0;
  while (valid < window.size()) {
    auto [rune, width] = strings::DecodeRune(window.substr(valid));
    // A genuine U+FFFD in the text also decodes to kRuneError, but with a width of three, so the
    // width separates it from a broken or cut sequence. For "aé" (three bytes) with a limit of 2,
    // the lone first byte of "é" stops the loop and "a" is returned.
    if (rune == strings::kRuneError && width <= 1) break;
    valid += width;
  }
  return {std::string(window.substr(0, valid)), true};
}

int64_t parseGitBranchCount(std::string_view text, std::string_view sign) {
  std::string_view t = strings::TrimSpace(text);
  // Dropping the "-" makes the behind count positive: "-2" with the sign "-" gives 2. A sign that
  // does not match stays and is read as part of the number.
  t = strings::TrimPrefix(t, sign);
  int64_t v = 0;
  return parseDecimal(t, &v) ? v : 0;
}

gitBranchInfo parseGitBranchInfo(std::string_view output) {
  gitBranchInfo info;
  for (std::string_view raw : splitOn(output, '\n')) {
    std::string_view line = strings::TrimSpace(raw);
    // The file entries of the same output do not begin with "# " and are passed over here.
    if (!strings::HasPrefix(line, "# ")) continue;
    std::vector<std::string> fields = strings::Fields(line);
    if (fields.size() < 3) continue;
    const std::string& key = fields[1];
    const std::string& value = fields[2];
    if (key == "branch.oid") {
      // Before the first commit git prints "(initial)" in place of an id, and headOID stays empty.
      if (value != "(initial)") info.headOID = value;
    } else if (key == "branch.head") {
      if (value == "(detached)") {
        info.detached = true;
      } else if (value != "(initial)") {
        info.branch = value;
      }
    } else if (key == "branch.upstream") {
      info.upstream = value;
    } else if (key == "branch.ab" && fields.size() >= 4) {
      // "# branch.ab +2 -1" splits into four fields, so ahead is read from index 2 and behind from
      // index 3.
      info.ahead = parseGitBranchCount(fields[2], "+");
      info.behind = parseGitBranchCount(fields[3], "-");
    }
  }
  return info;
}

gitChangedFiles parseGitChangedFiles(std::string_view root, std::string_view output) {
  gitChangedFiles out;
  size_t pos = 0;
  // `pos` never passes the end, so the subtraction cannot wrap, and four remaining bytes keep both
  // status letters and the start of the path in range.
  while (output.size() - pos >= 4) {
    const char x = output[pos];
    const char y = output[pos + 1];
    const size_t pathStart = pos + 3;
    const size_t pathEnd = output.find('\0', pathStart);
    // A record without its closing NUL ends the reading; the files found so far are kept.
    if (pathEnd == std::string_view::npos) break;
    std::string_view path = output.substr(pathStart, pathEnd - pathStart);
    pos = pathEnd + 1;
    std::string_view source;
    // A rename or copy is followed by its source as a second NUL-ended field: "R  new", NUL,
    // "old", NUL. Left unread, "old" would be taken for the next record's status and path.
    if (x == 'R' || x == 'C' || y == 'R' || y == 'C') {
      const size_t sourceEnd = output.find('\0', pos);
      if (sourceEnd == std::string_view::npos) break;
      source = output.substr(pos, sourceEnd - pos);
      pos = sourceEnd + 1;
    }

    protocol::GitChangedFile file;
    file.Path = fs::Clean(path);
    file.AbsolutePath = fs::Join({root, path});
    if (!strings::TrimSpace(source).empty()) file.PreviousPath = fs::Clean(source);
    if (x == '?' && y == '?') {
      file.IsUntracked = true;
      out.unstaged = true;
    } else {
      // The first letter is the index and the second the working tree, with a space for no change:
      // " M" sets only UnstagedStatus, "MM" sets both.
      if (x != ' ' && x != '?') {
        file.StagedStatus = std::string(1, x);
        out.staged = true;
      }
      if (y != ' ' && y != '?') {
        file.UnstagedStatus = std::string(1, y);
        out.unstaged = true;
      }
      const char xy[2] = {x, y};
      file.IsConflicted = isConflictPair(std::string_view(xy, 2));
    }
    out.files.push_back(std::move(file));
  }
  // By lower-cased path, each lowered once (not at every comparison);
  // paths equal but for case keep git's order.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(out.files.size());
  for (size_t i = 0; i < out.files.size(); ++i) keys.emplace_back(lowerText(out.files[i].Path), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<protocol::GitChangedFile> sorted;
  sorted.reserve(keys.size());
  // Each index occurs once in `keys`, so no file is moved from twice.
  for (const auto& key : keys) sorted.push_back(std::move(out.files[key.second]));
  out.files = std::move(sorted);
  return out;
}

std::vector<protocol::GitCommitLogEntry> parseGitLogEntries(std::string_view output) {
  std::vector<protocol::GitCommitLogEntry> entries;
  for (std::string_view record : splitOn(output, kLogRecordSeparator)) {
    // git puts a newline between commits, which lands at the front of the next record. The field
    // separator is not trimmed, so a root commit keeps its empty parents field.
    record = strings::Trim(record, "\r\n\t ");
    if (record.empty()) continue;
    std::vector<std::string_view> fields = splitOn(record, kLogFieldSeparator);
    if (fields.size() < 6) continue;
    protocol::GitCommitLogEntry e;
    e.OID = std::string(strings::TrimSpace(fields[0]));
    e.ShortOID = std::string(strings::TrimSpace(fields[1]));
    e.AuthorName = std::string(strings::TrimSpace(fields[2]));
    e.AuthorEmail = std::string(strings::TrimSpace(fields[3]));
    e.AuthoredAt = std::string(strings::TrimSpace(fields[4]));
    e.Subject = std::string(strings::TrimSpace(fields[5]));
    if (fields.size() > 6) e.ParentOIDs = parentIDs(fields[6]);
    if (e.OID.empty()) continue;
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<gitCommitMeta> parseGitCommitDetailMeta(std::string_view output) {
  // Only line ends at the tail go, because the body may hold line breaks of its own.
  std::string_view text = strings::TrimRight(output, "\r\n");
  std::vector<std::string_view> fields = splitOn(text, kLogFieldSeparator);
  if (fields.size() < 7) return Fail("failed to parse commit detail");
  gitCommitMeta meta;
  meta.oid = std::string(strings::TrimSpace(fields[0]));
  meta.shortOID = std::string(strings::TrimSpace(fields[1]));
  meta.authorName = std::string(strings::TrimSpace(fields[2]));
  meta.authorEmail = std::string(strings::TrimSpace(fields[3]));
  meta.authoredAt = std::string(strings::TrimSpace(fields[4]));
  meta.subject = std::string(strings::TrimSpace(fields[5]));
  meta.body = std::string(strings::TrimSpace(fields[6]));
  if (fields.size() > 7) meta.parents = parentIDs(fields[7]);
  // A missing short id is replaced by the first 12 digits of the full one; an id of fewer than 12
  // leaves it empty.
  if (meta.shortOID.empty() && meta.oid.size() > 11) meta.shortOID = meta.oid.substr(0, 12);
  return meta;
}

int64_t parseGitDiffCount(std::string_view text) {
  int64_t v = 0;
  return parseDecimal(strings::TrimSpace(text), &v) ? v : 0;
}

std::vector<protocol::GitCommitFileStat> parseGitCommitFileStats(std::string_view output) {
  std::vector<protocol::GitCommitFileStat> stats;
  for (std::string_view line : splitOn(output, '\n')) {
    line = strings::TrimSuffix(line, "\r");
    if (strings::TrimSpace(line).empty()) continue;
    std::vector<std::string_view> parts = splitOn(line, '\t');
    if (parts.size() < 3) continue;
    std::string path(parts[2]);
    // Just the first two tabs separate fields; later ones are put back into the path.
    for (size_t i = 3; i < parts.size(); i++) {
      path += '\t';
      path += parts[i];
    }
    protocol::GitCommitFileStat stat;
    stat.Path = std::string(strings::TrimSpace(path));
    if (stat.Path.empty()) continue;
    // git prints "-" in place of the counts for a binary file, so the counts are left untouched.
    if (parts[0] == "-" || parts[1] == "-") {
      stat.IsBinary = true;
    } else {
      stat.Additions = parseGitDiffCount(parts[0]);
      stat.Deletions = parseGitDiffCount(parts[1]);
    }
    stats.push_back(std::move(stat));
  }
  return stats;
}

// For example 0 gives 40, 25 stays 25 and 500 gives 100.
int normalizeGitLogLimit(int limit) {
  if (limit <= 0) return kGitLogDefaultLimit;
  if (limit > kGitLogMaxLimit) return kGitLogMaxLimit;
  return limit;
}

std::string relativizeUntrackedDiff(std::string_view diff, std::string_view absolutePath,
                                    std::string_view relativePath) {
  // Searching for the path without its leading "/" finds both spellings with one search; the bytes
  // before a match decide which one it is.
  std::string_view tail = strings::TrimPrefix(absolutePath, "/");
  // A path that is empty, is just "/" or has no leading "/" leaves the diff unchanged.
  if (tail.empty() || tail.size() == absolutePath.size()) return std::string(diff);
  std::string out;
  out.reserve(diff.size());
  size_t pos = 0;
  for (;;) {
    size_t at = diff.find(tail, pos);
    if (at == std::string_view::npos) break;
    if (at == 0 || diff[at - 1] != '/') {
      // Part of some other text: keep it.
      out.append(diff.substr(pos, at + 1 - pos));
      // Moves on by a single byte, so a match that overlaps this one is still found.
      pos = at + 1;
      continue;
    }
    // A prefix is one letter standing alone before the "/". With the tail "home/u/r/x", "
    // b/home/u/r/x" qualifies and becomes " b/x", but in "ab/home/u/r/x" the "a" shows that "b"
    // ends a longer name.
    const bool headerPrefix = at >= 2 && std::isalpha(static_cast<unsigned char>(diff[at - 2])) != 0 &&
                              (at == 2 || !isPathByte(diff[at - 3]));
    if (headerPrefix) {
      // "b/" + the path without its leading "/": keep the prefix.
      out.append(diff.substr(pos, at - pos));
    } else {
      // The whole absolute path: drop its leading "/".
      out.append(diff.substr(pos, at - 1 - pos));
    }
    out.append(relativePath);
    pos = at + tail.size();
  }
  out.append(diff.substr(pos));
  return out;
}

}  // namespace veltrix::remote
