/*
 * Seals and opens session payloads and history with AES-GCM, under keys derived by HKDF from one
 * master key that is normally read from, or first created in, the user's home directory. Outgoing
 * content goes through a kind check, a key lookup and the sealing; opening must arrive at the same
 * key and the same additional data or it fails. A client whose public key is trusted can be handed
 * a content key, wrapped under an X25519 shared secret. Derived keys live in a locked cache with a
 * per-thread shortcut on top, and ForgetKeys empties the one and invalidates the other.
 */
#include "remote/relay/relay_protector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/gojson.h"
#include "base/gotime.h"
#include "base/jsonrecord.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "foundation/applog/applog.h"
#include "foundation/clientconfig/clientconfig.h"

namespace veltrix::remote {
namespace {

using protocol::ProtectedBlob;
using protocol::SessionHistoryMessage;

// A decoded key file of another length counts as malformed, and lookup refuses such a key. A
// protector built with a wrong-sized key is therefore still constructed and fails at its first key
// use.
constexpr size_t kMasterKeySize = 32;

// The plaintext of one protected history message.
struct protectedHistoryEnvelope {
  std::string SourceKind;
  std::string Role;
  std::string Content;
  std::string MessageType;
  std::string ToolName;
  std::string ToolCallID;
  std::string ToolInput;
  std::string ToolResult;
  // Left out of the JSON while false, so an absent key means the tool call is not complete.
  bool IsToolComplete = false;
};

// ProtectHistoryBatch writes the envelope through this table while AppendProtectedHistory uses
// appendEnvelope. A field added or renamed here must change there too, or the two paths seal
// different plaintexts for the same message.
inline constexpr auto kEnvelopeFields = jsonrecord::Fields<protectedHistoryEnvelope>(
    "remote.protectedHistoryEnvelope",
    jsonrecord::Field("source_kind", &protectedHistoryEnvelope::SourceKind, jsonrecord::Omit::kEmpty),
    jsonrecord::Field("role", &protectedHistoryEnvelope::Role, jsonrecord::Omit::kEmpty),
    jsonrecord::Field("content", &protectedHistoryEnvelope::Content, jsonrecord::Omit::kEmpty),
    jsonrecord::Field("message_type", &protectedHistoryEnvelope::MessageType, jsonrecord::Omit::kEmpty),
    jsonrecord::Field("tool_name", &protectedHistoryEnvelope::ToolName, jsonrecord::Omit::kEmpty),
    jsonrecord::Field("tool_call_id", &protectedHistoryEnvelope::ToolCallID, jsonrecord::Omit::kEmpty),
    jsonrecord::Field("tool_input", &protectedHistoryEnvelope::ToolInput, jsonrecord::Omit::kEmpty),
    jsonrecord::Field("tool_result", &protectedHistoryEnvelope::ToolResult, jsonrecord::Omit::kEmpty),
    jsonrecord::Field("is_tool_complete", &protectedHistoryEnvelope::IsToolComplete, jsonrecord::Omit::kEmpty));

// Builds the additional data that ties a ciphertext to its place: scope, session "s1" and kind
// "text" give "<scope>|s1|text". AppendProtectedText and AppendProtectedHistory assemble the same
// string by hand in reused buffers, so order and separator must change in all three places
// together.
std::string joinAAD(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out += '|';
    out += p;
    first = false;
  }
  return out;
}

// The scope enters the key derivation, the cache name and the additional data, so both ends must
// agree on `management` unless the blob names its scope itself.
std::string_view contentScope(bool management) { return management ? kScopeManagerContent : kScopeSessionContent; }

// The protected history envelope's JSON, as its record writes it (every key
// left out when empty).
void appendEnvelope(std::string& out, const SessionHistoryMessage& m) {
  bool any = false;
  // The first key opens the object and later ones start with a comma, so no caller needs to know
  // which field comes first. Role "user" and content "hi" alone give
  // {"role":"user","content":"hi"}.
  auto key = [&](std::string_view name) {
    out.append(any ? ",\"" : "{\"");
    out.append(name);
    out.append("\":");
    any = true;
  };
  auto field = [&](std::string_view name, const std::string& value) {
    if (value.empty()) return;
    key(name);
    gojson::AppendQuoted(out, value);
  };
  field("source_kind", m.SourceKind);
  field("role", m.Role);
  field("content", m.Content);
  field("message_type", m.MessageType);
  field("tool_name", m.ToolName);
  field("tool_call_id", m.ToolCallID);
  field("tool_input", m.ToolInput);
  field("tool_result", m.ToolResult);
  if (m.IsToolComplete) {
    key("is_tool_complete");
    out.append("true");
  }
  // With no field written the opening brace is still missing, hence the full "{}".
  out.append(any ? "}" : "{}");
}

class e2eeContentProtector final : public contentProtector {
 public:
  e2eeContentProtector(std::string masterKey, std::vector<std::string> trusted)
      : keys_(std::move(masterKey)), trusted_(std::move(trusted)) {}

