// The session message protocol: the envelope every event of an agent session
// leaves in, and the payload records carried inside it.
//
// JSON keys are snake case and written in the order the fields are declared.
// A field marked "omitted when empty" is left out when it holds its zero
// value ("", false, 0, an empty list or object, no value).
//
// Writing goes through base/gojson, so the output is byte for byte what the
// Go peers write. Each record's keys and omission rules are one field table
// (protocol_fields.h) that drives both its writer and its reader. Decoding is Go's: unknown keys are ignored, a key matches
// its field exactly or else ignoring ASCII letter case, null leaves a field
// as it is, and a value of the wrong type leaves that field unset while the
// rest is still decoded; the first such mismatch is reported as the error.
//
// Fields that hold "any JSON value" keep it as JSON text (an empty text is
// no value). They are written in Go's generic form: object keys sorted,
// numbers as float64.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace veltrix::gojson {
class Writer;
}

namespace veltrix::protocol {

// Message kinds of local mode.
inline constexpr std::string_view kTypeKeepalive = "keepalive";
inline constexpr std::string_view kTypeTurnStart = "turn-start";
inline constexpr std::string_view kTypeText = "text";
inline constexpr std::string_view kTypeTurnEnd = "turn-end";
inline constexpr std::string_view kTypePermissionRequest = "permission-request";
inline constexpr std::string_view kTypePermissionCleared = "permission-cleared";
inline constexpr std::string_view kTypeSessionLifecycle = "session-lifecycle";
inline constexpr std::string_view kTypeError = "error";

// Decisions of a PermissionResponsePayload.
inline constexpr std::string_view kDecisionApproved = "approved";
inline constexpr std::string_view kDecisionApprovedForSession = "approved_for_session";
inline constexpr std::string_view kDecisionDenied = "denied";
inline constexpr std::string_view kDecisionAbort = "abort";

// Each record below offers:
//   void WriteJSON(gojson::Writer&) const  - writes the record as one value;
//   std::string ToJSON() const             - the record as compact JSON text;
//   static Result<T> FromJSON(text)        - decodes JSON text (see above);
//   static Result<void> Decode(value, T*)  - fills *out from a parsed value,
//                                            as far as the types allow.

// One model of a runtime.
struct RuntimeModelInfo {
  std::string ID;     // "id"
  std::string Title;  // "title", omitted when empty

  bool operator==(const RuntimeModelInfo&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<RuntimeModelInfo> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, RuntimeModelInfo* out);
};

// One runtime of the catalogue.
struct RuntimeCapability {
  std::string ID;                        // "id": "claude" or "codex"
  std::string Title;                     // "title", omitted when empty
  std::vector<RuntimeModelInfo> Models;  // "models", omitted when empty

  bool operator==(const RuntimeCapability&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<RuntimeCapability> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, RuntimeCapability* out);
};

// One slash command offered for completion.
struct SlashCommandEntry {
  std::string Name;          // "name": without the leading "/"
  std::string Summary;       // "summary", omitted when empty
  std::string Source;        // "source", omitted when empty
  std::string ArgumentHint;  // "argument_hint", omitted when empty

  bool operator==(const SlashCommandEntry&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<SlashCommandEntry> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, SlashCommandEntry* out);
};

// One entry of a folder listing or path search.
struct DirEntry {
  std::string Name;         // "name"
  std::string Path;         // "path", omitted when empty
  std::string DisplayPath;  // "display_path", omitted when empty
  bool IsDir = false;       // "is_dir"

  bool operator==(const DirEntry&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<DirEntry> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, DirEntry* out);
};

// One display and history message.
struct SessionHistoryMessage {
  std::string SessionID;         // "session_id", omitted when empty
  std::string RuntimeSessionID;  // "runtime_session_id", omitted when empty
  std::string SourceID;          // "source_id", omitted when empty
  std::string SourceKind;        // "source_kind", omitted when empty
  std::string Role;              // "role"
  std::string Content;           // "content"
  std::string MessageType;       // "message_type", omitted when empty
  std::string ToolName;          // "tool_name", omitted when empty
  std::string ToolCallID;        // "tool_call_id", omitted when empty
  std::string ToolInput;         // "tool_input", omitted when empty (compact JSON text)
  std::string ToolResult;        // "tool_result", omitted when empty
  bool IsToolComplete = false;   // "is_tool_complete", omitted when empty
  int64_t Timestamp = 0;         // "timestamp": Unix milliseconds
  // How a tool call ended when it did not run through: "declined",
  // "cancelled" or "failed" ("" otherwise). Kept for the desktop page's
  // store only: not a member of the wire form above.
  std::string ToolOutcome;

