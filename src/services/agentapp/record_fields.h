// The field table of every agent record: JSON key, member and omission rule,
// in writing order. The records' writers and readers (records.cpp) both run
// from these tables. Only .cpp files include this header.
#pragma once

#include <string>
#include <string_view>

#include "base/jsonrecord.h"
#include "services/agentapp/records.h"

namespace veltrix::agentapp {

// A JSON object kept as compact text in Go's generic form (keys sorted,
// numbers as float64), written as it is; "" and "{}" are empty.
struct GenericObjectText {
  // Only the exact compact text "{}" counts as empty here. Text such as "{ }" would pass as a
  // value, so code that fills such a member should store the compact form that Read produces.
  bool Empty(const std::string& raw) const { return raw.empty() || raw == "{}"; }
  // The text goes into the output unquoted and without a parse, so the member must hold valid
  // JSON: one malformed value spoils the whole record around it. An empty string would leave a key
  // without a value, which is why both fields using this type carry kOmitEmpty.
  void Write(gojson::Writer& w, const std::string& raw) const { w.Raw(raw); }
  void Read(jsonfields::Reader& r, std::string_view key, std::string* out) const {
    // Because numbers pass through float64, integers beyond 2^53 lose precision: 9007199254740993
    // is kept as 9007199254740992. Key order and spacing of the incoming object are not preserved
    // either.
    r.Object(key, out, jsonfields::TextForm::kGeneric);
  }
};

namespace recordfields {

using jsonrecord::Field;
using jsonrecord::Fields;
using jsonrecord::ListOf;
using jsonrecord::OptionalOf;
// For a field with its own value type, such as GenericObjectText, that type's Empty decides what
// is left out.
inline constexpr jsonrecord::Omit kOmitEmpty = jsonrecord::Omit::kEmpty;
// The value type is Field's fourth argument, so a field that needs one but must not be omitted has
// to name this rule in third place.
inline constexpr jsonrecord::Omit kAlways = jsonrecord::Omit::kNever;

// Stands before kSession because that table embeds this one by value through OptionalOf, and a
// constexpr object must be defined before it is used.
inline constexpr auto kPermissionRequest = Fields<PermissionRequestDTO>(
    "agentapp.PermissionRequestDTO",
    Field("requestId", &PermissionRequestDTO::RequestID),
    Field("tool", &PermissionRequestDTO::Tool),
    Field("summary", &PermissionRequestDTO::Summary),
    Field("input", &PermissionRequestDTO::Input, kOmitEmpty, GenericObjectText{}),
    Field("createdAt", &PermissionRequestDTO::CreatedAt));

// Also embedded in kSession and so defined before it. Unlike "input" of a permission request,
// "toolInput" has no GenericObjectText and is not written as raw JSON. A false "isToolComplete" is
// left out, so whoever reads the record must take the missing key as false.
inline constexpr auto kMessage = Fields<MessageDTO>(
    "agentapp.MessageDTO",
    Field("id", &MessageDTO::ID),
    Field("role", &MessageDTO::Role),
    Field("content", &MessageDTO::Content),
    Field("messageType", &MessageDTO::MessageType, kOmitEmpty),
    Field("toolName", &MessageDTO::ToolName, kOmitEmpty),
    Field("toolInput", &MessageDTO::ToolInput, kOmitEmpty),
    Field("toolResult", &MessageDTO::ToolResult, kOmitEmpty),
    Field("isToolComplete", &MessageDTO::IsToolComplete, kOmitEmpty),
    Field("toolOutcome", &MessageDTO::ToolOutcome, kOmitEmpty),
    Field("createdAt", &MessageDTO::CreatedAt));

// The same table serves the stored session and the reply to the page, so renaming a key here
// affects both, and sessions already on disk would lose that field when read. "messages" is
// present even for an empty list, while "queuedTurns" disappears at 0 and "pendingPermission" when
// there is none. Missing modes are not filled in by the table; normalizeSessionInPlace does that
// afterwards.
inline constexpr auto kSession = Fields<SessionDTO>(
    "agentapp.SessionDTO",
    Field("id", &SessionDTO::ID),
    Field("runtime", &SessionDTO::Runtime),
    Field("model", &SessionDTO::Model),
    Field("title", &SessionDTO::Title),
    Field("workingDir", &SessionDTO::WorkingDir),
    Field("permissionMode", &SessionDTO::PermissionMode, kOmitEmpty),
    Field("sandboxMode", &SessionDTO::SandboxMode, kOmitEmpty),
    Field("runtimeSessionId", &SessionDTO::RuntimeSessionID, kOmitEmpty),
    Field("messages", &SessionDTO::Messages, kAlways, ListOf(kMessage)),
    Field("running", &SessionDTO::Running),
    Field("thinking", &SessionDTO::Thinking),
    Field("pendingTurn", &SessionDTO::PendingTurn),
    Field("queuedTurns", &SessionDTO::QueuedTurns, kOmitEmpty, jsonrecord::GoInt{}),
    Field("pendingPermission", &SessionDTO::PendingPermission, kOmitEmpty, OptionalOf(kPermissionRequest)),
    Field("lastError", &SessionDTO::LastError, kOmitEmpty),
    Field("createdAt", &SessionDTO::CreatedAt),
    Field("updatedAt", &SessionDTO::UpdatedAt));

// Filled by toSessionSummary and only written, never decoded, in records.cpp. "preview" is missing
// when no message has visible text, whereas "messageCount" is written even at 0. "updatedAt" comes
// before "createdAt" here, the reverse of kSession, so the two tables are not interchangeable in
// byte order.
inline constexpr auto kSessionSummary = Fields<SessionSummaryDTO>(
    "agentapp.SessionSummaryDTO",
    Field("id", &SessionSummaryDTO::ID),
    Field("runtime", &SessionSummaryDTO::Runtime),
    Field("model", &SessionSummaryDTO::Model),
    Field("title", &SessionSummaryDTO::Title),
    Field("workingDir", &SessionSummaryDTO::WorkingDir, kOmitEmpty),
    Field("preview", &SessionSummaryDTO::Preview, kOmitEmpty),
    Field("messageCount", &SessionSummaryDTO::MessageCount, kAlways, jsonrecord::GoInt{}),
    Field("running", &SessionSummaryDTO::Running),
    Field("thinking", &SessionSummaryDTO::Thinking),
    Field("updatedAt", &SessionSummaryDTO::UpdatedAt),
    Field("createdAt", &SessionSummaryDTO::CreatedAt));

// ---- requests of the page ----

inline constexpr auto kCreateSessionRequest = Fields<CreateSessionRequestDTO>(
    "agentapp.CreateSessionRequestDTO",
    Field("runtime", &CreateSessionRequestDTO::Runtime),
    Field("model", &CreateSessionRequestDTO::Model),
    Field("workingDir", &CreateSessionRequestDTO::WorkingDir));

// Decoding takes the title as sent. Collapsing white space and cutting to the length limit belong
// to sanitizeSessionTitle, so a blank title gets through this table without an error.
inline constexpr auto kRenameSessionRequest = Fields<RenameSessionRequestDTO>(
    "agentapp.RenameSessionRequestDTO",
    Field("sessionId", &RenameSessionRequestDTO::SessionID),
    Field("title", &RenameSessionRequestDTO::Title));

// Nothing here compares the model with the catalog, and normalizeModel also keeps any text that is
// not blank, so an unknown model name survives both.
inline constexpr auto kUpdateSessionModelRequest = Fields<UpdateSessionModelRequestDTO>(
    "agentapp.UpdateSessionModelRequestDTO",
    Field("sessionId", &UpdateSessionModelRequestDTO::SessionID),
    Field("model", &UpdateSessionModelRequestDTO::Model));

// The content is not trimmed on reading. messageTypeForUserInput ignores leading blanks itself
// when it looks for a slash.
inline constexpr auto kSendInputRequest = Fields<SendInputRequestDTO>(
    "agentapp.SendInputRequestDTO",
    Field("sessionId", &SendInputRequestDTO::SessionID),
    Field("content", &SendInputRequestDTO::Content));

// "decision" and "approved" are read independently and nothing here checks that they agree; that
// choice is left to the code using the record. "updatedInput" takes the same generic form as the
// request's "input", with the same rounding of large integers.
inline constexpr auto kPermissionDecisionRequest = Fields<PermissionDecisionRequestDTO>(
    "agentapp.PermissionDecisionRequestDTO",
    Field("sessionId", &PermissionDecisionRequestDTO::SessionID),
    Field("requestId", &PermissionDecisionRequestDTO::RequestID),
    Field("decision", &PermissionDecisionRequestDTO::Decision),
    Field("approved", &PermissionDecisionRequestDTO::Approved),
    Field("updatedInput", &PermissionDecisionRequestDTO::UpdatedInput, kOmitEmpty, GenericObjectText{}));

// ---- overview ----

inline constexpr auto kModel = Fields<ModelDTO>(
    "agentapp.ModelDTO",
    Field("id", &ModelDTO::ID),
    Field("title", &ModelDTO::Title));

// "models" is written even when the runtime has none, so the page can rely on the key. The order
// of the list matters beyond display: normalizeModel takes the first entry as the runtime's
// default.
inline constexpr auto kRuntime = Fields<RuntimeDTO>(
    "agentapp.RuntimeDTO",
    Field("id", &RuntimeDTO::ID),
    Field("title", &RuntimeDTO::Title),
    Field("models", &RuntimeDTO::Models, kAlways, ListOf(kModel)));

// The outermost of three nested tables, overview over runtime over model, which must stay defined
// from the inside out.
inline constexpr auto kOverview = Fields<OverviewDTO>(
    "agentapp.OverviewDTO",
    Field("supported", &OverviewDTO::Supported),
    Field("defaultRuntime", &OverviewDTO::DefaultRuntime),
    Field("defaultWorkingDir", &OverviewDTO::DefaultWorkingDir),
    Field("runtimes", &OverviewDTO::Runtimes, kAlways, ListOf(kRuntime)));

// ---- completion ----

inline constexpr auto kListSlashCommandsRequest = Fields<ListSlashCommandsRequestDTO>(
    "agentapp.ListSlashCommandsRequestDTO",
    Field("sessionId", &ListSlashCommandsRequestDTO::SessionID),
    Field("runtime", &ListSlashCommandsRequestDTO::Runtime),
    Field("workingDir", &ListSlashCommandsRequestDTO::WorkingDir),
    Field("query", &ListSlashCommandsRequestDTO::Query));

// "limit" is a Go int; the reader clamps it to the int range (records.cpp).
inline constexpr auto kListDirectoryEntriesRequest = Fields<ListDirectoryEntriesRequestDTO>(
    "agentapp.ListDirectoryEntriesRequestDTO",
    Field("sessionId", &ListDirectoryEntriesRequestDTO::SessionID),
    Field("workingDir", &ListDirectoryEntriesRequestDTO::WorkingDir),
    Field("path", &ListDirectoryEntriesRequestDTO::Path),
    Field("query", &ListDirectoryEntriesRequestDTO::Query),
    Field("limit", &ListDirectoryEntriesRequestDTO::Limit, kAlways, jsonrecord::GoInt{}),
    Field("recursive", &ListDirectoryEntriesRequestDTO::Recursive));

// "source" and "argumentHint" are optional for the reader, since empty ones are left out; "name"
// and "summary" carry no such rule.
inline constexpr auto kSlashCommand = Fields<SlashCommandDTO>(
    "agentapp.SlashCommandDTO",
    Field("name", &SlashCommandDTO::Name),
    Field("summary", &SlashCommandDTO::Summary),
    Field("source", &SlashCommandDTO::Source, kOmitEmpty),
    Field("argumentHint", &SlashCommandDTO::ArgumentHint, kOmitEmpty));

// An empty "displayPath" is left out, so a reader needs "name" or "path" to fall back on.
inline constexpr auto kDirectoryEntry = Fields<DirectoryEntryDTO>(
    "agentapp.DirectoryEntryDTO",
    Field("name", &DirectoryEntryDTO::Name),
    Field("path", &DirectoryEntryDTO::Path),
    Field("displayPath", &DirectoryEntryDTO::DisplayPath, kOmitEmpty),
    Field("isDir", &DirectoryEntryDTO::IsDir));

}  // namespace recordfields
}  // namespace veltrix::agentapp