  Result<protocol::Payload> ProtectPayload(std::string_view sessionID, std::string_view kind,
                                           const protocol::Payload& payload, bool management) override {
    // An unprotected kind or an empty payload goes back unchanged, before any key is resolved, so
    // these still work when the master key is unusable.
    if (!shouldProtectRealtimePayload(kind) || protocol::PayloadEmpty(payload)) return payload;
    const std::string_view scope = contentScope(management);
    std::string key = TRY(keys_.ResolveKey(sessionID, scope));
    std::string plaintext = TRY(protocol::PayloadJSON(payload));
    // An output line's record has none of the meta keys: no need to parse it.
    std::map<std::string, std::string> meta;
    // The meta values are copied out of the plaintext and stay readable beside the ciphertext.
    // Widening the list in buildProtectedMeta therefore exposes more of the payload.
    if (!std::holds_alternative<protocol::TextPayload>(payload)) meta = buildProtectedMeta(plaintext);
    ProtectedBlob blob =
        TRY(encryptProtectedBlob(key, scope, plaintext, meta, joinAAD({scope, sessionID, kind})));
    return protocol::Payload(protocol::RawJSON{blob.ToJSON(), /*Written=*/true});
  }

  Result<void> AppendProtectedText(std::string& out, std::string_view sessionID, std::string_view kind,
                                   const protocol::TextPayload& text, bool management) override {
    // The base version calls ProtectPayload, which returns an unprotected kind as it is, and
    // appends its plain JSON. It does not come back here, so there is no recursion.
    if (!shouldProtectRealtimePayload(kind)) return contentProtector::AppendProtectedText(out, sessionID, kind, text, management);
    const std::string_view scope = contentScope(management);
    // The record's JSON, as its writer makes it ({"data":..,"thinking":..}),
    // and the sealed bytes, in buffers kept by the thread.
    const std::shared_ptr<const std::string> kept = TRY(keys_.RememberedKey(sessionID, scope));
    // A view into the cache entry, not a copy. `kept` must outlive it: it holds the entry, so a
    // ForgetKeys on another thread cannot wipe the key in the middle of sealing.
    const std::string_view key = *kept;
    thread_local std::string plaintext;
    thread_local std::string sealed;
    thread_local std::string aad;
    plaintext.clear();
    plaintext.append(R"({"data":)");
    // Empty text is sealed as well, as {"data":"","thinking":false}; this path has no counterpart
    // to ProtectPayload's check for an empty payload.
    gojson::AppendQuoted(plaintext, text.Data);
    plaintext.append(text.Thinking ? R"(,"thinking":true})" : R"(,"thinking":false})");
    aad.clear();
    // Must equal joinAAD({scope, sessionID, kind}), which DecodePayload rebuilds. The kind goes in
    // untrimmed although shouldProtectRealtimePayload trims it, so both ends have to pass the same
    // spelling.
    aad.append(scope).append(1, '|').append(sessionID).append(1, '|').append(kind);
    // A new nonce for each message: the key stays the same for the whole session, and AES-GCM
    // loses its protection when a nonce repeats under one key.
    std::string nonce = TRY(crypto::NewAESGCMNonce());
    sealed.clear();
    TRYV(crypto::AESGCMSealTo(sealed, key, nonce, plaintext, aad));
    // The blob as its record writes it: no meta for an output line, and
    // Base64 needs no escaping.
    out.append(R"({"alg":)");
    gojson::AppendQuoted(out, kProtectedAlg);
    out.append(R"(,"scope":)");
    gojson::AppendQuoted(out, scope);
    // The version repeats KeyVersion in encryptProtectedBlob and the literal in
    // AppendProtectedHistory; the three must change together.
    out.append(R"(,"key_version":1,"nonce":")");
    crypto::Base64EncodeTo(out, nonce);
    out.append(R"(","ciphertext":")");
    crypto::Base64EncodeTo(out, sealed);
    out.append(R"("})");
    return {};
  }

