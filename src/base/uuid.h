// Random (version 4) UUIDs.
#pragma once

#include <string>
#include <string_view>

namespace veltrix::uuid {

// A fresh version 4 UUID from the system's cryptographic source, lower-case
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string NewV4();
// True for the canonical 36-character form (hex digits in any case).
bool IsValid(std::string_view s);

}  // namespace veltrix::uuid
