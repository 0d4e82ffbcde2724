// End-to-end protection of relay connections: payloads of the protected
// message kinds and pushed history travel sealed, so the relay in between
// sees only envelopes.
//
// For remote clients, the scheme in full:
//
// - One master key per machine: 32 random bytes, kept as standard Base64 in
//   ~/.tovik/e2ee/master.key (folder 0700, file 0600).
// - The content key of a session and a scope ("session-content" for proxy
//   sessions and history, "manager-content" for a management connection) is
//   HKDF-SHA-256 of the master key, no salt, info
//   "veltrix-e2ee-content-v1:" + scope + ":" + session id, 32 bytes.
// - A sealed payload is a ProtectedBlob: AES-256-GCM, a fresh 12-byte nonce
//   per seal, the ciphertext followed by the 16-byte tag; "alg"
//   "aes-gcm-256", "key_version" 1, nonce and ciphertext in standard Base64.
//   Its additional data is scope|session id|message type for a realtime
//   message and session-content|session id|source id for a history message.
// - A client obtains a content key with "session-key-request" carrying its
//   X25519 public key. The host answers with an ephemeral X25519 key and the
//   content key sealed (scope "session-key-wrap", additional data
//   session-key-wrap|session id|request id|answered scope) under the wrap
//   key: HKDF-SHA-256 of the X25519 shared secret, no salt, info
//   "veltrix-e2ee-wrap-v1:" + answered scope + ":" + session id, 32 bytes.
// - Only paired clients are answered. A client is paired when the
//   fingerprint of its key, the lower-case hex of SHA-256 of the 32 raw key
//   bytes (what "client_public_key" carries, Base64-decoded), is listed in
//   remote.trusted_client_keys of config.yaml, which is read anew at every
//   key request, or when the host that started the session listed the key
//   itself (Config::TrustedClientKeys, Base64). Any other request is
//   answered "client key is not trusted" and its fingerprint is logged, to
//   be copied into the list.
// - Content keys are derived on first use and kept by the protector (at
//   most a few dozen); the session drops them when its connection ends.
//
// A protector is immutable once made and safe to use from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "remote/protocol/protocol.h"
#include "remote/relay/history_push.h"

namespace veltrix::remote {

inline constexpr std::string_view kContentKeyLabel = "veltrix-e2ee-content-v1:";
inline constexpr std::string_view kWrapKeyLabel = "veltrix-e2ee-wrap-v1:";

inline constexpr std::string_view kScopeSessionContent = "session-content";
inline constexpr std::string_view kScopeManagerContent = "manager-content";
inline constexpr std::string_view kScopeSessionKeyWrap = "session-key-wrap";
inline constexpr std::string_view kProtectedAlg = "aes-gcm-256";
inline constexpr std::string_view kProtectedHistoryType = "protected";

// The protection of one relay start (never present in local mode, where
// payloads stay plain). The history part is what every history pusher of
// the session is given.
class contentProtector : public historyBatchProtector {
 public:
  // The payload to send for a message of `kind`: sealed for protected kinds,
  // else unchanged.
  virtual Result<protocol::Payload> ProtectPayload(std::string_view sessionID, std::string_view kind,
                                                   const protocol::Payload& payload, bool management) = 0;
  // Fills a target from a received payload (opening a sealed one first):
  // `decodeInto` is given the plain JSON text of the payload.
  virtual Result<void> DecodePayload(std::string_view sessionID, std::string_view kind,
                                     const protocol::Payload& payload, bool management,
                                     const std::function<Result<void>(std::string_view json)>& decodeInto) = 0;
  // The answer to a key request.
  virtual Result<protocol::SessionKeyResponsePayload> BuildSessionKeyResponse(
      std::string_view sessionID, const protocol::SessionKeyRequestPayload& request);
  // Appends the JSON of the payload to send for an output line's record of
  // a protected kind: what ProtectPayload gives, written straight into
  // `out` (the relay path seals every line of an agent's output).
  virtual Result<void> AppendProtectedText(std::string& out, std::string_view sessionID, std::string_view kind,
                                           const protocol::TextPayload& text, bool management);
  // Drops the content keys kept since the start (the connection ended).
  virtual void ForgetKeys() {}
};

// The frame of a text record for the relay, as Message::Marshal writes it
// with the payload that ProtectPayload gives: {"type":..,"sid":..,"payload":..}.
Result<std::string> protectedTextFrame(contentProtector& protector, std::string_view type,
                                       std::string_view sessionID, const protocol::TextPayload& text,
                                       bool management);

// Gives the content keys of one master key. A key is derived once per
// session and scope and then kept (every sealed line needs it) until
// ForgetKeys, at most kMaxKept of them; safe to use from any thread.
class sessionContentKeyProvider {
 public:
  explicit sessionContentKeyProvider(std::string masterKey);
  // "master key is unavailable" without a key.
  Result<std::string> ResolveKey(std::string_view sessionID, std::string_view scope) const;
  // The kept key itself: a stream of one session's messages finds it again
  // through the calling thread's last lookup, without the lock or a copy.
  Result<std::shared_ptr<const std::string>> RememberedKey(std::string_view sessionID, std::string_view scope) const;
  // Drops every kept key (their bytes are wiped); later calls derive anew.
  void ForgetKeys() const;

