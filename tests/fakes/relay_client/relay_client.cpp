/*
 * Plays the remote client's side of an end-to-end encrypted session. It makes an X25519 key pair,
 * offers the public half in a key request, and unwraps the content key from the host's reply with
 * a key derived from the shared secret. Unwrapped keys are kept by scope, and opening or sealing a
 * message fails until a reply for its scope has been accepted. Messages are JSON blobs sealed with
 * AES-256-GCM, whose additional data ties them to a scope, a session and a type or source, so both
 * ends must build that string identically.
 */
#include "fakes/relay_client/relay_client.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace veltrix::fakes {
namespace {

// The wrap-key label the host documents for remote clients.
constexpr const char* kWrapLabel = "veltrix-e2ee-wrap-v1:";

// EVP_EncodeBlock also writes a terminating NUL, hence the extra byte that the resize drops. 32
// raw bytes need 4 * 11 = 44 characters.
std::string b64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// EVP_DecodeBlock counts padding as decoded zero bytes, so these are cut off by hand: 44
// characters ending in one '=' decode to 33 bytes, of which 32 are kept. Text whose length is not
// a multiple of four, or that has invalid characters, gives nullopt.
std::optional<std::string> unb64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad++;
  if (text.size() > 1 && text[text.size() - 2] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Derives 32 bytes, the size of an AES-256 key, with HKDF-SHA256. No salt is passed, so the
// separation between uses rests on `info` alone. Throws when the derivation fails.
std::string hkdf(const std::string& ikm, const std::string& info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string out(32, '\0');
  int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  if (ok != 1) throw std::runtime_error("hkdf");
  return out;
}

// `sealed` is the ciphertext followed by its 16-byte tag, so 48 bytes hold 32 bytes of plaintext.
// The size checks keep the subtraction below from wrapping and the raw key and nonce reads within
// bounds.
std::optional<std::string> gcmOpen(const std::string& key, const std::string& nonce, const std::string& sealed,
                                   const std::string& aad) {
  if (key.size() != 32 || nonce.size() != 12 || sealed.size() < 16) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  int n = 0;
  // A null output buffer marks this input as additional data, which is authenticated but not
  // decrypted and has to come before the ciphertext.
  EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size()));
  std::string out(sealed.size() - 16, '\0');
  int len = 0;
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(sealed.data()), static_cast<int>(out.size()));
  std::string tag = sealed.substr(out.size());
  // The expected tag must be set before the final call, which compares it. Until that succeeds the
  // bytes in `out` are unverified, so they are returned only afterwards.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  int tail = 0;
  int ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &tail);
  EVP_CIPHER_CTX_free(ctx);
  if (ok != 1) return std::nullopt;
  return out;
}

// The inverse of gcmOpen, returning ciphertext and tag in one string. The sizes are not checked
// here: the caller must pass a 32-byte key and a 12-byte nonce.
std::string gcmSeal(const std::string& key, const std::string& nonce, const std::string& plain,
                    const std::string& aad) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  int n = 0;
  EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size()));
  std::string out(plain.size() + 16, '\0');
  int len = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  int tail = 0;
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &tail);
  // The tag exists only once encryption is finalized. GCM keeps the length of the plaintext, so
  // the tag starts right at plain.size().
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::optional<std::string> openBlob(const std::string& key, const nlohmann::json& blob, const std::string& aad) {
  if (!blob.is_object() || !blob.contains("nonce") || !blob.contains("ciphertext")) return std::nullopt;
  auto nonce = unb64(blob["nonce"].get<std::string>());
  auto sealed = unb64(blob["ciphertext"].get<std::string>());
  if (!nonce || !sealed) return std::nullopt;
  return gcmOpen(key, *nonce, *sealed, aad);
}

}  // namespace

RelayClient::RelayClient() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (key == nullptr) throw std::runtime_error("x25519 key");
  std::string priv(32, '\0'), pub(32, '\0');
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(priv.data()), &n);
  // The length is read as the buffer size and overwritten with the bytes written, so it is set
  // again for the second call.
  n = 32;
  EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &n);
  EVP_PKEY_free(key);
  private_ = priv;
  publicB64_ = b64(pub);
}

