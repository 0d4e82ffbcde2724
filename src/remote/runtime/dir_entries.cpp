/*
 * Lists one folder or searches a folder tree for entries matching a query, ignoring letter case. A
 * request is first resolved to a folder, then goes either to the flat listing, which filters by
 * substring and sorts by name, or to the recursive search, which scores relative paths and sorts
 * by score. Both skip hidden names, put folders first on otherwise equal terms and cut to the
 * limit only after sorting. Queries and names pass through the same lower-casing, which the
 * comparisons depend on.
 */
#include "remote/runtime/dir_entries.h"

#include <dirent.h>
#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>

#include "base/fs.h"
#include "base/strings.h"
#include "remote/runtime/home_paths.h"
#include "base/syserr.h"

namespace veltrix::remote {
namespace {

locale_t utf8Locale() {
  // Created once and kept for the life of the process, so lower-casing does not depend on the
  // locale the program runs in. The second spelling is tried when the system does not know the
  // first.
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = ::newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  locale_t loc = utf8Locale();
  // Without a UTF-8 locale only ASCII letters are folded; other characters stay as they are.
  if (loc == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(r), loc));
}

bool isHidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

// True when the runes of q occur in p in the same order.
bool runesInOrder(std::string_view p, std::string_view q) {
  while (!q.empty()) {
    // Taking the earliest occurrence of each rune is enough, since it leaves the most text for the
    // rest. For "smc" in "src/main.cpp" it takes the s, then the m of "main", then the c of "cpp".
    auto [want, qw] = strings::DecodeRune(q);
    bool found = false;
    while (!p.empty()) {
      auto [got, pw] = strings::DecodeRune(p);
      // A matched rune is used up too, so a query with a doubled letter needs two of them in the
      // path.
      p.remove_prefix(pw);
      if (got == want) {
        found = true;
        break;
      }
    }
    if (!found) return false;
    q.remove_prefix(qw);
  }
  return true;
}

}  // namespace

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // Where char is signed, a byte of 0x80 or more would be negative and pass the ASCII test,
    // hence the unsigned type.
    const unsigned char c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      out.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c));
      s.remove_prefix(1);
      continue;
    }
    auto [r, width] = strings::DecodeRune(s);
    strings::AppendRune(out, lowerRune(r));
    s.remove_prefix(width);
  }
  return out;
}

// A lower score is a better match, and nullopt means no match. The query must come already trimmed
// and lower-cased, because only the path is converted here. Lengths and positions count bytes, not
// characters.
std::optional<int> scoreDirEntryMatch(std::string_view relPath, std::string_view lowerQuery,
                                      bool isDir) {
  const std::string p = lowerText(strings::TrimSpace(relPath));
  if (p.empty()) return std::nullopt;
  const std::string b = fs::Base(p);
  const std::string_view q = lowerQuery;
  // A folder scores one point better than a file with the same kind of match.
  const int d = isDir ? -1 : 0;
  const auto len = [](std::string_view s) { return static_cast<int>(s.size()); };

  if (b == q) return d;
  // For the query "main", the file "src/main.cpp" scores 10 + (8 - 4) = 14 and "domain.txt" scores
  // 30 + 2 = 32 in the next step. The ranges can overlap: a name 25 bytes longer than the query
  // scores 35 and falls behind that second file.
  if (strings::HasPrefix(b, q)) return d + 10 + (len(b) - len(q));
  if (auto at = strings::Index(b, q); at >= 0) return d + 30 + static_cast<int>(at);
  // Reached with a query that contains a "/", since otherwise an equal path would already have
  // matched by its last part.
  if (p == q) return d + 40;
  if (strings::HasPrefix(p, q)) return d + 50 + (len(p) - len(q));
  if (auto at = strings::Index(p, q); at >= 0) return d + 70 + static_cast<int>(at);
  // The weakest match: "smc" against the 12 bytes of "src/main.cpp" scores 132, so shorter paths
  // come first.
  if (runesInOrder(p, q)) return d + 120 + len(p);
  return std::nullopt;
}

