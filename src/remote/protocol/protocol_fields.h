// The field table of every protocol record: JSON key, member and omission
// rule, in writing order. The records' writers and readers (protocol.cpp)
// both run from these tables. Only .cpp files include this header.
#pragma once

#include <string>
#include <string_view>

#include "base/jsonrecord.h"
#include "remote/protocol/protocol.h"

namespace veltrix::protocol {

// An `any` member kept as JSON text: written in Go's generic form (keys
// sorted, numbers as float64), "" as null; read back as compact text.
struct AnyText {
  // Only the empty string counts as empty here; the texts null and {} do not, unlike in
  // ObjectText.
  bool Empty(const std::string& raw) const { return raw.empty(); }
  // The text is rebuilt, not copied: {"b":1,"a":2} goes out as {"a":2,"b":1}. Numbers pass through
  // float64, so an integer above 2^53 can change, as 9007199254740993 becomes 9007199254740992.
  void Write(gojson::Writer& w, const std::string& raw) const;
  // A codec is handed the reader and the key, not the value, so it looks the member up itself and
  // decides what an absent one means.
  void Read(jsonfields::Reader& r, std::string_view key, std::string* out) const;
};

// A map[string]any member kept as JSON text: empty when absent, not JSON,
// null or an empty object; written in Go's generic form.
struct ObjectText {
  // Wider than a length test: under kOmitEmpty a text of {} drops the key, so the other side
  // cannot tell an empty object from none at all.
  bool Empty(const std::string& raw) const;
  void Write(gojson::Writer& w, const std::string& raw) const;
  void Read(jsonfields::Reader& r, std::string_view key, std::string* out) const;
};

// The envelope's payload: written as the record or raw text it holds, read
// back as RawJSON (absent or null gives no payload).
struct PayloadCodec {
  // Decides, together with kOmitEmpty in kMessage, whether the envelope has a payload key.
  bool Empty(const Payload& p) const { return PayloadEmpty(p); }
  void Write(gojson::Writer& w, const Payload& p) const { WritePayload(w, p); }
  // The record type is not restored: a payload written from a typed record comes back as RawJSON,
  // and decoding it into a record is a separate step for the caller.
  void Read(jsonfields::Reader& r, std::string_view key, Payload* out) const;
};

// A map[string]string member: keys sorted bytewise, empty when it has no
// entry; a member that is not a string is a mismatch and skipped.
struct StringMap {
  bool Empty(const std::map<std::string, std::string>& m) const { return m.empty(); }
  // std::map already iterates in std::string order, which compares bytes, so "B" (0x42) precedes
  // "a" (0x61). An unordered container would lose the fixed key order.
  void Write(gojson::Writer& w, const std::map<std::string, std::string>& m) const;
  // One bad entry does not cost the others: {"a":"x","b":1} still yields the entry for a.
  void Read(jsonfields::Reader& r, std::string_view key, std::map<std::string, std::string>* out) const;
};

namespace recordfields {

using jsonrecord::Field;
using jsonrecord::Fields;
using jsonrecord::ListOf;
// What counts as empty is up to the codec where a field names one, such as ObjectText or
// PayloadCodec.
inline constexpr jsonrecord::Omit kOmitEmpty = jsonrecord::Omit::kEmpty;
// Needed by name wherever a field has its own codec but must not be omitted, because the codec is
// the fourth argument and the rule the third.
inline constexpr jsonrecord::Omit kAlways = jsonrecord::Omit::kNever;

// Element table of kRuntimeCapability, so it has to be declared before it. The same holds for the
// other tables that are nested below.
inline constexpr auto kRuntimeModelInfo = Fields<RuntimeModelInfo>(
    "protocol.RuntimeModelInfo",
    Field("id", &RuntimeModelInfo::ID),
    Field("title", &RuntimeModelInfo::Title, kOmitEmpty));

// Used by both kKeepalivePayload and kRegisterPayload for runtime_catalog, so a change to these
// keys alters both messages.
inline constexpr auto kRuntimeCapability = Fields<RuntimeCapability>(
    "protocol.RuntimeCapability",
    Field("id", &RuntimeCapability::ID),
    Field("title", &RuntimeCapability::Title, kOmitEmpty),
    Field("models", &RuntimeCapability::Models, kOmitEmpty, ListOf(kRuntimeModelInfo)));

// Also the element table for the commands list in views.cpp.
inline constexpr auto kSlashCommandEntry = Fields<SlashCommandEntry>(
    "protocol.SlashCommandEntry",
    Field("name", &SlashCommandEntry::Name),
    Field("summary", &SlashCommandEntry::Summary, kOmitEmpty),
    Field("source", &SlashCommandEntry::Source, kOmitEmpty),
    Field("argument_hint", &SlashCommandEntry::ArgumentHint, kOmitEmpty));

// Also the element table for the entries list in views.cpp, so its keys are part of the directory
// listing reply.
inline constexpr auto kDirEntry = Fields<DirEntry>(
    "protocol.DirEntry",
    Field("name", &DirEntry::Name),
    Field("path", &DirEntry::Path, kOmitEmpty),
    Field("display_path", &DirEntry::DisplayPath, kOmitEmpty),
    Field("is_dir", &DirEntry::IsDir));

// Role, content and timestamp carry no kOmitEmpty and stay in place for every message, while the
// tool keys drop out of a message that does not fill them.
inline constexpr auto kSessionHistoryMessage = Fields<SessionHistoryMessage>(
    "protocol.SessionHistoryMessage",
    Field("session_id", &SessionHistoryMessage::SessionID, kOmitEmpty),
    Field("runtime_session_id", &SessionHistoryMessage::RuntimeSessionID, kOmitEmpty),
    Field("source_id", &SessionHistoryMessage::SourceID, kOmitEmpty),
    Field("source_kind", &SessionHistoryMessage::SourceKind, kOmitEmpty),
    Field("role", &SessionHistoryMessage::Role),
    Field("content", &SessionHistoryMessage::Content),
    Field("message_type", &SessionHistoryMessage::MessageType, kOmitEmpty),
    Field("tool_name", &SessionHistoryMessage::ToolName, kOmitEmpty),
    Field("tool_call_id", &SessionHistoryMessage::ToolCallID, kOmitEmpty),
    Field("tool_input", &SessionHistoryMessage::ToolInput, kOmitEmpty),
    Field("tool_result", &SessionHistoryMessage::ToolResult, kOmitEmpty),
    Field("is_tool_complete", &SessionHistoryMessage::IsToolComplete, kOmitEmpty),
    Field("timestamp", &SessionHistoryMessage::Timestamp));

// An empty history still writes its messages key, since the list is kAlways; only
// runtime_session_id may be missing.
inline constexpr auto kSessionHistorySyncRequest = Fields<SessionHistorySyncRequest>(
    "protocol.SessionHistorySyncRequest",
    Field("session_id", &SessionHistorySyncRequest::SessionID),
    Field("runtime_session_id", &SessionHistorySyncRequest::RuntimeSessionID, kOmitEmpty),
    Field("messages", &SessionHistorySyncRequest::Messages, kAlways, ListOf(kSessionHistoryMessage)));

inline constexpr auto kTextPayload = Fields<TextPayload>(
    "protocol.TextPayload",
    Field("data", &TextPayload::Data),
    Field("thinking", &TextPayload::Thinking));

// Shares the turn_id key with kTurnEndPayload, which is what lets an end be matched to its start.
inline constexpr auto kTurnStartPayload = Fields<TurnStartPayload>(
    "protocol.TurnStartPayload",
    Field("turn_id", &TurnStartPayload::TurnID));

inline constexpr auto kTurnEndPayload = Fields<TurnEndPayload>(
    "protocol.TurnEndPayload",
    Field("turn_id", &TurnEndPayload::TurnID),
    Field("status", &TurnEndPayload::Status));

// An empty runtime_catalog is left out, so on the wire it looks the same as one that was not
// given. Thinking and mode have no omission rule.
inline constexpr auto kKeepalivePayload = Fields<KeepalivePayload>(
    "protocol.KeepalivePayload",
    Field("thinking", &KeepalivePayload::Thinking),
    Field("mode", &KeepalivePayload::Mode),
    Field("model", &KeepalivePayload::Model, kOmitEmpty),
    Field("cwd", &KeepalivePayload::Cwd, kOmitEmpty),
    Field("runtime_session_id", &KeepalivePayload::RuntimeSessionID, kOmitEmpty),
    Field("permission_mode", &KeepalivePayload::PermissionMode, kOmitEmpty),
    Field("sandbox_mode", &KeepalivePayload::SandboxMode, kOmitEmpty),
    Field("runtime_catalog", &KeepalivePayload::RuntimeCatalog, kOmitEmpty, ListOf(kRuntimeCapability)));

// Input is kAlways with AnyText, so the key is there even without a value: an empty Input is
// written as "input":null.
inline constexpr auto kPermissionRequestPayload = Fields<PermissionRequestPayload>(
    "protocol.PermissionRequestPayload",
    Field("request_id", &PermissionRequestPayload::RequestID),
    Field("tool", &PermissionRequestPayload::Tool),
    Field("input", &PermissionRequestPayload::Input, kAlways, AnyText{}),
    Field("summary", &PermissionRequestPayload::Summary),
    Field("created_at", &PermissionRequestPayload::CreatedAt));

// Unlike the request's input, updated_input disappears when it holds nothing: an UpdatedInput of
// "", null or {} writes no key, while {"path":"a"} is written as an object.
inline constexpr auto kPermissionResponsePayload = Fields<PermissionResponsePayload>(
    "protocol.PermissionResponsePayload",
    Field("request_id", &PermissionResponsePayload::RequestID),
    Field("approved", &PermissionResponsePayload::Approved),
    Field("decision", &PermissionResponsePayload::Decision),
    Field("updated_input", &PermissionResponsePayload::UpdatedInput, kOmitEmpty, ObjectText{}));

// Names the request by the same request_id key as the permission request and response.
inline constexpr auto kPermissionClearedPayload = Fields<PermissionClearedPayload>(
    "protocol.PermissionClearedPayload",
    Field("request_id", &PermissionClearedPayload::RequestID));

// Each key can be omitted, so a record with nothing set is written as {}.
inline constexpr auto kSessionLifecyclePayload = Fields<SessionLifecyclePayload>(
    "protocol.SessionLifecyclePayload",
    Field("state", &SessionLifecyclePayload::State, kOmitEmpty),
    Field("reason", &SessionLifecyclePayload::Reason, kOmitEmpty),
    Field("occurred_at", &SessionLifecyclePayload::OccurredAt, kOmitEmpty));

// An empty model is dropped, so the model key alone cannot tell "set to empty" from "not given";
// apply_model travels as a key of its own.
inline constexpr auto kSessionConfigPayload = Fields<SessionConfigPayload>(
    "protocol.SessionConfigPayload",
    Field("working_dir", &SessionConfigPayload::WorkingDir, kOmitEmpty),
    Field("model", &SessionConfigPayload::Model, kOmitEmpty),
    Field("apply_model", &SessionConfigPayload::ApplyModel, kOmitEmpty),
    Field("permission_mode", &SessionConfigPayload::PermissionMode, kOmitEmpty),
    Field("sandbox_mode", &SessionConfigPayload::SandboxMode, kOmitEmpty),
    Field("restart", &SessionConfigPayload::Restart, kOmitEmpty));

inline constexpr auto kErrorPayload = Fields<ErrorPayload>(
    "protocol.ErrorPayload",
    Field("code", &ErrorPayload::Code),
    Field("message", &ErrorPayload::Message));

inline constexpr auto kInputPayload = Fields<InputPayload>(
    "protocol.InputPayload",
    Field("data", &InputPayload::Data));

inline constexpr auto kControlPayload = Fields<ControlPayload>(
    "protocol.ControlPayload",
    Field("action", &ControlPayload::Action));

// The pid names the GoInt codec and therefore has to spell out kAlways too. The catalog uses the
// same element table as the keepalive, so both messages describe runtimes alike.
inline constexpr auto kRegisterPayload = Fields<RegisterPayload>(
    "protocol.RegisterPayload",
    Field("session_id", &RegisterPayload::SessionID, kOmitEmpty),
    Field("runtime_session_id", &RegisterPayload::RuntimeSessionID, kOmitEmpty),
    Field("hostname", &RegisterPayload::Hostname),
    Field("cwd", &RegisterPayload::Cwd),
    Field("pid", &RegisterPayload::Pid, kAlways, jsonrecord::GoInt{}),
    Field("host_id", &RegisterPayload::HostID, kOmitEmpty),
    Field("command", &RegisterPayload::Command, kOmitEmpty),
    Field("os", &RegisterPayload::OS),
    Field("version", &RegisterPayload::Version),
    Field("model", &RegisterPayload::Model, kOmitEmpty),
    Field("permission_mode", &RegisterPayload::PermissionMode, kOmitEmpty),
    Field("sandbox_mode", &RegisterPayload::SandboxMode, kOmitEmpty),
    Field("runtime_catalog", &RegisterPayload::RuntimeCatalog, kOmitEmpty, ListOf(kRuntimeCapability)));

// Here host_id has no omission rule, whereas the register payload leaves an empty one out.
inline constexpr auto kManagerRegisteredPayload = Fields<ManagerRegisteredPayload>(
    "protocol.ManagerRegisteredPayload",
    Field("host_id", &ManagerRegisteredPayload::HostID));

// Child sessions of a management connection.
inline constexpr auto kCreateSessionPayload = Fields<CreateSessionPayload>(
    "protocol.CreateSessionPayload",
    Field("request_id", &CreateSessionPayload::RequestID, kOmitEmpty),
    Field("working_dir", &CreateSessionPayload::WorkingDir, kOmitEmpty),
    Field("runtime", &CreateSessionPayload::Runtime, kOmitEmpty),
    Field("model", &CreateSessionPayload::Model, kOmitEmpty),
    Field("permission_mode", &CreateSessionPayload::PermissionMode, kOmitEmpty),
    Field("sandbox_mode", &CreateSessionPayload::SandboxMode, kOmitEmpty),
    Field("resume_session_id", &CreateSessionPayload::ResumeSessionID, kOmitEmpty),
    Field("resume_runtime_session_id", &CreateSessionPayload::ResumeRuntimeSessionID, kOmitEmpty));

// Carries the request_id key of kCreateSessionPayload so that a reply can be matched to its
// request. Empty session_id and error are both left out, so a reader must expect either to be
// missing.
inline constexpr auto kSessionCreatedPayload = Fields<SessionCreatedPayload>(
    "protocol.SessionCreatedPayload",
    Field("request_id", &SessionCreatedPayload::RequestID, kOmitEmpty),
    Field("session_id", &SessionCreatedPayload::SessionID, kOmitEmpty),
    Field("error", &SessionCreatedPayload::Error, kOmitEmpty));

inline constexpr auto kSessionActionPayload = Fields<SessionActionPayload>(
    "protocol.SessionActionPayload",
    Field("request_id", &SessionActionPayload::RequestID, kOmitEmpty),
    Field("session_id", &SessionActionPayload::SessionID, kOmitEmpty),
    Field("action", &SessionActionPayload::Action, kOmitEmpty));

// Repeats the three keys of kSessionActionPayload and adds error; an empty error is not written,
// so a missing key means that none was reported.
inline constexpr auto kSessionActionResultPayload = Fields<SessionActionResultPayload>(
    "protocol.SessionActionResultPayload",
    Field("request_id", &SessionActionResultPayload::RequestID, kOmitEmpty),
    Field("session_id", &SessionActionResultPayload::SessionID, kOmitEmpty),
    Field("action", &SessionActionResultPayload::Action, kOmitEmpty),
    Field("error", &SessionActionResultPayload::Error, kOmitEmpty));

// Declared ahead of kSessionKeyResponsePayload, which nests it as wrapped_key. Meta goes through
// StringMap, so its keys come out in a fixed order and an empty map writes no key.
inline constexpr auto kProtectedBlob = Fields<ProtectedBlob>(
    "protocol.ProtectedBlob",
    Field("alg", &ProtectedBlob::Alg, kOmitEmpty),
    Field("scope", &ProtectedBlob::Scope, kOmitEmpty),
    Field("key_version", &ProtectedBlob::KeyVersion, kOmitEmpty, jsonrecord::GoInt{}),
    Field("nonce", &ProtectedBlob::Nonce, kOmitEmpty),
    Field("ciphertext", &ProtectedBlob::Ciphertext, kOmitEmpty),
    Field("meta", &ProtectedBlob::Meta, kOmitEmpty, StringMap{}));

// Only client_public_key lacks an omission rule, so it keeps its place even when empty.
inline constexpr auto kSessionKeyRequestPayload = Fields<SessionKeyRequestPayload>(
    "protocol.SessionKeyRequestPayload",
    Field("request_id", &SessionKeyRequestPayload::RequestID, kOmitEmpty),
    Field("client_public_key", &SessionKeyRequestPayload::ClientPublicKey),
    Field("scope", &SessionKeyRequestPayload::Scope, kOmitEmpty));

// The wrapped_key is an optional record: unset, it writes no key, so a reply can consist of just
// request_id and error.
inline constexpr auto kSessionKeyResponsePayload = Fields<SessionKeyResponsePayload>(
    "protocol.SessionKeyResponsePayload",
    Field("request_id", &SessionKeyResponsePayload::RequestID, kOmitEmpty),
    Field("host_public_key", &SessionKeyResponsePayload::HostPublicKey, kOmitEmpty),
    Field("scope", &SessionKeyResponsePayload::Scope, kOmitEmpty),
    Field("wrapped_key", &SessionKeyResponsePayload::WrappedKey, kOmitEmpty, jsonrecord::OptionalOf(kProtectedBlob)),
    Field("error", &SessionKeyResponsePayload::Error, kOmitEmpty));

// The outer record around the payloads above. SessionID travels under the short key sid, and with
// no session and no payload only the type is written, as in {"type":"x"}. After reading, the
// payload is still raw JSON, and type is what tells a caller which record to decode it into.
inline constexpr auto kMessage = Fields<Message>(
    "protocol.Message",
    Field("type", &Message::Type),
    Field("sid", &Message::SessionID, kOmitEmpty),
    Field("payload", &Message::Payload, kOmitEmpty, PayloadCodec{}));

}  // namespace recordfields
}  // namespace veltrix::protocol
