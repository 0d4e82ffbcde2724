// Detached signatures for release files: Ed25519 (OpenSSL 3); their digests
// are base/crypto's. Keys travel as text: a public key as the 64 lower-case hex
// digits of its 32 raw bytes, a private key as a PKCS#8 PEM file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrix::signature {

struct KeyPair {
  std::string private_pem;  // PKCS#8 PEM
  std::string public_hex;   // 64 hex digits
};

// A fresh Ed25519 key pair.
Result<KeyPair> GenerateKeyPair();
// The public key of a private key (PEM), as hex.
Result<std::string> PublicKeyOf(std::string_view private_pem);
// The detached Ed25519 signature (64 raw bytes) of `message`.
Result<std::string> Sign(std::string_view private_pem, std::string_view message);
// Succeeds only when `sig` is a valid signature of `message` by the key.
// A key that is not 64 hex digits, a signature of the wrong length and a
// mismatch are errors (kInvalidInput for the first, kPermission otherwise).
Result<void> Verify(std::string_view public_hex, std::string_view message, std::string_view sig);

}  // namespace veltrix::signature
