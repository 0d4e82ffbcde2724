// Paths confined to the user's home folder.
//
// Every path a caller of the session runtime names (a working folder, a
// folder to list, a file to preview) is resolved with all symbolic links
// followed and must then lie inside the home folder, itself taken with its
// links resolved. Containment is judged on whole path components, so a
// sibling such as /home/alice2 is outside /home/al.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrix::remote {

// The user's home folder: $HOME when set and not empty, else the password
// entry. Fails with "$HOME is not defined" when neither gives one.
Result<std::string> userHomeDir();

struct HomeBounds {
  std::string home;          // cleaned
  std::string resolvedHome;  // symbolic links resolved, cleaned
};

// The home folder in both forms; "resolve user home: <cause>" on failure.
Result<HomeBounds> userHomeDirectoryBounds();

// True when `path` is `base` or lies below it (both cleaned, compared by the
// relative path from base to path: neither ".." nor beginning with "../").
// False when no relative path exists (one absolute, one relative).
bool pathWithinBase(std::string_view path, std::string_view base);

// Resolves `path` (trimmed; a relative one is joined to the trimmed `base`,
// or to the home when `base` is empty) and confines it to the home folder.
//  - empty path: the home when `allowEmpty`, else "" with no error and no
//    check at all;
//  - the file system's error when nothing can be examined there;
//  - "path is not a directory: %s" / "path is a directory: %s" when the kind
//    is not the wanted one (the cleaned path);
//  - "access denied: path must stay within your home directory (%s)" (the
//    home) when the link-resolved path lies outside the link-resolved home.
// Returns the fully resolved path.
Result<std::string> resolvePathWithinUserHome(std::string_view path, std::string_view base,
                                              bool allowEmpty, bool wantDir);

// resolvePathWithinUserHome(path, "", false, false): an existing non-folder.
Result<std::string> resolveFileWithinUserHome(std::string_view path);
// resolvePathWithinUserHome(path, "", true, true): an existing folder.
Result<std::string> resolveDirectoryWithinUserHome(std::string_view path);

// Every symbolic link of an existing path resolved, the result cleaned
// ("lstat <path>: <reason>" when that is not possible).
Result<std::string> evalSymlinks(const std::string& path);

}  // namespace veltrix::remote
