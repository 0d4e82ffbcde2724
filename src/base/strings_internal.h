// Shared by the text encoders of src/base; not for use elsewhere.
#pragma once

#include <string>

namespace veltrix::strings::internal {

// The shortest decimal that reads back as the same double:
// value = 0.<digits> * 10^point (digits empty for zero).
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};
ShortestDecimal Shortest(double v);

// Go's strconv.FormatFloat(v, format, -1, 64) for format 'e', 'f' or 'g'.
std::string FormatShortest(double v, char format);

}  // namespace veltrix::strings::internal