  Result<void> DecodePayload(std::string_view sessionID, std::string_view kind, const protocol::Payload& payload,
                             bool management,
                             const std::function<Result<void>(std::string_view json)>& decodeInto) override {
    if (!decodeInto) return Fail("decode payload target is nil");
    // A kind outside the protected list reaches the decoder as plain JSON. The reverse is not
    // tolerated: a protected kind that arrives without a sealed blob is an error and never falls
    // back to plain reading.
    if (!shouldProtectRealtimePayload(kind)) {
      std::string text = TRY(protocol::PayloadJSON(payload));
      return decodeInto(text);
    }
    ProtectedBlob blob = TRY(decodeProtectedBlobPayload(payload));
    // The blob's own scope wins over `management`, and the latter only fills in when the scope is
    // blank. The chosen scope selects the key and is part of the additional data, so a scope other
    // than the one used for sealing fails to open.
    std::string scope(strings::TrimSpace(blob.Scope));
    if (scope.empty()) scope = std::string(contentScope(management));
    std::string key = TRY(keys_.ResolveKey(sessionID, scope));
    std::string plaintext = TRY(decryptProtectedBlob(key, &blob, joinAAD({scope, sessionID, kind})));
    return decodeInto(plaintext);
  }

  Result<std::vector<SessionHistoryMessage>> ProtectHistoryBatch(
      std::string_view sessionID, const std::vector<SessionHistoryMessage>& messages) override {
    if (messages.empty()) return messages;
    // History is sealed under the session scope, whichever scope the connection's realtime
    // payloads use.
    std::string key = TRY(keys_.ResolveKey(sessionID, kScopeSessionContent));
    std::vector<SessionHistoryMessage> out;
    out.reserve(messages.size());
    for (const SessionHistoryMessage& m : messages) {
      std::string_view sourceID = strings::TrimSpace(m.SourceID);
      // The source id is part of the additional data, so a message with a blank one is dropped
      // without an error. The result can be shorter than the input, or empty.
      if (sourceID.empty()) continue;
      protectedHistoryEnvelope env{m.SourceKind, m.Role,       m.Content,    m.MessageType,   m.ToolName,
                                   m.ToolCallID, m.ToolInput, m.ToolResult, m.IsToolComplete};
      // The additional data holds the trimmed id while the message below carries it as given. For
      // an id of " m1 " a reader has to trim to "m1" before it can open the content.
      ProtectedBlob blob = TRY(encryptProtectedBlob(key, kScopeSessionContent, jsonrecord::ToJSON(kEnvelopeFields, env),
                                                    {}, joinAAD({kScopeSessionContent, sessionID, sourceID})));
      // Source id and timestamp stay readable; kind, role and message type become the protected
      // marker, and their real values travel inside the envelope together with the tool fields.
      SessionHistoryMessage sealed;
      sealed.SourceID = m.SourceID;
      sealed.Timestamp = m.Timestamp;
      sealed.SourceKind = std::string(kProtectedHistoryType);
      sealed.Role = std::string(kProtectedHistoryType);
      sealed.MessageType = std::string(kProtectedHistoryType);
      sealed.Content = marshalProtectedBlob(blob);
      out.push_back(std::move(sealed));
    }
    return out;
  }

