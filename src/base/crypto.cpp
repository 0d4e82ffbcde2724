/*
 * Wraps OpenSSL for random values, SHA-256, HKDF, X25519 and AES-256-GCM, and adds Base64 code of
 * its own. Keys, nonces and digests travel as raw bytes in strings, and most failures come back as
 * Result errors. Sealing appends the ciphertext and then the tag, the layout AESGCMOpen expects;
 * the nonce is not part of it, so the caller has to carry it along. Each thread keeps a reserve of
 * nonces and a sealing context, while fetched algorithms are shared by the whole process.
 */
#include "base/crypto.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <atomic>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

namespace veltrix::crypto {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // A request for 0 bytes succeeds without asking the random source. RAND_bytes reports success
  // only by returning 1.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail("crypto/rand: random source failed");
  }
  return out;
}

namespace {
// Bumped in every forked child: a reserve filled before the fork is dropped.
std::atomic<uint64_t> gForkGeneration{0};
// Relaxed order is enough: the number is only compared for equality and publishes no other data.
void ForkedChild() { gForkGeneration.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

// Hands out nonces from a reserve of 64 for each thread, so that the random source is asked once
// for 64 messages. A forked child inherits a copy of the reserve and would repeat the parent's
// nonces; under the same key, a repeated nonce breaks AES-GCM. The generation number detects this.
Result<std::string> NewAESGCMNonce() {
  static std::once_flag registered;
  // Registered before the first fill, so no reserve can exist whose fork goes unnoticed.
  std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, &ForkedChild); });
  constexpr size_t kReserve = 64 * kAESGCMNonceSize;
  struct Reserve {
    unsigned char bytes[kReserve];
    // Starts as used up, which makes a thread's first call fill the reserve.
    size_t used = kReserve;
    uint64_t generation = 0;
  };
  thread_local Reserve r;
  const uint64_t generation = gForkGeneration.load(std::memory_order_relaxed);
  if (r.used + kAESGCMNonceSize > kReserve || r.generation != generation) {
    if (RAND_bytes(r.bytes, static_cast<int>(kReserve)) != 1) return Fail("crypto/rand: random source failed");
    // Changed only after a successful fill, so after a failure the next call tries again instead
    // of handing out old bytes.
    r.used = 0;
    r.generation = generation;
  }
  std::string nonce(reinterpret_cast<const char*>(r.bytes + r.used), kAESGCMNonceSize);
  r.used += kAESGCMNonceSize;
  return nonce;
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
    // For bound 10, 2^64 leaves a remainder of 6, so the six highest values are drawn again. For a
    // power of two the limit is the maximum and no draw is refused. More than half of all values
    // pass for any bound, so the loop ends quickly.
    if (v <= limit) return v % bound;
  }
}

// The alphabet is taken byte by byte, so it should hold single-byte characters; one that occurs
// twice is twice as likely.
Result<std::string> RandomString(std::string_view alphabet, size_t n) {
  if (alphabet.empty()) return Fail("crypto/rand: empty alphabet", ErrorKind::kInvalidInput);
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    // Reducing a random byte by % would favour the first characters whenever the alphabet's size
    // does not divide 256.
    uint64_t k = TRY(RandomBelow(alphabet.size()));
    out.push_back(alphabet[k]);
  }
  return out;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encodes whole groups of 3 bytes; returns how many input bytes it took.
size_t Base64Groups(const unsigned char* in, size_t n, char* o) {
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // "Man" is 0x4D616E, which splits into the 6-bit values 19, 22, 5 and 46 and gives "TWFu".
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    o[0] = kB64[v >> 18];
    o[1] = kB64[(v >> 12) & 63];
    o[2] = kB64[(v >> 6) & 63];
    o[3] = kB64[v & 63];
    o += 4;
  }
  // A multiple of 3: for 5 input bytes it is 3, and the caller deals with the other two.
  return i;
}