  bool operator==(const SessionHistoryMessage&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<SessionHistoryMessage> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, SessionHistoryMessage* out);
};

// The body of a history push.
struct SessionHistorySyncRequest {
  std::string SessionID;                        // "session_id"
  std::string RuntimeSessionID;                 // "runtime_session_id", omitted when empty
  std::vector<SessionHistoryMessage> Messages;  // "messages"

  bool operator==(const SessionHistorySyncRequest&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<SessionHistorySyncRequest> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, SessionHistorySyncRequest* out);
};

// Kind "text": one output line.
struct TextPayload {
  std::string Data;       // "data"
  bool Thinking = false;  // "thinking"

  bool operator==(const TextPayload&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<TextPayload> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, TextPayload* out);
};

// Kind "turn-start".
struct TurnStartPayload {
  std::string TurnID;  // "turn_id": "turn-<unix ms>"

  bool operator==(const TurnStartPayload&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<TurnStartPayload> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, TurnStartPayload* out);
};

// Kind "turn-end".
struct TurnEndPayload {
  std::string TurnID;  // "turn_id"
  std::string Status;  // "status": "completed", "failed" or "cancelled"

  bool operator==(const TurnEndPayload&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<TurnEndPayload> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, TurnEndPayload* out);
};

// Kind "keepalive".
struct KeepalivePayload {
  bool Thinking = false;                          // "thinking"
  std::string Mode;                               // "mode": "remote" or "manager"
  std::string Model;                              // "model", omitted when empty
  std::string Cwd;                                // "cwd", omitted when empty
  std::string RuntimeSessionID;                   // "runtime_session_id", omitted when empty
  std::string PermissionMode;                     // "permission_mode", omitted when empty
  std::string SandboxMode;                        // "sandbox_mode", omitted when empty
  std::vector<RuntimeCapability> RuntimeCatalog;  // "runtime_catalog", omitted when empty

  bool operator==(const KeepalivePayload&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<KeepalivePayload> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, KeepalivePayload* out);
};

// Kind "permission-request".
struct PermissionRequestPayload {
  std::string RequestID;  // "request_id"
  std::string Tool;       // "tool"
  std::string Input;      // "input": any JSON value as text ("" writes null)
  std::string Summary;    // "summary"
  int64_t CreatedAt = 0;  // "created_at": Unix milliseconds

  bool operator==(const PermissionRequestPayload&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<PermissionRequestPayload> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, PermissionRequestPayload* out);
};

// The answer to a permission request.
struct PermissionResponsePayload {
  std::string RequestID;     // "request_id"
  bool Approved = false;     // "approved"
  std::string Decision;      // "decision"
  std::string UpdatedInput;  // "updated_input": a JSON object as text, omitted when empty

  bool operator==(const PermissionResponsePayload&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<PermissionResponsePayload> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, PermissionResponsePayload* out);
};

// Kind "permission-cleared".
struct PermissionClearedPayload {
  std::string RequestID;  // "request_id"

  bool operator==(const PermissionClearedPayload&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<PermissionClearedPayload> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, PermissionClearedPayload* out);
};

// Kind "session-lifecycle".
struct SessionLifecyclePayload {
  std::string State;       // "state", omitted when empty
  std::string Reason;      // "reason", omitted when empty
  int64_t OccurredAt = 0;  // "occurred_at", omitted when empty

  bool operator==(const SessionLifecyclePayload&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<SessionLifecyclePayload> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, SessionLifecyclePayload* out);
};

// A settings change of a running session.
struct SessionConfigPayload {
  std::string WorkingDir;      // "working_dir", omitted when empty
  std::string Model;           // "model", omitted when empty
  bool ApplyModel = false;     // "apply_model", omitted when empty
  std::string PermissionMode;  // "permission_mode", omitted when empty
  std::string SandboxMode;     // "sandbox_mode", omitted when empty
  bool Restart = false;        // "restart", omitted when empty