  // ProtectHistoryBatch's messages written straight into the request: each
  // as its record writes it, the blob's JSON already in the escaped form it
  // takes as the "content" string (Base64 needs no escaping).
  Result<protectedHistorySummary> AppendProtectedHistory(std::string& out, std::string_view sessionID,
                                                         const std::vector<SessionHistoryMessage>& messages) override {
    protectedHistorySummary summary;
    if (messages.empty()) return summary;
    // Resolved once for the batch: the key depends on session and scope alone, and the messages
    // differ in nonce and additional data.
    std::string key = TRY(keys_.ResolveKey(sessionID, kScopeSessionContent));
    thread_local std::string plaintext;
    thread_local std::string sealed;
    thread_local std::string aad;
    const size_t start = out.size();
    for (const SessionHistoryMessage& m : messages) {
      std::string_view sourceID = strings::TrimSpace(m.SourceID);
      // The same rule as in ProtectHistoryBatch. Skipped messages count neither in the summary nor
      // for the separators.
      if (sourceID.empty()) continue;
      plaintext.clear();
      appendEnvelope(plaintext, m);
      aad.clear();
      aad.append(kScopeSessionContent).append(1, '|').append(sessionID).append(1, '|').append(sourceID);
      std::string nonce = TRY(crypto::NewAESGCMNonce());
      sealed.clear();
      TRYV(crypto::AESGCMSealTo(sealed, key, nonce, plaintext, aad));
      // The bracket is written with the first sealed message, not before the loop. Three messages
      // of which the second has a blank id give '[' then ',' and a count of 2.
      out.push_back(summary.count == 0 ? '[' : ',');
      out.append(R"({"source_id":)");
      gojson::AppendQuoted(out, m.SourceID);
      // The marker, the algorithm name and the key version are spelled out here with their quotes
      // already escaped. They must stay equal to what ProtectHistoryBatch produces through the
      // constants and the blob's record.
      out.append(R"(,"source_kind":"protected","role":"protected","content":"{\"alg\":\"aes-gcm-256\",\"scope\":\")");
      // Appended without escaping inside a doubly quoted string, so the scope constant must not
      // contain a character that JSON escapes.
      out.append(kScopeSessionContent);
      out.append(R"(\",\"key_version\":1,\"nonce\":\")");
      crypto::Base64EncodeTo(out, nonce);
      out.append(R"(\",\"ciphertext\":\")");
      crypto::Base64EncodeTo(out, sealed);
      out.append(R"(\"}","message_type":"protected","timestamp":)");
      fmt::format_to(std::back_inserter(out), "{}", m.Timestamp);
      out.push_back('}');
      // The summary takes the trimmed ids, while the request itself carries them untrimmed.
      if (summary.count == 0) summary.first = std::string(sourceID);
      summary.last = std::string(sourceID);
      ++summary.count;
    }
    // All messages were skipped: `out` keeps its former length and gets no empty array, so the
    // caller has to look at the count before it completes the request.
    if (summary.count == 0) {
      out.resize(start);
      return summary;
    }
    out.push_back(']');
    summary.roles = std::string(kProtectedHistoryType);
    summary.kinds = std::string(kProtectedHistoryType);
    return summary;
  }

  Result<protocol::SessionKeyResponsePayload> BuildSessionKeyResponse(
      std::string_view sessionID, const protocol::SessionKeyRequestPayload& request) override {
    // Any scope other than the manager's, a blank or unknown one included, is answered with the
    // session key. The reply names the scope that was used.
    const std::string_view scope =
        strings::TrimSpace(request.Scope) == kScopeManagerContent ? kScopeManagerContent : kScopeSessionContent;
    std::string clientKey = TRY(decodeX25519PublicKey(request.ClientPublicKey));
    // The trust check comes before the content key is derived, so a client
    // that is not paired adds nothing to the key cache.
    if (!trusted(clientKey)) {
      applog::Infof(
          "[Remote] session-key-request refused: session={} request={} client_key_fingerprint={} (to pair this "
          "client, add the fingerprint to remote.trusted_client_keys in {})",
          sessionID, request.RequestID, clientKeyFingerprint(clientKey), clientconfig::ConfigPath());
      return Fail("client key is not trusted", ErrorKind::kPermission);
    }
    std::string contentKey = TRY(keys_.ResolveKey(sessionID, scope));
    // A new key pair for each reply, of which only the public half leaves. The client combines it
    // with its own private key to reach the same shared secret and from that the same wrap key.
    crypto::X25519KeyPair ephemeral = TRY(crypto::GenerateX25519KeyPair());
    std::string shared = TRY(crypto::X25519(ephemeral.private_key, clientKey));
    std::string wrapKey = TRY(deriveWrapKey(shared, sessionID, scope));
    // The request id in the additional data binds the wrapped key to this one request; opened as
    // the answer to another id, it fails.
    ProtectedBlob wrapped = TRY(encryptProtectedBlob(wrapKey, kScopeSessionKeyWrap, contentKey, {},
                                                     joinAAD({kScopeSessionKeyWrap, sessionID, request.RequestID,
                                                              scope})));
    protocol::SessionKeyResponsePayload reply;
    reply.RequestID = request.RequestID;
    reply.HostPublicKey = crypto::Base64Encode(ephemeral.public_key);
    reply.Scope = std::string(scope);
    reply.WrappedKey = std::move(wrapped);
    return reply;
  }

  void ForgetKeys() override { keys_.ForgetKeys(); }

 private:
  // A key the starting host listed, or one paired in the configuration file
  // as it reads now (an unreadable file pairs nobody).
  bool trusted(std::string_view clientKey) const {
    // The host's list holds Base64 text and is compared as raw key bytes; an entry that does not
    // decode matches nobody. A match here avoids reading the configuration file.
    for (const std::string& text : trusted_) {
      auto key = crypto::Base64Decode(strings::TrimSpace(text));
      if (key && *key == clientKey) return true;
    }
    auto paired = readPairedClientFingerprints();
    if (!paired) {
      applog::Errorf("[Remote] paired client keys unavailable: {}", paired.error().message());
      return false;
    }
    // The configuration lists fingerprints rather than keys, so the client's key is hashed before
    // the comparison.
    const std::string fingerprint = clientKeyFingerprint(clientKey);
    return std::find(paired->begin(), paired->end(), fingerprint) != paired->end();
  }

  // Const although it caches: lookups and ForgetKeys are const members that guard their changes
  // themselves, so callers need no lock around them.
  const sessionContentKeyProvider keys_;
  const std::vector<std::string> trusted_;
};

// Serialises loading and creating the key among the threads of this process. Between processes the
// exclusive link in createMasterKeyFile does that work.
base::Mutex& masterKeyMutex() {
  static base::Mutex mu;
  return mu;
}

enum class keyFileState { kMissing, kValid, kMalformed };

// Reads the key file: missing, valid (the key in *key) or malformed; a read
// failure of another kind is an error.
Result<keyFileState> readMasterKeyFile(const std::string& path, std::string* key) {
  // With O_NOFOLLOW a symbolic link at this path makes the open fail. That is reported as an
  // error, not as kMissing or kMalformed, so no new key is created over it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return keyFileState::kMissing;
    return Fail(fmt::format("read master key: open {}: {}", path, std::strerror(errno)));
  }
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(fmt::format("read master key: read {}: {}", path, std::strerror(e)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > 4096) break;  // far longer than a key: malformed
  }
  ::close(fd);
  // Trimmed first, so a trailing newline does not spoil the key. The 32 bytes take 44 Base64
  // characters.
  auto decoded = crypto::Base64Decode(strings::TrimSpace(text));
  if (!decoded || decoded->size() != kMasterKeySize) return keyFileState::kMalformed;
  *key = std::move(*decoded);
  return keyFileState::kValid;
}

