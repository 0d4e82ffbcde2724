// CRC-32C (Castagnoli), the checksum of iSCSI and ext4: with the SSE4.2
// instruction where the processor has it, else eight tables.
#pragma once

#include <cstdint>
#include <string_view>

namespace veltrix::crc32c {

// The checksum of `data` continued from `crc` (0 to start).
uint32_t Extend(uint32_t crc, std::string_view data);
inline uint32_t Value(std::string_view data) { return Extend(0, data); }

}  // namespace veltrix::crc32c
