#include "base/crypto.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <limits>

namespace veltrix::crypto {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail("crypto/rand: random source failed");
  }
  return out;
}

Result<uint64_t> RandomBelow(uint64_t bound) {
  if (bound == 0) return Fail("crypto/rand: bound must be positive", ErrorKind::kInvalidInput);
  // Draw from the largest multiple of `bound` below 2^64 and retry above it:
  // every result is equally likely.
  const uint64_t limit = std::numeric_limits<uint64_t>::max() - (std::numeric_limits<uint64_t>::max() % bound + 1) % bound;
  for (;;) {
    uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
      return Fail("crypto/rand: random source failed");
    }
    if (v <= limit) return v % bound;
  }
}

Result<std::string> RandomString(std::string_view alphabet, size_t n) {
  if (alphabet.empty()) return Fail("crypto/rand: empty alphabet", ErrorKind::kInvalidInput);
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    uint64_t k = TRY(RandomBelow(alphabet.size()));
    out.push_back(alphabet[k]);
  }
  return out;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(data[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return Fail("illegal base64 data at input byte " + std::to_string(text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int a = val(text[i]), b = val(text[i + 1]);
    bool last = i + 4 == text.size();
    bool pad2 = last && text[i + 2] == '=' && text[i + 3] == '=';
    bool pad1 = last && !pad2 && text[i + 3] == '=';
    int c = pad2 ? 0 : val(text[i + 2]);
    int d = (pad1 || pad2) ? 0 : val(text[i + 3]);
    if (a < 0 || b < 0 || c < 0 || d < 0) {
      size_t at = i;
      for (size_t k = i; k < i + 4; k++) {
        if (val(text[k]) < 0 && text[k] != '=') { at = k; break; }
        if (text[k] == '=' && !last) { at = k; break; }
      }
      return Fail("illegal base64 data at input byte " + std::to_string(at));
    }
    uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    out += char(v >> 16);
    if (!pad2) out += char((v >> 8) & 0xff);
    if (!pad1 && !pad2) out += char(v & 0xff);
  }
  return out;
}

}  // namespace veltrix::crypto