// Writes a fresh key to a temporary file and links it into place; false
// when another creator's file was there first.
Result<bool> createMasterKeyFile(const std::string& dir, const std::string& path) {
  std::string key = TRY(crypto::RandomBytes(kMasterKeySize));
  // In the same directory as the final file, because a hard link cannot cross file systems.
  // mkostemp replaces the X's in `tmpl` itself, and cleanup later reads the real name from there.
  std::string tmpl = dir + "/.master.key.tmp-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("create master key: {}", std::strerror(errno)));
  auto cleanup = [&] { ::unlink(tmpl.c_str()); };
  ::fchmod(fd, 0600);
  auto written = fs::WriteAll(fd, crypto::Base64Encode(key));
  // Synced before it gets its final name, so that name does not come to stand for a key whose
  // bytes were never stored.
  if (written && ::fsync(fd) != 0) written = Fail(fmt::format("sync: {}", std::strerror(errno)));
  ::close(fd);
  if (!written) {
    cleanup();
    return Fail(Error::Wrap("create master key", written.error()));
  }
  // link rather than rename: rename would replace a key another process has just put there, while
  // link fails with EEXIST and leaves that key in force. Readers see either no file or a complete
  // one.
  if (::link(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    cleanup();
    if (e == EEXIST) return false;
    return Fail(fmt::format("create master key: link {}: {}", path, std::strerror(e)));
  }
  // The final name is a second link to the same file, so removing the temporary name leaves the
  // key in place.
  cleanup();
  return true;
}

}  // namespace

// The fallback for a protector that implements ProtectPayload alone. Nothing is appended until
// sealing and serialising have both succeeded, so `out` is unchanged on failure.
Result<void> contentProtector::AppendProtectedText(std::string& out, std::string_view sessionID,
                                                  std::string_view kind, const protocol::TextPayload& text,
                                                  bool management) {
  protocol::Payload payload = TRY(ProtectPayload(sessionID, kind, text, management));
  out.append(TRY(protocol::PayloadJSON(payload)));
  return {};
}

Result<std::string> protectedTextFrame(contentProtector& protector, std::string_view type,
                                       std::string_view sessionID, const protocol::TextPayload& text,
                                       bool management) {
  std::string frame;
  // Only a size hint to avoid regrowth: 3000 bytes of text become about 4000 Base64 characters and
  // 6256 are reserved.
  frame.reserve(text.Data.size() * 2 + 256);
  frame.append(R"({"type":)");
  gojson::AppendQuoted(frame, type);
  if (!sessionID.empty()) {
    frame.append(R"(,"sid":)");
    gojson::AppendQuoted(frame, sessionID);
  }
  frame.append(R"(,"payload":)");
  // The frame type doubles as the kind in the additional data, so the receiver must decode with
  // the frame's own type. On failure the half-written frame is discarded with the local string.
  TRYV(protector.AppendProtectedText(frame, sessionID, type, text, management));
  frame.push_back('}');
  return frame;
}

Result<protocol::SessionKeyResponsePayload> contentProtector::BuildSessionKeyResponse(
    std::string_view, const protocol::SessionKeyRequestPayload&) {
  return Fail("content protector is unavailable");
}

namespace {
// Starts at 1 because a thread that has remembered nothing holds provider 0, which must match no
// provider.
std::atomic<uint64_t> gNextKeyProvider{1};
}  // namespace

