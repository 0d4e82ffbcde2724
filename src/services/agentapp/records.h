// The records of the desktop agent sessions: the stored and page form of a
// session (SessionDTO, also the payload of "agent:session-updated"), its
// messages and pending permission request, the list rows, the page's
// request records, the overview and the completion records; and the rules
// that fill defaults into a stored session whenever it is read.
//
// JSON keys are camel case, written in the declared order. Times are RFC
// 3339 text with up to nine fraction digits and no trailing zeros; an unset
// time is 0001-01-01T00:00:00Z. Decoding follows Go's decoder (see
// base/jsonfields.h); a request record that is null decodes as the empty
// record. The keys and omission rules of every record are one table per
// record in record_fields.h, which drives both the writer and the reader.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/gotime.h"

namespace veltrix::gojson {
class Writer;
}

namespace veltrix::agentapp {

// The source of "now" (UTC); the service's Options may replace it in tests.
using Clock = std::function<gotime::Time()>;

struct PermissionRequestDTO {
  std::string RequestID;  // "requestId"
  std::string Tool;       // "tool"
  std::string Summary;    // "summary"
  // "input": a JSON object as compact text in Go's generic form; "" is no
  // input. Omitted when absent or an empty object.
  std::string Input;
  gotime::Time CreatedAt;  // "createdAt"

  void WriteJSON(gojson::Writer& w) const;
  static Result<PermissionRequestDTO> DecodeStored(const nlohmann::json& v);
};

struct MessageDTO {
  std::string ID;           // "id"
  std::string Role;         // "role"
  std::string Content;      // "content"
  std::string MessageType;  // "messageType", omitted when empty
  std::string ToolName;     // "toolName", omitted when empty
  std::string ToolInput;    // "toolInput", omitted when empty
  std::string ToolResult;   // "toolResult", omitted when empty
  bool IsToolComplete = false;  // "isToolComplete", omitted when false
  // "toolOutcome", omitted when empty: how a tool call ended that did not
  // run through ("declined", "cancelled" or "failed").
  std::string ToolOutcome;
  gotime::Time CreatedAt;   // "createdAt"

