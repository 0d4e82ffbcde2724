/*
 * Computes CRC-32C eight bytes at a time, by processor instruction or by tables, and takes the
 * last 0 to 7 bytes singly. Extend chooses the path and inverts the value on entry and exit; both
 * paths work on the inverted state and so agree.
 */
#include "base/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace veltrix::crc32c {
namespace {

constexpr uint32_t kPoly = 0x82F63B78u;  // reflected

struct Tables {
  std::array<std::array<uint32_t, 256>, 8> t{};
  Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      // t[k][i] is the effect of byte i followed by k zero bytes, so eight bytes can be looked up
      // separately and combined by xor.
      for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
    }
  }
};

uint32_t extendTables(uint32_t crc, const unsigned char* p, size_t n) {
  static const Tables tables;
  const auto& t = tables.t;
  while (n >= 8) {
    uint64_t v;
    // memcpy, since `p` need not be aligned for a 64-bit load.
    std::memcpy(&v, p, 8);
    v ^= crc;
    // The lowest byte came first and has seven bytes after it, hence t[7]; the highest has none,
    // hence t[0].
    crc = t[7][v & 0xff] ^ t[6][(v >> 8) & 0xff] ^ t[5][(v >> 16) & 0xff] ^ t[4][(v >> 24) & 0xff] ^
          t[3][(v >> 32) & 0xff] ^ t[2][(v >> 40) & 0xff] ^ t[1][(v >> 48) & 0xff] ^ t[0][v >> 56];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t extendHardware(uint32_t crc, const unsigned char* p, size_t n) {
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

bool haveHardware() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}
#endif

}  // namespace

uint32_t Extend(uint32_t crc, std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  // Undoes the inversion of the previous result, so Extend(Extend(0, a), b) equals the checksum of
  // a followed by b.
  crc = ~crc;
#if defined(__x86_64__)
  if (haveHardware()) return ~extendHardware(crc, p, data.size());
#endif
  return ~extendTables(crc, p, data.size());
}

}  // namespace veltrix::crc32c