// One kept key: its name and the key, wiped when the last holder lets go.
struct sessionContentKeyProvider::keptKey {
  std::string name;  // scope + '\n' + session id
  std::string key;
  ~keptKey() { crypto::Cleanse(key); }
};

// The id, unlike the object's address, is not used again after the provider is gone, so a thread's
// remembered entry cannot be taken for that of a later provider. Relaxed order is enough, as only
// uniqueness matters.
sessionContentKeyProvider::sessionContentKeyProvider(std::string masterKey)
    : id_(gNextKeyProvider.fetch_add(1, std::memory_order_relaxed)), masterKey_(std::move(masterKey)) {}

Result<std::shared_ptr<const sessionContentKeyProvider::keptKey>> sessionContentKeyProvider::lookup(
    std::string_view sessionID, std::string_view scope) const {
  if (masterKey_.size() != kMasterKeySize) return Fail("master key is unavailable");
  std::string name;
  name.reserve(scope.size() + 1 + sessionID.size());
  name.append(scope).append(1, '\n').append(sessionID);
  {
    base::MutexLock lock(mu_);
    // The lock is given up before the derivation below, so hits for other sessions need not wait
    // for it. Two threads may then derive the same key at once, which is harmless because the
    // result is the same.
    if (auto it = kept_.find(name); it != kept_.end()) return it->second;
  }
  auto made = std::make_shared<keptKey>();
  made->key = TRY(deriveScopedKey(masterKey_, sessionID, scope));
  made->name = name;
  base::MutexLock lock(mu_);
  // A full cache is emptied whole instead of tracking ages. Entries still in use survive through
  // their holders, and the others are derived again when needed.
  if (kept_.size() >= kMaxKept) kept_.clear();
  // If another thread stored the name in the meantime, emplace keeps that entry and returns it,
  // and the one made here is wiped as it is released.
  return kept_.emplace(std::move(name), std::move(made)).first->second;
}

Result<std::shared_ptr<const std::string>> sessionContentKeyProvider::RememberedKey(std::string_view sessionID,
                                                                                 std::string_view scope) const {
  // The thread's last lookup holds no key of its own: once the provider
  // dropped it, it is gone for this thread too.
  struct remembered {
    uint64_t provider = 0;
    uint64_t generation = 0;
    std::weak_ptr<const keptKey> entry;
  };
  // One entry per thread, which suits a run of texts from one session. A thread that alternates
  // between two sessions misses each time and takes the locked lookup.
  thread_local remembered last;
  // Read before the lookup on purpose: if ForgetKeys runs in between, the entry is stored under
  // the older generation and the next call looks it up afresh.
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  if (last.provider == id_ && last.generation == generation) {
    if (auto entry = last.entry.lock()) {
      std::string_view name = entry->name;
      // Compares with the cache name without building it. The length test comes first, so the
      // separator index is in range: a scope of 3 and a session id of 4 characters need a name of
      // 8 with the newline at index 3.
      if (name.size() == scope.size() + 1 + sessionID.size() && name.starts_with(scope) &&
          name[scope.size()] == '\n' && name.ends_with(sessionID)) {
        // Points at the key but shares ownership of the whole entry, so the wipe in its destructor
        // waits until the caller lets go.
        return std::shared_ptr<const std::string>(entry, &entry->key);
      }
    }
  }
  std::shared_ptr<const keptKey> entry = TRY(lookup(sessionID, scope));
  last.provider = id_;
  last.generation = generation;
  last.entry = entry;
  return std::shared_ptr<const std::string>(entry, &entry->key);
}

Result<std::string> sessionContentKeyProvider::ResolveKey(std::string_view sessionID, std::string_view scope) const {
  std::shared_ptr<const keptKey> entry = TRY(lookup(sessionID, scope));
  return entry->key;
}

