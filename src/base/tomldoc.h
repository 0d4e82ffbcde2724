// TOML documents: read with toml++, written in one fixed layout.
//
// The layout of Write:
//   - at every level the keys with plain values come first, then the tables
//     and arrays of tables; each group in byte order of the key;
//   - an empty line before each top-level table header (none at the start);
//   - headers and keys indented two spaces per level below the top: `[a]`
//     at the margin, its keys and `[a.b]` two spaces in, the keys of `[a.b]`
//     four spaces in;
//   - inline tables are written as tables (inside an array, which cannot
//     hold a table header, they stay inline); arrays on one line;
//   - strings as basic strings ("\"", "\\", \b \t \n \f \r, other control
//     characters as \uXXXX); integers in decimal; floats in shortest form
//     with a ".0" when they would read as integers, "inf", "-inf", "nan";
//     dates and times in RFC 3339 form, offsets "Z" or "+hh:mm".
// Comments and the former order are not kept.
//
// This header pulls in toml++: include it from .cpp files and internal
// headers only.
#pragma once

#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "base/error.h"

namespace veltrix::tomldoc {

// The document, or the reader's error: "toml: line 3 (column 7): ...".
Result<toml::table> Parse(std::string_view text);
// The document in the layout above.
std::string Write(const toml::table& doc);

}  // namespace veltrix::tomldoc
