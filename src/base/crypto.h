// Cryptographic randomness from OpenSSL's generator.
//
// Every secret the program makes (codes, session ids, tokens) comes from here;
// integers are drawn without modulo bias.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrix::crypto {

// `n` random bytes.
Result<std::string> RandomBytes(size_t n);
// A uniform integer in [0, bound); bound must be at least 1.
Result<uint64_t> RandomBelow(uint64_t bound);
// `n` characters, each drawn uniformly from `alphabet` (not empty).
Result<std::string> RandomString(std::string_view alphabet, size_t n);

// Standard Base64 with padding, and its strict decoder.
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace veltrix::crypto