// The request id has to be passed to AcceptKeyResponse again, since the wrapped key is
// authenticated against it. An empty scope is left out of the request.
std::string RelayClient::KeyRequestPayload(const std::string& requestID, const std::string& scope) const {
  nlohmann::json j = {{"request_id", requestID}, {"client_public_key", publicB64_}};
  if (!scope.empty()) j["scope"] = scope;
  return j.dump();
}

// Returns "" once the key is stored, otherwise a description of what went wrong, which may be the
// host's own error text. On failure the keys held so far stay as they were.
std::string RelayClient::AcceptKeyResponse(const std::string& payloadJSON, const std::string& sid,
                                           const std::string& requestID) {
  // With exceptions off, malformed JSON parses to a discarded value, which the object check turns
  // away.
  auto j = nlohmann::json::parse(payloadJSON, nullptr, false);
  if (!j.is_object()) return "reply is not an object";
  if (j.contains("error")) return j["error"].get<std::string>();
  auto hostPub = unb64(j.value("host_public_key", ""));
  if (!hostPub || hostPub->size() != 32) return "bad host key";
  const std::string scope = j.value("scope", "");
  EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(private_.data()), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(hostPub->data()), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
  std::string shared(32, '\0');
  size_t n = 32;
  int ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
           EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(shared.data()), &n) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(mine);
  if (!ok) return "key agreement failed";
  // Scope and session go into the derivation, so each pair has its own wrapping key. For scope
  // "files" and session "s1" the info ends in "files:s1", and with request "r1" the additional
  // data is "session-key-wrap|s1|r1|files".
  std::string wrap = hkdf(shared, std::string(kWrapLabel) + scope + ":" + sid);
  auto key = openBlob(wrap, j.value("wrapped_key", nlohmann::json()),
                      "session-key-wrap|" + sid + "|" + requestID + "|" + scope);
  if (!key || key->size() != 32) return "wrapped key does not open";
  // A later reply for the same scope replaces the key, after which blobs sealed under the old one
  // no longer open.
  keys_[scope] = *key;
  return "";
}

// The scope named in the blob picks the key and `defaultScope` serves only when it is missing or
// empty. The caller supplies the complete additional data; a mismatch gives nullopt, just as an
// unknown scope does.
std::optional<std::string> RelayClient::Open(const std::string& blobJSON, const std::string& aad,
                                             const std::string& defaultScope) const {
  auto blob = nlohmann::json::parse(blobJSON, nullptr, false);
  if (!blob.is_object()) return std::nullopt;
  std::string scope = blob.value("scope", "");
  if (scope.empty()) scope = defaultScope;
  auto key = keys_.find(scope);
  if (key == keys_.end()) return std::nullopt;
  return openBlob(key->second, blob, aad);
}

std::optional<std::string> RelayClient::OpenPayload(const std::string& blobJSON, const std::string& sid,
                                                    const std::string& type) const {
  auto blob = nlohmann::json::parse(blobJSON, nullptr, false);
  if (!blob.is_object()) return std::nullopt;
  // The scope is read here as well as in Open because it is also part of the additional data, as
  // in "session-content|s1|<type>".
  std::string scope = blob.value("scope", "session-content");
  return Open(blobJSON, scope + "|" + sid + "|" + type, scope);
}

std::optional<std::string> RelayClient::OpenHistory(const std::string& contentJSON, const std::string& sid,
                                                    const std::string& sourceID) const {
  // The prefix is fixed here, whatever scope the blob names; that scope still selects the key.
  return Open(contentJSON, "session-content|" + sid + "|" + sourceID);
}

// Builds the same additional data as OpenPayload, so a blob sealed here opens there with the same
// session and type. Returns "" when no key is held for the scope.
std::string RelayClient::SealPayload(const std::string& plaintextJSON, const std::string& sid,
                                     const std::string& type, const std::string& scope) const {
  auto key = keys_.find(scope);
  if (key == keys_.end()) return "";
  // GCM must not reuse a nonce under one key, so each message draws 12 random bytes and carries
  // them in the blob for the receiver.
  std::string nonce(12, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 12);
  std::string sealed = gcmSeal(key->second, nonce, plaintextJSON, scope + "|" + sid + "|" + type);
  nlohmann::json blob = {{"alg", "aes-gcm-256"},
                         {"scope", scope},
                         {"key_version", 1},
                         {"nonce", b64(nonce)},
                         {"ciphertext", b64(sealed)}};
  return blob.dump();
}

}  // namespace veltrix::fakes