#if defined(__x86_64__)
// Twelve bytes become sixteen characters at a time (SSSE3's byte shuffle
// spreads each group of three over four 6-bit fields, which a second
// shuffle maps to the alphabet). Reads sixteen bytes for every twelve it
// encodes, so it stops four bytes short of the end.
__attribute__((target("ssse3"))) size_t Base64GroupsSSSE3(const unsigned char* in, size_t n, char* o) {
  // The first group's bytes 0, 1, 2 are laid out as 1, 0, 2, 1. The middle byte appears twice
  // because its bits belong to two of the four fields.
  const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // The offset from a 6-bit value to its character, by its range: 0..25
  // (13 after the folding below), 26..51 (0), 52..61 (1..10), 62 (11), 63 (12).
  const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t i = 0;
  for (; i + 16 <= n; i += 12) {
    __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), spread);
    // Each 32-bit lane holds bytes b1 b0 b2 b1 (little-endian words b0b1 and
    // b1b2); move the four fields to the low six bits of its four bytes.
    const __m128i hi = _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    // The multiplications stand in for shifts that differ between neighbouring 16-bit words: here
    // 0x0100 shifts left by 8 and 0x0010 by 4, while the high-half product above shifts right by 6
    // and 10.
    const __m128i lo = _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    const __m128i idx = _mm_or_si128(hi, lo);
    __m128i range = _mm_subs_epu8(idx, _mm_set1_epi8(51));
    // Values 0..51 all saturate to 0 above, so this mask separates the capitals. Value 0 gets
    // range 13 and offset 'A'; 26 keeps range 0, whose offset 'a' - 26 gives 'a'; 52 has range 1
    // and gives '0'.
    const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), idx);
    range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
    const __m128i chars = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), idx);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), chars);
    o += 16;
  }
  return i;
}

bool HasSSSE3() {
  // The processor is asked once; later calls read the stored answer.
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}
#endif
}  // namespace

// Appends to `out` and keeps what is there. `data` must not point into `out`, because the resize
// may move its buffer.
void Base64EncodeTo(std::string& out, std::string_view data) {
  const size_t at = out.size();
  // Every started group of three takes four characters: 3 bytes give 4, 4 bytes give 8, and none
  // give 0.
  out.resize(at + (data.size() + 2) / 3 * 4);
  char* o = out.data() + at;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
#if defined(__x86_64__)
  // With 28 bytes the vector loop takes 24 and writes 32 characters, Base64Groups takes 3 and
  // writes 4, and the last byte makes the final padded 4, which fills the 40 reserved.
  if (data.size() >= 16 && HasSSSE3()) {
    i = Base64GroupsSSSE3(in, data.size(), o);
    o += i / 3 * 4;
  }
#endif
  const size_t j = Base64Groups(in + i, data.size() - i, o);
  o += j / 3 * 4;
  i += j;
  const size_t rest = data.size() - i;
  // One byte left over gives two characters and two signs of padding ("A" becomes "QQ=="); two
  // give three and one ("Ma" becomes "TWE=").
  if (rest > 0) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    o[0] = kB64[v >> 18];
    o[1] = kB64[(v >> 12) & 63];
    o[2] = rest == 2 ? kB64[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  Base64EncodeTo(out, data);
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
  // Padding is required and white space is not skipped. Empty text passes and decodes to nothing.
  if (text.size() % 4 != 0) return Fail("illegal base64 data at input byte " + std::to_string(text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int a = val(text[i]), b = val(text[i + 1]);
    // Padding counts only in the last group and only in its last one or two places. Anywhere else
    // '=' has no value and leads to the error below.
    bool last = i + 4 == text.size();
    bool pad2 = last && text[i + 2] == '=' && text[i + 3] == '=';
    bool pad1 = last && !pad2 && text[i + 3] == '=';
    int c = pad2 ? 0 : val(text[i + 2]);
    int d = (pad1 || pad2) ? 0 : val(text[i + 3]);
    if (a < 0 || b < 0 || c < 0 || d < 0) {
      // The start of the group is reported when neither test in the loop finds a culprit, as for a
      // final "A===".
      size_t at = i;
      for (size_t k = i; k < i + 4; k++) {
        if (val(text[k]) < 0 && text[k] != '=') { at = k; break; }
        if (text[k] == '=' && !last) { at = k; break; }
      }
      return Fail("illegal base64 data at input byte " + std::to_string(at));
    }
    uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    // Bits below the last whole byte of a padded group are dropped, so "QQ==" and "QR==" both
    // decode to "A".
    out += char(v >> 16);
    if (!pad2) out += char((v >> 8) & 0xff);
    if (!pad1 && !pad2) out += char(v & 0xff);
  }
  return out;
}

}  // namespace veltrix::crypto

// ---------------------------------------------------------------------------
// Hashes, key derivation, key agreement, sealing

namespace veltrix::crypto {
namespace {

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// These deleters let unique_ptr release the OpenSSL objects on the early returns as well.
struct pkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct pkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct cipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct kdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct mdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;

// Reports the oldest entry of the thread's OpenSSL error queue and drops the others, so that they
// do not turn up in the message of a later failure. With an empty queue the step alone is the
// message.
Error sslError(std::string_view step) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(step));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(std::string(step) + ": " + buf);
}

}  // namespace

