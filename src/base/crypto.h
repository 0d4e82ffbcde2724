// Cryptographic primitives on OpenSSL 3 (EVP interfaces only): randomness,
// SHA-256, HKDF-SHA-256, X25519 key agreement, AES-256-GCM and standard
// Base64.
//
// Every secret the program makes (codes, session ids, tokens, keys) comes
// from RandomBytes; integers are drawn without modulo bias. Every function
// is safe to call from any number of threads at once. Byte strings are
// carried in std::string.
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

// Overwrites the bytes of a secret with zeros (not optimised away).
void Cleanse(std::string& secret);

// SHA-256 of `data` (32 bytes).
std::string SHA256(std::string_view data);
// The same as 64 lower-case hex digits.
std::string SHA256Hex(std::string_view data);
// The SHA-256 of a file's content (read in chunks, links not followed), as hex.
Result<std::string> SHA256File(const std::string& path);

// HKDF with SHA-256 (RFC 5869): `length` bytes of output keying material
// from the input keying material, the salt (empty means the standard default
// of 32 zero bytes) and the info text.
Result<std::string> HKDFSHA256(std::string_view ikm, std::string_view salt, std::string_view info, size_t length);

inline constexpr size_t kX25519KeySize = 32;

// An X25519 key pair (RFC 7748), raw 32-byte keys.
struct X25519KeyPair {
  std::string private_key;
  std::string public_key;
};
// A fresh key pair from the random source.
Result<X25519KeyPair> GenerateX25519KeyPair();
// The public key of a 32-byte private key.
Result<std::string> X25519PublicKey(std::string_view privateKey);
// The shared secret of our private key and the peer's public key. Fails with
// "x25519: public key must be 32 bytes" for a key of another length and with
// "x25519: shared secret is all zeros" for a low-order peer key.
Result<std::string> X25519(std::string_view privateKey, std::string_view peerPublicKey);

inline constexpr size_t kAESGCMNonceSize = 12;
// A fresh random nonce for AESGCMSeal (kAESGCMNonceSize bytes of RandomBytes,
// taken from a per-thread reserve so that sealing many short messages does
// not pay for a call into the generator each time; a forked child never
// reuses its parent's reserve).
Result<std::string> NewAESGCMNonce();
inline constexpr size_t kAESGCMTagSize = 16;

// AES-256-GCM with a 12-byte nonce and a 16-byte tag: Seal returns the
// ciphertext followed by the tag; Open checks the tag (failing with
// "cipher: message authentication failed") and returns the plaintext.
Result<std::string> AESGCMSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                               std::string_view aad);
Result<std::string> AESGCMOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view aad);
// Seal appending the ciphertext and tag to `sealedOut` (left as it was on
// failure). `plaintext` and `aad` must not lie in `sealedOut`.
Result<void> AESGCMSealTo(std::string& sealedOut, std::string_view key, std::string_view nonce,
                          std::string_view plaintext, std::string_view aad);

// Standard Base64 with padding, and its strict decoder.
std::string Base64Encode(std::string_view data);
// Appends the Base64 text of `data` to `out`.
void Base64EncodeTo(std::string& out, std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace veltrix::crypto