void sessionContentKeyProvider::ForgetKeys() const {
  // Declared outside the locked block so that the entries are released, and their keys wiped,
  // after the mutex is free.
  std::map<std::string, std::shared_ptr<const keptKey>, std::less<>> dropped;
  {
    base::MutexLock lock(mu_);
    dropped.swap(kept_);
    // Makes each thread's remembered entry stale even where some holder still keeps the old key
    // alive.
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
}

// The same master key, scope and session give the same key again, so a forgotten key comes back by
// derivation after ForgetKeys or a restart. A change to the info string's form makes content
// sealed earlier unreadable.
Result<std::string> deriveScopedKey(std::string_view masterKey, std::string_view sessionID, std::string_view scope) {
  return crypto::HKDFSHA256(masterKey, "", fmt::format("{}{}:{}", kContentKeyLabel, scope, sessionID), 32);
}

// Here the input is the X25519 secret of a single exchange, so the wrap key differs from one reply
// to the next even for the same session and scope.
Result<std::string> deriveWrapKey(std::string_view sharedSecret, std::string_view sessionID, std::string_view scope) {
  return crypto::HKDFSHA256(sharedSecret, "", fmt::format("{}{}:{}", kWrapKeyLabel, scope, sessionID), 32);
}

// Decides for both directions. A kind missing from the list is sent in plain, so a new kind that
// carries session content must be added here, and at the peer as well, since DecodePayload expects
// a sealed blob for the listed kinds.
bool shouldProtectRealtimePayload(std::string_view type) {
  static constexpr std::string_view kProtected[] = {
      "input",
      "control",
      "session-config",
      "permission-response",
      "text",
      "permission-request",
      "permission-cleared",
      "create-session",
      "session-action",
      "session-created",
      "session-action-result",
      "list-dir",
      "read-file",
      "list-commands",
      "list-skills",
      "git-status",
      "git-diff",
      "git-log",
      "git-commit-detail",
      "list-dir-response",
      "read-file-response",
      "list-commands-response",
      "list-skills-response",
      "git-status-response",
      "git-diff-response",
      "git-log-response",
      "git-commit-detail-response",
  };
  std::string_view t = strings::TrimSpace(type);
  for (std::string_view p : kProtected) {
    if (p == t) return true;
  }
  return false;
}

// `scope` is only recorded in the blob here; what binds the ciphertext to it is the `aad`, which
// the caller has to build with the same scope.
Result<ProtectedBlob> encryptProtectedBlob(std::string_view key, std::string_view scope, std::string_view plaintext,
                                           const std::map<std::string, std::string>& meta, std::string_view aad) {
  std::string nonce = TRY(crypto::NewAESGCMNonce());
  std::string sealed = TRY(crypto::AESGCMSeal(key, nonce, plaintext, aad));
  ProtectedBlob blob;
  blob.Alg = std::string(kProtectedAlg);
  blob.Scope = std::string(scope);
  blob.KeyVersion = 1;
  blob.Nonce = crypto::Base64Encode(nonce);
  blob.Ciphertext = crypto::Base64Encode(sealed);
  blob.Meta = meta;
  return blob;
}

Result<std::string> decryptProtectedBlob(std::string_view key, const ProtectedBlob* blob, std::string_view aad) {
  if (blob == nullptr) return Fail("protected blob is required");
  // A blob without an algorithm name is read as the one supported algorithm; any other name is
  // refused before decoding.
  if (!blob->Alg.empty() && blob->Alg != kProtectedAlg) {
    return Fail(fmt::format("unsupported algorithm: {}", blob->Alg), ErrorKind::kInvalidInput);
  }
  auto nonce = crypto::Base64Decode(strings::TrimSpace(blob->Nonce));
  if (!nonce) return Fail(Error::Wrap("invalid nonce", nonce.error()));
  if (nonce->size() != crypto::kAESGCMNonceSize) {
    return Fail(fmt::format("invalid nonce: want {} bytes, got {}", crypto::kAESGCMNonceSize, nonce->size()),
                ErrorKind::kInvalidInput);
  }
  auto sealed = crypto::Base64Decode(strings::TrimSpace(blob->Ciphertext));
  if (!sealed) return Fail(Error::Wrap("invalid ciphertext", sealed.error()));
  // Opening authenticates as well: a different key, altered bytes or other additional data give an
  // error and no plaintext.
  return crypto::AESGCMOpen(key, *nonce, *sealed, aad);
}

std::map<std::string, std::string> buildProtectedMeta(std::string_view payloadJSON) {
  std::map<std::string, std::string> meta;
  // Parsed without exceptions; text that is not a JSON object yields no meta and does not stop the
  // sealing. For {"request_id":" r1 ","tool":5} the result is request_id "r1" alone.
  auto v = nlohmann::json::parse(payloadJSON, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return meta;
  for (const char* key : {"request_id", "tool", "summary"}) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) continue;
    std::string_view text = strings::TrimSpace(it->get_ref<const std::string&>());
    if (!text.empty()) meta[key] = std::string(text);
  }
  return meta;
}

Result<ProtectedBlob> decodeProtectedBlobPayload(const protocol::Payload& payload) {
  std::string text = TRY(protocol::PayloadJSON(payload));
  return decodeProtectedBlobString(text);
}