std::string SHA256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int n = 0;
  std::unique_ptr<EVP_MD_CTX, mdCtxFree> ctx(EVP_MD_CTX_new());
  // The chain stops at the first step that fails. `n` only receives the length, which is 32 for
  // SHA-256.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1) {
    ERR_clear_error();
    return {};  // only when the library is out of memory
  }
  return out;
}

namespace {

std::string lowerHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, since a negative char would give a negative index: 0xAF has to become "af".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

// 64 characters, or an empty string when SHA256 returned one.
std::string SHA256Hex(std::string_view data) { return lowerHex(SHA256(data)); }

// OPENSSL_cleanse is used because a plain memset before the memory is released may be optimised
// away. The string keeps its length, now filled with zeros; buffers it left behind while growing
// are not reached.
void Cleanse(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

Result<std::string> SHA256File(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; links among
  // the folders above it are still followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Errf("open {}: {}", path, std::strerror(errno)));
  std::unique_ptr<EVP_MD_CTX, mdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    ERR_clear_error();
    return Fail("sha256: out of memory");
  }
  // The file passes through this buffer piece by piece, so memory use does not grow with its size.
  char buf[32768];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has delivered nothing and is simply repeated.
      if (errno == EINTR) continue;
      // Kept before close, which may change errno.
      int e = errno;
      ::close(fd);
      return Fail(Errf("read {}: {}", path, std::strerror(e)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::string md(32, '\0');
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(md.data()), &len);
  return lowerHex(md);
}

Result<std::string> HKDFSHA256(std::string_view ikm, std::string_view salt, std::string_view info, size_t length) {
  // HKDF numbers its 32-byte blocks with a single byte, which limits the output to 255 * 32 = 8160
  // bytes.
  if (length == 0 || length > 255 * 32) return Fail("hkdf: invalid output length", ErrorKind::kInvalidInput);
  // Fetched once: the lookup costs more than the derivation itself.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return Fail(sslError("hkdf: fetch"));
  std::unique_ptr<EVP_KDF_CTX, kdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return Fail(sslError("hkdf: context"));
  // An empty salt is the standard default: a block of zeros as long as the hash.
  static const std::string kZeroSalt(32, '\0');
  std::string_view useSalt = salt.empty() ? std::string_view(kZeroSalt) : salt;
  // A writable array, because the parameter constructor takes a non-const pointer; the length 0
  // makes it measure the string itself.
  char digest[] = "SHA256";
  // The parameters point at the caller's bytes without copying them, so the views must stay valid
  // until the derivation is done. They are only read, which is why the const_casts are acceptable.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(useSalt.data()), useSalt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1) {
    return Fail(sslError("hkdf: derive"));
  }
  return out;
}

Result<X25519KeyPair> GenerateX25519KeyPair() {
  // Any 32 bytes will do as a private key: X25519 itself fixes the bits that have to be fixed when
  // the key is used.
  std::string priv = TRY(RandomBytes(kX25519KeySize));
  X25519KeyPair pair;
  // Computed before `priv` is moved into the pair, since the move leaves it without the key.
  pair.public_key = TRY(X25519PublicKey(priv));
  pair.private_key = std::move(priv);
  return pair;
}

Result<std::string> X25519PublicKey(std::string_view privateKey) {
  if (privateKey.size() != kX25519KeySize) {
    return Fail("x25519: private key must be 32 bytes", ErrorKind::kInvalidInput);
  }
  pkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(privateKey), privateKey.size()));
  if (!key) return Fail(sslError("x25519: private key"));
  std::string pub(kX25519KeySize, '\0');
  // Goes in as the room available and comes back as the length written.
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &n) != 1 ||
      n != kX25519KeySize) {
    return Fail(sslError("x25519: public key"));
  }
  return pub;
}

