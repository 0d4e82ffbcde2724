// Quoted-printable encoding for mail bodies (RFC 2045).
//
// Printable ASCII other than "=" is kept, every other byte becomes "=XX"
// (upper-case hex), lines are at most 76 characters with "=" soft breaks,
// a space or tab before a line break is encoded, and line breaks in the
// input (LF, CR or CRLF) are written as CRLF.
#pragma once

#include <string>
#include <string_view>

namespace veltrix::quotedprintable {

std::string Encode(std::string_view text);

}  // namespace veltrix::quotedprintable
