// A remote client of the relay, for tests: holds an X25519 key pair, asks a
// host for a session's content key, and seals and opens payloads and
// history messages with it. Works on OpenSSL directly.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace veltrix::fakes {

class RelayClient {
 public:
  RelayClient();  // a fresh key pair

  std::string PublicKeyBase64() const { return publicB64_; }
  // The payload of a "session-key-request" (compact JSON).
  std::string KeyRequestPayload(const std::string& requestID, const std::string& scope) const;
  // Takes the content key out of a "session-key-response" payload for the
  // session `sid`; the error text, or "" on success.
  std::string AcceptKeyResponse(const std::string& payloadJSON, const std::string& sid,
                                const std::string& requestID);
  bool HasKey(const std::string& scope) const { return keys_.count(scope) != 0; }

  // Opens a blob (its JSON text) with the content key of its scope (or
  // `defaultScope`) and the given additional data; nullopt when it fails.
  std::optional<std::string> Open(const std::string& blobJSON, const std::string& aad,
                                  const std::string& defaultScope = "session-content") const;
  // A realtime payload: additional data scope|sid|type.
  std::optional<std::string> OpenPayload(const std::string& blobJSON, const std::string& sid,
                                         const std::string& type) const;
  // A protected history message's content: additional data
  // session-content|sid|sourceID.
  std::optional<std::string> OpenHistory(const std::string& contentJSON, const std::string& sid,
                                         const std::string& sourceID) const;
  // Seals a plaintext into a blob's JSON text for scope|sid|type.
  std::string SealPayload(const std::string& plaintextJSON, const std::string& sid, const std::string& type,
                          const std::string& scope = "session-content") const;

 private:
  std::string private_;
  std::string publicB64_;
  std::map<std::string, std::string> keys_;  // scope -> content key
};

}  // namespace veltrix::fakes
