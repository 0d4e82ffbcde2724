// Lower-casing for comparisons with ASCII-only tables.
#pragma once

#include <string>
#include <string_view>

#include "base/strings.h"

namespace veltrix::remote {

// strings::LowerForASCIIMatch under the name the runtime's tables use.
inline std::string lowerForASCIIMatch(std::string_view s) { return strings::LowerForASCIIMatch(s); }

}  // namespace veltrix::remote