  static constexpr size_t kMaxKept = 32;

 private:
  struct keptKey;
  Result<std::shared_ptr<const keptKey>> lookup(std::string_view sessionID, std::string_view scope) const;

  const uint64_t id_;  // never reused, so a thread's remembered key names its provider
  const std::string masterKey_;
  mutable base::Mutex mu_;
  // scope + '\n' + session id -> content key.
  mutable std::map<std::string, std::shared_ptr<const keptKey>, std::less<>> kept_ GUARDED_BY(mu_);
  // Counts ForgetKeys, so a thread's last lookup from before is not used.
  mutable std::atomic<uint64_t> generation_{0};
};

// The machine's protector, over the master key (created when missing).
// `trustedClientKeys` are Base64 X25519 keys that may obtain content keys
// besides the paired ones of the configuration file.
Result<std::shared_ptr<contentProtector>> newContentProtector(const std::vector<std::string>& trustedClientKeys);
// The same over a given master key (tests, benchmarks).
std::shared_ptr<contentProtector> newContentProtectorWithKey(std::string masterKey,
                                                             const std::vector<std::string>& trustedClientKeys);

// The 32-byte master key from ~/.tovik/e2ee/master.key. Created only when
// the file is missing (written to a temporary 0600 file, then linked into
// place, so a concurrent creator's key wins and is read back); a file that
// cannot be read fails the call and is left alone; one that does not hold
// the Base64 text of 32 bytes is first renamed "master.key.invalid-<unix
// seconds>". Calls within one process are serialised.
Result<std::string> loadOrCreateE2EEMasterKey();

// Key derivation (HKDF-SHA-256, see above).
Result<std::string> deriveScopedKey(std::string_view masterKey, std::string_view sessionID, std::string_view scope);
Result<std::string> deriveWrapKey(std::string_view sharedSecret, std::string_view sessionID, std::string_view scope);

// Whether payloads of the message type (trimmed) travel sealed.
bool shouldProtectRealtimePayload(std::string_view type);

// Sealing and opening one blob.
Result<protocol::ProtectedBlob> encryptProtectedBlob(std::string_view key, std::string_view scope,
                                                     std::string_view plaintext,
                                                     const std::map<std::string, std::string>& meta,
                                                     std::string_view aad);
Result<std::string> decryptProtectedBlob(std::string_view key, const protocol::ProtectedBlob* blob,
                                         std::string_view aad);
// The clear meta of a plain payload's JSON text: trimmed "request_id",
// "tool" and "summary" strings.
std::map<std::string, std::string> buildProtectedMeta(std::string_view payloadJSON);
// A received payload as a blob; refuses anything else.
Result<protocol::ProtectedBlob> decodeProtectedBlobPayload(const protocol::Payload& payload);
Result<protocol::ProtectedBlob> decodeProtectedBlobString(std::string_view text);
// The blob's JSON text.
std::string marshalProtectedBlob(const protocol::ProtectedBlob& blob);
// A Base64 X25519 public key.
Result<std::string> decodeX25519PublicKey(std::string_view text);

// The fingerprint of a client key (its 32 raw bytes): lower-case hex of
// their SHA-256, the form remote.trusted_client_keys lists.
std::string clientKeyFingerprint(std::string_view rawPublicKey);
// remote.trusted_client_keys of the configuration file (ConfigPath),
// trimmed and lower-cased; empty when the file does not exist. A file that
// cannot be read or parsed is an error.
Result<std::vector<std::string>> readPairedClientFingerprints();

}  // namespace veltrix::remote
