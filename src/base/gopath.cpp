/*
 * Works on path text alone, treating the slash as the only separator. Clean is the base the others
 * build on: Join and Dir pass their result through it, and Rel cleans both inputs before comparing
 * them element by element. Base and Ext scan the text as given, from its end, without cleaning it.
 */
#include "base/gopath.h"

#include <algorithm>

namespace veltrix::gopath {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // For "../../a/..", dotdot is 5 once "../.." is written, so the last ".." can remove "a" but not
  // the climbs before it.
  size_t r = 0, dotdot = 0;  // dotdot: where ".." may no longer be backed over
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        // With a rooted path dotdot is 1, so the leading slash survives: "/a/.." leaves "/".
        if (out.size() > dotdot) out.pop_back();  // the separator before the removed element
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  // The empty case is split off because Clean would turn "" into ".".
  return any ? Clean(joined) : std::string();
}

Result<std::string> Rel(std::string_view base_path, std::string_view targ_path) {
  std::string base = Clean(base_path);
  const std::string targ = Clean(targ_path);
  if (targ == base) return std::string(".");
  // "." has no elements to climb out of; cleared, it makes Rel(".", "a/b") give "a/b".
  if (base == ".") base.clear();
  auto cannot = [&] {
    return Fail("Rel: can't make " + std::string(targ_path) + " relative to " + std::string(base_path),
                ErrorKind::kInvalidInput);
  };
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return cannot();
  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // The loop ends because equal paths have already returned, so some element must differ or one
  // side runs out first.
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // The directory a leftover ".." came from has no known name, so no path leads back down into it.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  // For base "a/b/c" and targ "a/d", "b/c" is left with one slash, giving "../.." and then "/d".
  if (b0 != bl) {
    // Elements of base are left: go up before going down.
    const auto seps = std::count(base.begin() + static_cast<std::ptrdiff_t>(b0), base.end(), '/');
    std::string out = "..";
    for (std::ptrdiff_t i = 0; i < seps; ++i) out.append("/..");
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const size_t i = path.rfind('/');
  if (i != std::string_view::npos) path.remove_prefix(i + 1);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  const size_t i = path.rfind('/');
  // Keeping the slash in the cut makes "/a" give "/", while a bare "a" gives ".".
  return Clean(i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1));
}

std::string Ext(std::string_view path) {
  // Stopping at the last slash keeps a dot in a directory name from counting: "a.b/c" has no
  // extension.
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

}  // namespace veltrix::gopath