// Both sides reach the same secret, each from its own private key and the other's public key. The
// lengths are checked first, so a wrong size gets a message that names the key at fault.
Result<std::string> X25519(std::string_view privateKey, std::string_view peerPublicKey) {
  if (privateKey.size() != kX25519KeySize) {
    return Fail("x25519: private key must be 32 bytes", ErrorKind::kInvalidInput);
  }
  if (peerPublicKey.size() != kX25519KeySize) {
    return Fail("x25519: public key must be 32 bytes", ErrorKind::kInvalidInput);
  }
  pkeyPtr priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(privateKey), privateKey.size()));
  pkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(peerPublicKey), peerPublicKey.size()));
  if (!priv || !peer) return Fail(sslError("x25519: key"));
  std::unique_ptr<EVP_PKEY_CTX, pkeyCtxFree> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return Fail(sslError("x25519: derive"));
  }
  std::string secret(kX25519KeySize, '\0');
  size_t n = secret.size();
  int rc = EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &n);
  // Failures below get a fixed text, so the entries of a failed derive are removed here instead of
  // through sslError.
  ERR_clear_error();
  // OpenSSL refuses an all-zero result itself; the check below holds
  // whatever the library version does.
  bool zero = true;
  for (char c : secret) zero = zero && c == 0;
  // A peer key of small order gives zeros whatever the private key is, so the result would be no
  // secret. A derive that fails is reported in the same words.
  if (rc != 1 || n != kX25519KeySize || zero) {
    return Fail("x25519: shared secret is all zeros", ErrorKind::kInvalidInput);
  }
  return secret;
}

namespace {
// The cipher is looked up once: an implicit fetch on every use costs more
// than sealing a short message.
const EVP_CIPHER* AES256GCM() {
  static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  // EVP_aes_256_gcm still works when the fetch gave nothing, at the price of a lookup with each
  // use.
  return fetched != nullptr ? fetched : EVP_aes_256_gcm();
}
}  // namespace

namespace {
// The sealing context of a thread, kept with the key it was last set up
// for: a seal under the same key only sets the next nonce, where making a
// context and its key schedule each time cost more than sealing a line.
struct sealContext {
  std::unique_ptr<EVP_CIPHER_CTX, cipherCtxFree> ctx;
  unsigned char key[32] = {};
  // `key` has a meaning only while this is true.
  bool keyed = false;
  // Runs when the thread ends and wipes the copy of the key.
  ~sealContext() { OPENSSL_cleanse(key, sizeof key); }
};
}  // namespace

Result<std::string> AESGCMSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                               std::string_view aad) {
  std::string out;
  TRYV(AESGCMSealTo(out, key, nonce, plaintext, aad));
  return out;
}

