// Lower-casing for comparisons with ASCII-only tables.
#pragma once

#include <string>
#include <string_view>

namespace veltrix::remote {

// The text lower-cased as Go's strings.ToLower would, as far as any
// comparison with an ASCII-only word can tell: A-Z become a-z, and the two
// non-ASCII letters whose lower case is ASCII (U+212A KELVIN SIGN to "k",
// U+0130 capital I with dot to "i") are mapped too. Every other byte is kept.
inline std::string lowerForASCIIMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
               static_cast<unsigned char>(s[i + 2]) == 0xAA) {
      out.push_back('k');
      i += 2;
    } else if (c == 0xC4 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xB0) {
      out.push_back('i');
      i += 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace veltrix::remote