  bool operator==(const SessionConfigPayload&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<SessionConfigPayload> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, SessionConfigPayload* out);
};

// Kind "error".
struct ErrorPayload {
  std::string Code;     // "code"
  std::string Message;  // "message"

  bool operator==(const ErrorPayload&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<ErrorPayload> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, ErrorPayload* out);
};

// Relay kind "input".
struct InputPayload {
  std::string Data;  // "data"

  bool operator==(const InputPayload&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<InputPayload> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, InputPayload* out);
};

// Relay kind "control".
struct ControlPayload {
  std::string Action;  // "action": "interrupt"

  bool operator==(const ControlPayload&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<ControlPayload> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, ControlPayload* out);
};

// Relay kinds of registration and end-to-end protection.
inline constexpr std::string_view kTypeRegister = "register";
inline constexpr std::string_view kTypeRegistered = "registered";
inline constexpr std::string_view kTypeManagerRegister = "manager-register";
inline constexpr std::string_view kTypeManagerRegistered = "manager-registered";
inline constexpr std::string_view kTypeInput = "input";
inline constexpr std::string_view kTypeControl = "control";
inline constexpr std::string_view kTypeSessionConfig = "session-config";
inline constexpr std::string_view kTypePermissionResponse = "permission-response";
inline constexpr std::string_view kTypeSessionKeyRequest = "session-key-request";
inline constexpr std::string_view kTypeSessionKeyResponse = "session-key-response";

// The first frame of a relay connection ("register", "manager-register").
struct RegisterPayload {
  std::string SessionID;                          // "session_id", omitted when empty
  std::string RuntimeSessionID;                   // "runtime_session_id", omitted when empty
  std::string Hostname;                           // "hostname"
  std::string Cwd;                                // "cwd"
  int64_t Pid = 0;                                // "pid"
  std::string HostID;                             // "host_id", omitted when empty
  std::string Command;                            // "command", omitted when empty
  std::string OS;                                 // "os"
  std::string Version;                            // "version"
  std::string Model;                              // "model", omitted when empty
  std::string PermissionMode;                     // "permission_mode", omitted when empty
  std::string SandboxMode;                        // "sandbox_mode", omitted when empty
  std::vector<RuntimeCapability> RuntimeCatalog;  // "runtime_catalog", omitted when empty

  bool operator==(const RegisterPayload&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<RegisterPayload> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, RegisterPayload* out);
};

// The payload of "manager-registered".
struct ManagerRegisteredPayload {
  std::string HostID;  // "host_id"

  bool operator==(const ManagerRegisteredPayload&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<ManagerRegisteredPayload> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, ManagerRegisteredPayload* out);
};

// ---- Child sessions of a management connection ----

inline constexpr std::string_view kTypeCreateSession = "create-session";
inline constexpr std::string_view kTypeSessionCreated = "session-created";
inline constexpr std::string_view kTypeSessionAction = "session-action";
inline constexpr std::string_view kTypeSessionActionResult = "session-action-result";

// Kind "create-session" (client to host); every key omitted when empty.
struct CreateSessionPayload {
  std::string RequestID;               // "request_id"
  std::string WorkingDir;              // "working_dir"
  std::string Runtime;                 // "runtime"
  std::string Model;                   // "model"
  std::string PermissionMode;          // "permission_mode"
  std::string SandboxMode;             // "sandbox_mode"
  std::string ResumeSessionID;         // "resume_session_id"
  std::string ResumeRuntimeSessionID;  // "resume_runtime_session_id"

  bool operator==(const CreateSessionPayload&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<CreateSessionPayload> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, CreateSessionPayload* out);
};

// Kind "session-created" (host to client); every key omitted when empty.
struct SessionCreatedPayload {
  std::string RequestID;  // "request_id"
  std::string SessionID;  // "session_id"
  std::string Error;      // "error"

  bool operator==(const SessionCreatedPayload&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<SessionCreatedPayload> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, SessionCreatedPayload* out);
};

// Kind "session-action" (client to host); every key omitted when empty.
struct SessionActionPayload {
  std::string RequestID;  // "request_id"
  std::string SessionID;  // "session_id"
  std::string Action;     // "action": "pause" or "delete"

