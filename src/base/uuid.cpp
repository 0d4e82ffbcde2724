/*
 * Makes and checks UUID text. NewV4 fills 16 bytes through RandomBytes, stamps the version and
 * variant bits, and prints them as hex; IsValid checks the shape alone, not those bits.
 */
#include "base/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include <openssl/rand.h>

namespace veltrix::uuid {
namespace {

void RandomBytes(unsigned char* b, size_t n) {
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so it is repeated
  // from where it stopped.
  while (got < n) {
    ssize_t r = ::getrandom(b + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(r);
  }
  if (got == n) return;
  // Refills the whole buffer, including bytes already obtained.
  if (RAND_bytes(b, static_cast<int>(n)) == 1) return;
  // No cryptographic source at all: an id that might repeat is worse than
  // stopping.
  std::abort();
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string NewV4() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes land at characters 8, 13, 18 and 23, where IsValid expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 15]);
  }
  return s;
}

bool IsValid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!IsHex(s[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace veltrix::uuid
