/*
 * Turns a path into its link-free form and refuses it when that form lies outside the user's home.
 * resolvePathWithinUserHome first makes the path absolute or joins it to a base, then checks
 * existence and kind, and only then compares the resolved path with the resolved home. Both sides
 * must be resolved, or a home that is itself reached through a link would not match its own
 * contents.
 */
#include "remote/runtime/home_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/env.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/syserr.h"

namespace veltrix::remote {

Result<std::string> userHomeDir() {
  auto home = env::HomeDir();
  if (!home || home->empty()) return Fail("$HOME is not defined", ErrorKind::kNotFound);
  return *home;
}

Result<std::string> evalSymlinks(const std::string& path) {
  // With a null buffer realpath allocates the result itself, so it has to be released with free.
  // It fails for a path that does not exist.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return Fail(syserr::PathError("lstat", path, errno));
  return fs::Clean(resolved.get());
}

Result<HomeBounds> userHomeDirectoryBounds() {
  auto home = userHomeDir();
  if (!home) return Fail(Error::Wrap("resolve user home", home.error()));
  HomeBounds bounds;
  bounds.home = fs::Clean(*home);
  auto resolved = evalSymlinks(bounds.home);
  if (!resolved) return Fail(Error::Wrap("resolve user home", resolved.error()));
  bounds.resolvedHome = std::move(*resolved);
  return bounds;
}

bool pathWithinBase(std::string_view path, std::string_view base) {
  auto rel = fs::Rel(fs::Clean(base), fs::Clean(path));
  if (!rel) return false;
  if (*rel == ".") return true;
  // The slash in "../" matters: for base /home/al the path /home/al/..cache gives "..cache" and is
  // inside, while /home/bob gives "../bob" and is outside.
  if (*rel == ".." || strings::HasPrefix(*rel, "../")) return false;
  return true;
}

Result<std::string> resolvePathWithinUserHome(std::string_view path, std::string_view base,
                                              bool allowEmpty, bool wantDir) {
  HomeBounds bounds = TRY(userHomeDirectoryBounds());

  std::string target(strings::TrimSpace(path));
  if (target.empty()) {
    if (!allowEmpty) return std::string();
    target = bounds.home;
  }
  if (target.front() != '/') {
    std::string_view trimmedBase = strings::TrimSpace(base);
    target = fs::Join({trimmedBase.empty() ? std::string_view(bounds.home) : trimmedBase, target});
  }
  target = fs::Clean(target);

  // stat follows links, so a link to a folder counts as a folder.
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return Fail(syserr::PathError("stat", target, errno));
  const bool isDir = S_ISDIR(st.st_mode);
  if (wantDir && !isDir) {
    return Fail(Errf(ErrorKind::kInvalidInput, "path is not a directory: {}", target));
  }
  if (!wantDir && isDir) {
    return Fail(Errf(ErrorKind::kInvalidInput, "path is a directory: {}", target));
  }

  std::string resolved = TRY(evalSymlinks(target));
  // A link inside the home that points to /etc is refused here, because its target is compared and
  // not its spelling. The caller gets the resolved path, the same one that was checked.
  if (pathWithinBase(resolved, bounds.resolvedHome)) return resolved;
  return Fail(Errf(ErrorKind::kPermission,
                   "access denied: path must stay within your home directory ({})", bounds.home));
}

Result<std::string> resolveFileWithinUserHome(std::string_view path) {
  return resolvePathWithinUserHome(path, "", false, false);
}

Result<std::string> resolveDirectoryWithinUserHome(std::string_view path) {
  return resolvePathWithinUserHome(path, "", true, true);
}

}  // namespace veltrix::remote
