// Lexical slash-separated path handling with the semantics of Go's path and
// path/filepath on Unix. Nothing here touches the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrix::gopath {

// Go's path.Clean: the shortest equivalent path ("" -> ".", "a//b/./c/.." ->
// "a/b", "/../x" -> "/x", no trailing slash except for "/").
std::string Clean(std::string_view path);
// Go's path.Join: the non-empty elements joined with "/" and cleaned ("" when
// all are empty).
std::string Join(std::initializer_list<std::string_view> elems);
// Go's filepath.Rel: targ relative to base, both cleaned first; an error when
// one is absolute and the other is not, or when base climbs above targ with "..".
Result<std::string> Rel(std::string_view base, std::string_view targ);
// Go's path.Base / path.Dir / path.Ext / path.IsAbs.
std::string Base(std::string_view path);
std::string Dir(std::string_view path);
std::string Ext(std::string_view path);
inline bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

}  // namespace veltrix::gopath