Result<std::vector<protocol::DirEntry>> listDirEntries(const std::string& dir,
                                                       std::string_view query, int limit) {
  std::vector<fs::Entry> raw = TRY(fs::ReadDir(dir));
  const std::string q = lowerText(strings::TrimSpace(query));

  struct Keyed {
    protocol::DirEntry entry;
    // Kept beside the entry so that sorting does not lower-case the names again at every
    // comparison.
    std::string key;
  };
  std::vector<Keyed> kept;
  for (auto& e : raw) {
    if (isHidden(e.name)) continue;
    std::string key = lowerText(e.name);
    if (!q.empty() && !strings::Contains(key, q)) continue;
    Keyed k;
    k.entry.Name = e.name;
    k.entry.Path = fs::Join({dir, e.name});
    k.entry.DisplayPath = dir == "/" ? "/" + e.name : e.name;
    k.entry.IsDir = e.is_dir;
    k.key = std::move(key);
    kept.push_back(std::move(k));
  }
  std::sort(kept.begin(), kept.end(), [](const Keyed& a, const Keyed& b) {
    if (a.entry.IsDir != b.entry.IsDir) return a.entry.IsDir;
    return a.key < b.key;
  });
  // A limit of 0 or less means no cut here; without the first test, 0 would empty the list.
  if (limit > 0 && static_cast<size_t>(limit) < kept.size()) kept.resize(static_cast<size_t>(limit));

  std::vector<protocol::DirEntry> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.entry));
  return out;
}

Result<std::vector<protocol::DirEntry>> searchDirEntriesRecursive(const std::string& dir,
                                                                  std::string_view query,
                                                                  int limit) {
  const std::string q = lowerText(strings::TrimSpace(query));

  struct Hit {
    scoredDirEntry scored;
    std::string key;  // lower-cased display path
  };
  std::vector<Hit> hits;

  // Depth first in name order, like a lexical tree walk; links are never
  // followed since only real folders are entered.
  std::function<Result<void>(const std::string&, const std::string&)> walk =
      [&](const std::string& folder, const std::string& relFolder) -> Result<void> {
    std::vector<fs::Entry> entries = TRY(fs::ReadDir(folder));
    for (auto& e : entries) {
      if (isHidden(e.name)) continue;  // a hidden folder is not entered either
      const std::string full = fs::Join({folder, e.name});
      const std::string rel = relFolder.empty() ? e.name : relFolder + "/" + e.name;
      if (auto score = scoreDirEntryMatch(rel, q, e.is_dir)) {
        Hit h;
        h.scored.entry.Name = e.name;
        h.scored.entry.Path = full;
        h.scored.entry.DisplayPath = rel;
        h.scored.entry.IsDir = e.is_dir;
        h.scored.Score = *score;
        h.key = lowerText(rel);
        hits.push_back(std::move(h));
      }
      // A folder is entered even if it does not match itself, since entries below it may. A read
      // error anywhere in the tree ends the whole search with that error.
      if (e.is_dir) TRYV(walk(full, rel));
    }
    return {};
  };
  TRYV(walk(dir, ""));

  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    // Equal scores are settled by folders first, then the shorter path, then the name, so the
    // order does not depend on the walk.
    if (a.scored.Score != b.scored.Score) return a.scored.Score < b.scored.Score;
    if (a.scored.entry.IsDir != b.scored.entry.IsDir) return a.scored.entry.IsDir;
    if (a.key.size() != b.key.size()) return a.key.size() < b.key.size();
    return a.key < b.key;
  });
  // The limit bounds the result, not the work: the whole tree has been walked by now, as the best
  // match may come last.
  if (limit > 0 && static_cast<size_t>(limit) < hits.size()) hits.resize(static_cast<size_t>(limit));

  std::vector<protocol::DirEntry> out;
  out.reserve(hits.size());
  for (auto& h : hits) out.push_back(std::move(h.scored.entry));
  return out;
}

Result<DirEntriesResult> searchDirEntries(std::string_view folder, std::string_view query,
                                          int limit, bool recursive) {
  DirEntriesResult result;
  // Resolved before anything is read; both kinds of lookup use this folder, and it is returned
  // with the entries.
  result.dir = TRY(resolveDirectoryWithinUserHome(folder));
  const std::string_view q = strings::TrimSpace(query);
  // The default follows the recursive flag alone, so a recursive request with a blank query gets
  // the search limit although it only lists one folder.
  if (limit <= 0) limit = recursive ? kDefaultSearchLimit : kDefaultListLimit;
  // A blank query would match every entry of the tree, so it falls back to listing the folder
  // itself.
  if (recursive && !q.empty()) {
    result.entries = TRY(searchDirEntriesRecursive(result.dir, q, limit));
  } else {
    result.entries = TRY(listDirEntries(result.dir, q, limit));
  }
  return result;
}

Result<DirEntriesResult> ListDirectoryEntries(std::string_view folder, std::string_view query,
                                              int limit, bool recursive) {
  return searchDirEntries(strings::TrimSpace(folder), strings::TrimSpace(query), limit, recursive);
}

}  // namespace veltrix::remote