// Appends the ciphertext and the tag to `sealedOut`, and restores its old length when a step
// fails. `key` and `plaintext` must not point into `sealedOut`, whose buffer may move. The caller
// must not use a nonce twice with the same key; NewAESGCMNonce supplies random ones.
Result<void> AESGCMSealTo(std::string& sealedOut, std::string_view key, std::string_view nonce,
                          std::string_view plaintext, std::string_view aad) {
  if (key.size() != 32) return Fail("crypto/aes: invalid key size", ErrorKind::kInvalidInput);
  if (nonce.size() != kAESGCMNonceSize) return Fail("cipher: incorrect nonce length", ErrorKind::kInvalidInput);
  thread_local sealContext sc;
  if (!sc.ctx) {
    sc.ctx.reset(EVP_CIPHER_CTX_new());
    if (!sc.ctx) return Fail(sslError("cipher: init"));
  }
  EVP_CIPHER_CTX* ctx = sc.ctx.get();
  // CRYPTO_memcmp takes the same time wherever the keys differ, so timing tells nothing about the
  // stored key.
  const bool sameKey = sc.keyed && CRYPTO_memcmp(sc.key, key.data(), sizeof sc.key) == 0;
  // Until this seal is complete the context counts as unkeyed: a failure
  // part-way leaves the next seal a full set-up.
  sc.keyed = false;
  // Null for cipher and key keeps the ones already set in the context, and only the nonce is
  // replaced.
  const int init = sameKey ? EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, bytes(nonce))
                           : EVP_EncryptInit_ex(ctx, AES256GCM(), nullptr, bytes(key), bytes(nonce));
  if (init != 1) return Fail(sslError("cipher: init"));
  int n = 0;
  // A null output marks the bytes as additional data: covered by the tag but not encrypted. They
  // have to go in before any plaintext.
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &n, bytes(aad), static_cast<int>(aad.size())) != 1) {
    return Fail(sslError("cipher: additional data"));
  }
  const size_t at = sealedOut.size();
  // With 10 bytes already present and 5 of plaintext, the ciphertext takes positions 10 to 14 and
  // the tag starts at 15. The pointer is taken after the resize, which may move the buffer.
  sealedOut.resize(at + plaintext.size() + kAESGCMTagSize);
  auto* o = reinterpret_cast<unsigned char*>(sealedOut.data() + at);
  int written = 0;
  // An empty plaintext is allowed and gives a tag alone.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx, o, &written, bytes(plaintext), static_cast<int>(plaintext.size())) != 1) {
    sealedOut.resize(at);
    return Fail(sslError("cipher: encrypt"));
  }
  int tail = 0;
  // GCM has no padding, so this adds no bytes, but it completes the tag, which can be read only
  // afterwards.
  if (EVP_EncryptFinal_ex(ctx, o + written, &tail) != 1) {
    sealedOut.resize(at);
    return Fail(sslError("cipher: encrypt"));
  }
  written += tail;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAESGCMTagSize), o + written) != 1) {
    sealedOut.resize(at);
    return Fail(sslError("cipher: tag"));
  }
  sealedOut.resize(at + static_cast<size_t>(written) + kAESGCMTagSize);
  // The key is remembered only once the whole seal has succeeded, and `keyed` is set after the
  // copy.
  if (!sameKey) std::memcpy(sc.key, key.data(), sizeof sc.key);
  sc.keyed = true;
  return {};
}

Result<std::string> AESGCMOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad) {
  if (key.size() != 32) return Fail("crypto/aes: invalid key size", ErrorKind::kInvalidInput);
  if (nonce.size() != kAESGCMNonceSize) return Fail("cipher: incorrect nonce length", ErrorKind::kInvalidInput);
  // Input too short to hold a tag gets the same message as a tag that does not match.
  if (sealed.size() < kAESGCMTagSize) return Fail("cipher: message authentication failed", ErrorKind::kInvalidInput);
  std::string_view body = sealed.substr(0, sealed.size() - kAESGCMTagSize);
  // Copied because the control call below takes a writable pointer.
  std::string tag(sealed.substr(body.size()));
  // Opening makes a context for each call and leaves the thread's sealing context alone.
  std::unique_ptr<EVP_CIPHER_CTX, cipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), AES256GCM(), nullptr, bytes(key), bytes(nonce)) != 1) {
    return Fail(sslError("cipher: init"));
  }
  int n = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes(aad), static_cast<int>(aad.size())) != 1) {
    return Fail(sslError("cipher: additional data"));
  }
  std::string out(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  // The decrypted bytes are not authenticated yet; they stay in `out` and reach the caller only
  // after the final step accepts the tag.
  if (!body.empty() && EVP_DecryptUpdate(ctx.get(), o, &written, bytes(body), static_cast<int>(body.size())) != 1) {
    return Fail(sslError("cipher: decrypt"));
  }
  // The expected tag has to be set before the final step, which compares it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAESGCMTagSize), tag.data()) != 1) {
    return Fail(sslError("cipher: tag"));
  }
  int tail = 0;
  // A wrong key, nonce or additional data and a changed byte all end here with the same message,
  // so the caller cannot tell them apart.
  if (EVP_DecryptFinal_ex(ctx.get(), o + written, &tail) != 1) {
    ERR_clear_error();
    return Fail("cipher: message authentication failed", ErrorKind::kInvalidInput);
  }
  out.resize(static_cast<size_t>(written + tail));
  return out;
}

}  // namespace veltrix::crypto