  bool operator==(const SessionActionPayload&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<SessionActionPayload> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, SessionActionPayload* out);
};

// Kind "session-action-result" (host to client); every key omitted when
// empty, "error" absent on success.
struct SessionActionResultPayload {
  std::string RequestID;  // "request_id"
  std::string SessionID;  // "session_id"
  std::string Action;     // "action"
  std::string Error;      // "error"

  bool operator==(const SessionActionResultPayload&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<SessionActionResultPayload> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, SessionActionResultPayload* out);
};

// A sealed payload; every key is omitted when empty.
struct ProtectedBlob {
  std::string Alg;                          // "alg": "aes-gcm-256"
  std::string Scope;                        // "scope"
  int64_t KeyVersion = 0;                   // "key_version"
  std::string Nonce;                        // "nonce": Base64 of 12 bytes
  std::string Ciphertext;                   // "ciphertext": Base64 of ciphertext and tag
  std::map<std::string, std::string> Meta;  // "meta": clear fields, keys sorted

  bool operator==(const ProtectedBlob&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<ProtectedBlob> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, ProtectedBlob* out);
};

// Kind "session-key-request" (always plain).
struct SessionKeyRequestPayload {
  std::string RequestID;        // "request_id", omitted when empty
  std::string ClientPublicKey;  // "client_public_key": Base64 of an X25519 key
  std::string Scope;            // "scope", omitted when empty

  bool operator==(const SessionKeyRequestPayload&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<SessionKeyRequestPayload> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, SessionKeyRequestPayload* out);
};

// Kind "session-key-response" (always plain); every key omitted when empty.
struct SessionKeyResponsePayload {
  std::string RequestID;                    // "request_id"
  std::string HostPublicKey;                // "host_public_key"
  std::string Scope;                        // "scope"
  std::optional<ProtectedBlob> WrappedKey;  // "wrapped_key"
  std::string Error;                        // "error"

  bool operator==(const SessionKeyResponsePayload&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<SessionKeyResponsePayload> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, SessionKeyResponsePayload* out);
};

// A payload held as JSON text: a received payload, or one of a kind this
// package has no record for. Written token for token (numbers keep their
// text); an empty text counts as no payload.
struct RawJSON {
  std::string Text;
  // Text is a compact gojson::Writer's own output (a sealed payload made
  // here): written as it is, without scanning it again.
  bool Written = false;

  bool operator==(const RawJSON& o) const { return Text == o.Text; }
};

// The payload of a Message: nothing, one of the records, or raw JSON.
using Payload = std::variant<std::monostate, TextPayload, TurnStartPayload, TurnEndPayload,
                             KeepalivePayload, PermissionRequestPayload, PermissionResponsePayload,
                             PermissionClearedPayload, SessionLifecyclePayload, SessionConfigPayload,
                             ErrorPayload, InputPayload, ControlPayload, RawJSON>;

// True when the payload is absent (std::monostate or a RawJSON with no text).
bool PayloadEmpty(const Payload& p);
// Writes the payload as one JSON value (null when absent).
void WritePayload(gojson::Writer& w, const Payload& p);
// The payload as compact JSON text ("null" when absent); fails for raw text
// that is not valid JSON.
Result<std::string> PayloadJSON(const Payload& p);

// The envelope.
struct Message {
  std::string Type;       // "type"
  std::string SessionID;  // "sid", omitted when empty
  protocol::Payload Payload;  // "payload", omitted when empty

  bool operator==(const Message&) const = default;
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  // The encoding, or a failure when a raw payload is not valid JSON.
  Result<std::string> Marshal() const;
  // "payload" is kept as RawJSON (absent or null gives no payload).
  static Result<Message> FromJSON(std::string_view json);
  static Result<void> Decode(const nlohmann::json& v, Message* out);
};

// Reads a payload as record T: the record itself when the payload holds a T,
// else the payload's JSON decoded into T (as Go re-encodes and decodes it).
template <class T, class V>
struct isPayloadAlternative;
template <class T, class... A>
struct isPayloadAlternative<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};

template <class T>
Result<T> DecodePayloadAs(const Payload& p) {
  if constexpr (isPayloadAlternative<T, Payload>::value) {
    if (const T* direct = std::get_if<T>(&p)) return *direct;
  }
  auto text = PayloadJSON(p);
  if (!text) return tl::unexpected<Error>(text.error());
  return T::FromJSON(*text);
}

}  // namespace veltrix::protocol