Result<ProtectedBlob> decodeProtectedBlobString(std::string_view text) {
  std::string_view t = strings::TrimSpace(text);
  // Also catches payloads such as null or a bare string, which then get this message instead of a
  // parse error.
  if (!t.starts_with('{')) return Fail("protected blob is empty", ErrorKind::kInvalidInput);
  ProtectedBlob blob = TRY(ProtectedBlob::FromJSON(t));
  if (strings::TrimSpace(blob.Nonce).empty() || strings::TrimSpace(blob.Ciphertext).empty()) {
    return Fail("protected blob is incomplete", ErrorKind::kInvalidInput);
  }
  return blob;
}

std::string marshalProtectedBlob(const ProtectedBlob& blob) { return blob.ToJSON(); }

// Taken over the raw key bytes, not their Base64 text. The refusal in BuildSessionKeyResponse logs
// this value, ready to be copied into the configuration.
std::string clientKeyFingerprint(std::string_view rawPublicKey) { return crypto::SHA256Hex(rawPublicKey); }

Result<std::vector<std::string>> readPairedClientFingerprints() {
  const std::string path = clientconfig::ConfigPath();
  auto text = fs::ReadFile(path);
  if (!text) {
    // No configuration file means that nobody is paired. Other read failures are returned, and
    // trusted() logs them and refuses the client.
    if (text.error().kind() == ErrorKind::kNotFound) return std::vector<std::string>{};
    return Fail(Error::Wrap("read " + path, text.error()));
  }
  auto config = clientconfig::UnmarshalYAML(*text);
  if (!config) return Fail(Error::Wrap("parse " + path, config.error()));
  std::vector<std::string> out;
  for (const std::string& entry : config->Remote.TrustedClientKeys) {
    // Lowercased and trimmed so that an entry pasted in capitals or with spaces still matches;
    // blank entries are left out.
    std::string fingerprint = strings::ToLower(strings::TrimSpace(entry));
    if (!fingerprint.empty()) out.push_back(std::move(fingerprint));
  }
  return out;
}

Result<std::string> decodeX25519PublicKey(std::string_view text) {
  auto key = crypto::Base64Decode(strings::TrimSpace(text));
  if (!key) return Fail(Error::Wrap("invalid client public key", key.error()));
  if (key->size() != crypto::kX25519KeySize) {
    return Fail("x25519: public key must be 32 bytes", ErrorKind::kInvalidInput);
  }
  return *key;
}

Result<std::string> loadOrCreateE2EEMasterKey() {
  auto home = env::HomeDir();
  if (!home) return Fail("master key: home directory is unavailable");
  const std::string dir = fs::Join({*home, ".tovik", "e2ee"});
  const std::string path = dir + "/master.key";

  base::MutexLock lock(masterKeyMutex());
  // The mode given here applies to directories that are created now; the chmod after it narrows
  // one that already existed.
  TRYV(fs::MkdirAll(dir, 0700));
  ::chmod(dir.c_str(), 0700);
  // Normally the first pass creates the file and the second reads it back. The returned key is
  // always one read from the file, so processes that race to create it end up with the same key.
  for (int attempt = 0; attempt < 3; attempt++) {
    std::string key;
    keyFileState state = TRY(readMasterKeyFile(path, &key));
    if (state == keyFileState::kValid) return key;
    if (state == keyFileState::kMalformed) {
      // The malformed file is kept under a name with the time in whole seconds, 1700000000123 ms
      // giving 1700000000, and a new key takes its place. Content sealed under a different key
      // does not open with the new one.
      std::string aside = fmt::format("{}.invalid-{}", path, gotime::NowUnixMilli() / 1000);
      // ENOENT means that another process has already moved the file, so creation can go ahead.
      if (::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
        return Fail(fmt::format("master key: move malformed file aside: {}", std::strerror(errno)));
      }
    }
    bool created = TRY(createMasterKeyFile(dir, path));
    if (!created) continue;  // another process created it first: read theirs
  }
  // Whatever is there now (ours or the other creator's).
  std::string key;
  // Needed for a file created in the third pass, which no further pass would read.
  keyFileState state = TRY(readMasterKeyFile(path, &key));
  if (state != keyFileState::kValid) return Fail("master key: file keeps changing");
  return key;
}

Result<std::shared_ptr<contentProtector>> newContentProtector(const std::vector<std::string>& trustedClientKeys) {
  std::string key = TRY(loadOrCreateE2EEMasterKey());
  return std::shared_ptr<contentProtector>(newContentProtectorWithKey(std::move(key), trustedClientKeys));
}

// Skips the key file for a caller that has its own master key; the length is not checked until the
// first lookup.
std::shared_ptr<contentProtector> newContentProtectorWithKey(std::string masterKey,
                                                             const std::vector<std::string>& trustedClientKeys) {
  return std::make_shared<e2eeContentProtector>(std::move(masterKey), trustedClientKeys);
}

}  // namespace veltrix::remote