  void WriteJSON(gojson::Writer& w) const;
  static Result<MessageDTO> DecodeStored(const nlohmann::json& v);
};

struct SessionDTO {
  std::string ID;                // "id"
  std::string Runtime;           // "runtime"
  std::string Model;             // "model"
  std::string Title;             // "title"
  std::string WorkingDir;        // "workingDir"
  std::string PermissionMode;    // "permissionMode", omitted when empty
  std::string SandboxMode;       // "sandboxMode", omitted when empty
  std::string RuntimeSessionID;  // "runtimeSessionId", omitted when empty
  std::vector<MessageDTO> Messages;  // "messages"
  bool Running = false;          // "running"
  bool Thinking = false;         // "thinking"
  bool PendingTurn = false;      // "pendingTurn"
  // Prompts the agent holds behind the running turn (sent while it ran),
  // whose own turns have not started yet.
  int64_t QueuedTurns = 0;       // "queuedTurns", omitted when 0
  std::optional<PermissionRequestDTO> PendingPermission;  // "pendingPermission", omitted when absent
  std::string LastError;         // "lastError", omitted when empty
  gotime::Time CreatedAt;        // "createdAt"
  gotime::Time UpdatedAt;        // "updatedAt"

  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
  static Result<SessionDTO> DecodeStored(const nlohmann::json& v);
  static Result<SessionDTO> FromJSON(const nlohmann::json& v) { return DecodeStored(v); }
};

struct SessionSummaryDTO {
  std::string ID;       // "id"
  std::string Runtime;  // "runtime"
  std::string Model;    // "model"
  std::string Title;    // "title"
  std::string WorkingDir;  // "workingDir", omitted when empty
  std::string Preview;  // "preview", omitted when empty
  int64_t MessageCount = 0;  // "messageCount"
  bool Running = false;      // "running"
  bool Thinking = false;     // "thinking"
  gotime::Time UpdatedAt;    // "updatedAt"
  gotime::Time CreatedAt;    // "createdAt"

  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
};

// ---- requests of the page ----

struct CreateSessionRequestDTO {
  std::string Runtime;     // "runtime"
  std::string Model;       // "model"
  std::string WorkingDir;  // "workingDir"
  static Result<CreateSessionRequestDTO> FromJSON(const nlohmann::json& v);
};

struct RenameSessionRequestDTO {
  std::string SessionID;  // "sessionId"
  std::string Title;      // "title"
  static Result<RenameSessionRequestDTO> FromJSON(const nlohmann::json& v);
};

struct UpdateSessionModelRequestDTO {
  std::string SessionID;  // "sessionId"
  std::string Model;      // "model"
  static Result<UpdateSessionModelRequestDTO> FromJSON(const nlohmann::json& v);
};

struct SendInputRequestDTO {
  std::string SessionID;  // "sessionId"
  std::string Content;    // "content"
  static Result<SendInputRequestDTO> FromJSON(const nlohmann::json& v);
};

struct PermissionDecisionRequestDTO {
  std::string SessionID;     // "sessionId"
  std::string RequestID;     // "requestId"
  std::string Decision;      // "decision"
  bool Approved = false;     // "approved"
  std::string UpdatedInput;  // "updatedInput": a JSON object as compact text, "" when none
  static Result<PermissionDecisionRequestDTO> FromJSON(const nlohmann::json& v);
};

// ---- overview ----

struct ModelDTO {
  std::string ID;     // "id"
  std::string Title;  // "title"
  void WriteJSON(gojson::Writer& w) const;
};

struct RuntimeDTO {
  std::string ID;               // "id"
  std::string Title;            // "title"
  std::vector<ModelDTO> Models;  // "models"
  void WriteJSON(gojson::Writer& w) const;
};

struct OverviewDTO {
  bool Supported = false;            // "supported"
  std::string DefaultRuntime;        // "defaultRuntime"
  std::string DefaultWorkingDir;     // "defaultWorkingDir"
  std::vector<RuntimeDTO> Runtimes;  // "runtimes"
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
};

// ---- completion ----

struct ListSlashCommandsRequestDTO {
  std::string SessionID;   // "sessionId"
  std::string Runtime;     // "runtime"
  std::string WorkingDir;  // "workingDir"
  std::string Query;       // "query"
  static Result<ListSlashCommandsRequestDTO> FromJSON(const nlohmann::json& v);
};

struct ListDirectoryEntriesRequestDTO {
  std::string SessionID;   // "sessionId"
  std::string WorkingDir;  // "workingDir"
  std::string Path;        // "path"
  std::string Query;       // "query"
  int64_t Limit = 0;       // "limit"
  bool Recursive = false;  // "recursive"
  static Result<ListDirectoryEntriesRequestDTO> FromJSON(const nlohmann::json& v);
};

struct SlashCommandDTO {
  std::string Name;          // "name"
  std::string Summary;       // "summary"
  std::string Source;        // "source", omitted when empty
  std::string ArgumentHint;  // "argumentHint", omitted when empty
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
};

struct DirectoryEntryDTO {
  std::string Name;         // "name"
  std::string Path;         // "path"
  std::string DisplayPath;  // "displayPath", omitted when empty
  bool IsDir = false;       // "isDir"
  void WriteJSON(gojson::Writer& w) const;
  std::string ToJSON() const;
};

// ---- defaults and conversions ----

inline constexpr std::string_view kDefaultTitle = "New Agent";
inline constexpr std::string_view kDefaultPermissionMode = "default";
inline constexpr std::string_view kDefaultCodexSandboxMode = "workspace-write";
inline constexpr size_t kMaxTitleRunes = 48;
inline constexpr size_t kMaxPreviewRunes = 88;

// Runtime, model, title, folder, permission and sandbox defaults and a
// message list; nothing else is touched.
SessionDTO normalizeSession(SessionDTO session);
void normalizeSessionInPlace(SessionDTO& session);
// "codex" for "codex" in any case with blanks around it, else "claude".
std::string normalizeRuntime(std::string_view text);
// "claude", "codex" (trimmed, any case) or "".
std::string normalizeRuntimeFilter(std::string_view text);
// The trimmed model, else the runtime's first catalogue model, else "".
std::string normalizeModel(std::string_view runtime, std::string_view model);
// The trimmed folder, else the process's current folder, else the home
// folder, else ".".
std::string normalizeWorkingDir(std::string_view folder);
// Blanks collapsed to single spaces, at most 48 code points, trimmed.
std::string sanitizeSessionTitle(std::string_view text);
SessionSummaryDTO toSessionSummary(const SessionDTO& session);
// The last non-blank content, trimmed, cut at 88 code points with "…".
std::string lastMessagePreview(const std::vector<MessageDTO>& messages);
// The preview of one message's content ("" when it is blank).
std::string messagePreview(std::string_view content);
// ms <= 0: now (UTC); otherwise that instant in UTC.
gotime::Time unixMilliToTime(int64_t ms);
gotime::Time unixMilliToTime(int64_t ms, const Clock& now);
// "command_input" when the trimmed text starts with "/", else "text".
std::string messageTypeForUserInput(std::string_view text);

// The agent runtimes of the catalogue as page records (overview order).
std::vector<RuntimeDTO> buildRuntimeDTOs();

}  // namespace veltrix::agentapp
