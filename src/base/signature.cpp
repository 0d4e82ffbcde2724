/*
 * Creates Ed25519 key pairs, signs messages and checks signatures through OpenSSL's EVP calls.
 * Private keys travel as PEM text, public keys as 64 hex digits and signatures as 64 raw bytes.
 * Sign and PublicKeyOf load the PEM through readPrivate, while Verify rebuilds its key from the
 * public hex alone. No key is kept between calls, and smart pointers release the OpenSSL objects
 * on early returns too.
 */
#include "base/signature.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace veltrix::signature {
namespace {

constexpr const char* kHex = "0123456789abcdef";

std::string toHex(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

Result<Pkey> readPrivate(std::string_view pem) {
  // The BIO reads the bytes of pem in place without copying them, so they must stay alive until
  // the key is parsed.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail("read private key: out of memory");
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail("read private key: not a PEM private key", ErrorKind::kInvalidInput);
  // PEM can hold other key types, such as RSA; turning them away here lets callers rely on 32-byte
  // public keys and 64-byte signatures.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return Fail("read private key: not an Ed25519 key", ErrorKind::kInvalidInput);
  }
  return key;
}

Result<std::string> rawPublicHex(EVP_PKEY* key) {
  unsigned char raw[32];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != sizeof raw) {
    return Fail("read public key: not an Ed25519 key");
  }
  return toHex(raw, len);
}

}  // namespace

Result<KeyPair> GenerateKeyPair() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return Fail("generate key: failed");
  Bio bio(BIO_new(BIO_s_mem()));
  // The null cipher leaves the PEM unencrypted, so private_pem is itself the secret.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail("generate key: cannot write PEM");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  KeyPair pair;
  // data points into the BIO's own memory, hence the copy before bio is destroyed.
  pair.private_pem.assign(data, static_cast<size_t>(n));
  pair.public_hex = TRY(rawPublicHex(key.get()));
  return pair;
}

Result<std::string> PublicKeyOf(std::string_view private_pem) {
  Pkey key = TRY(readPrivate(private_pem));
  return rawPublicHex(key.get());
}

Result<std::string> Sign(std::string_view private_pem, std::string_view message) {
  Pkey key = TRY(readPrivate(private_pem));
  MdCtx ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing; it also needs the whole
  // message in one call, with no update steps.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Fail("sign: cannot start");
  }
  unsigned char sig[64];
  size_t len = sizeof sig;
  if (EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
      1) {
    return Fail("sign: failed");
  }
  return std::string(reinterpret_cast<const char*>(sig), len);
}

Result<void> Verify(std::string_view public_hex, std::string_view message, std::string_view sig) {
  if (public_hex.size() != 64) return Fail("public key is not 64 hex digits", ErrorKind::kInvalidInput);
  unsigned char raw[32];
  for (size_t i = 0; i < 32; ++i) {
    int hi = hexValue(public_hex[2 * i]), lo = hexValue(public_hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail("public key is not 64 hex digits", ErrorKind::kInvalidInput);
    // Two digits make one byte: "a7" gives 10 * 16 + 7 = 167.
    raw[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  // A malformed key is kInvalidInput, but a signature of the wrong length is kPermission, the same
  // kind as a mismatch below.
  if (sig.size() != 64) return Fail("signature has the wrong length", ErrorKind::kPermission);
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, sizeof raw));
  if (!key) return Fail("public key is not an Ed25519 key", ErrorKind::kInvalidInput);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Fail("verify: cannot start");
  }
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // EVP_DigestVerify returns 0 for a mismatch and can return a negative value for other errors, so
  // only exactly 1 may pass.
  if (ok != 1) return Fail("signature does not match", ErrorKind::kPermission);
  return {};
}

}  // namespace veltrix::signature
