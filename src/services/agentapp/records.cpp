#include "services/agentapp/records.h"

#include <unistd.h>

#include <climits>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/gojson.h"
#include "base/gotime.h"
#include "base/strings.h"
#include "remote/runtime/catalog.h"
#include "remote/runtime/slash_catalog.h"
#include "services/agentapp/json_fields.h"

namespace veltrix::agentapp {
namespace {

using json = nlohmann::json;

void writeTime(gojson::Writer& w, std::string_view key, const gotime::Time& t) {
  w.Field(key, gotime::FormatRFC3339Nano(t));
}

std::string firstNonEmpty(const std::string& a, const std::string& b) {
  return strings::TrimSpace(a).empty() ? b : a;
}

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

}  // namespace

// ---- JSON ----

void PermissionRequestDTO::WriteJSON(gojson::Writer& w) const {
  w.BeginObject();
  w.Field("requestId", RequestID);
  w.Field("tool", Tool);
  w.Field("summary", Summary);
  if (!Input.empty() && Input != "{}") w.Key("input").Raw(Input);
  writeTime(w, "createdAt", CreatedAt);
  w.EndObject();
}

Result<PermissionRequestDTO> PermissionRequestDTO::DecodeStored(const json& v) {
  PermissionRequestDTO out;
  auto isObject = beginRecord(v, "PermissionRequestDTO");
  if (!isObject) return tl::unexpected<Error>(isObject.error());
  if (!*isObject) return out;
  fieldReader r(v, "PermissionRequestDTO");
  r.String("requestId", &out.RequestID);
  r.String("tool", &out.Tool);
  r.String("summary", &out.Summary);
  r.Object("input", &out.Input);
  r.Time("createdAt", &out.CreatedAt);
  TRYV(r.result());
  return out;
}

void MessageDTO::WriteJSON(gojson::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("role", Role);
  w.Field("content", Content);
  w.OmitEmpty("messageType", MessageType);
  w.OmitEmpty("toolName", ToolName);
  w.OmitEmpty("toolInput", ToolInput);
  w.OmitEmpty("toolResult", ToolResult);
  w.OmitEmpty("isToolComplete", IsToolComplete);
  writeTime(w, "createdAt", CreatedAt);
  w.EndObject();
}

Result<MessageDTO> MessageDTO::DecodeStored(const json& v) {
  MessageDTO out;
  auto isObject = beginRecord(v, "MessageDTO");
  if (!isObject) return tl::unexpected<Error>(isObject.error());
  if (!*isObject) return out;
  fieldReader r(v, "MessageDTO");
  r.String("id", &out.ID);
  r.String("role", &out.Role);
  r.String("content", &out.Content);
  r.String("messageType", &out.MessageType);
  r.String("toolName", &out.ToolName);
  r.String("toolInput", &out.ToolInput);
  r.String("toolResult", &out.ToolResult);
  r.Bool("isToolComplete", &out.IsToolComplete);
  r.Time("createdAt", &out.CreatedAt);
  TRYV(r.result());
  return out;
}

void SessionDTO::WriteJSON(gojson::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("runtime", Runtime);
  w.Field("model", Model);
  w.Field("title", Title);
  w.Field("workingDir", WorkingDir);
  w.OmitEmpty("permissionMode", PermissionMode);
  w.OmitEmpty("sandboxMode", SandboxMode);
  w.OmitEmpty("runtimeSessionId", RuntimeSessionID);
  w.Key("messages").BeginArray();
  for (const MessageDTO& m : Messages) m.WriteJSON(w);
  w.EndArray();
  w.Field("running", Running);
  w.Field("thinking", Thinking);
  w.Field("pendingTurn", PendingTurn);
  if (PendingPermission) {
    w.Key("pendingPermission");
    PendingPermission->WriteJSON(w);
  }
  w.OmitEmpty("lastError", LastError);
  writeTime(w, "createdAt", CreatedAt);
  writeTime(w, "updatedAt", UpdatedAt);
  w.EndObject();
}

std::string SessionDTO::ToJSON() const {
  gojson::Writer w;
  WriteJSON(w);
  return w.Take();
}

Result<SessionDTO> SessionDTO::DecodeStored(const json& v) {
  SessionDTO out;
  auto isObject = beginRecord(v, "SessionDTO");
  if (!isObject) return tl::unexpected<Error>(isObject.error());
  if (!*isObject) return out;
  fieldReader r(v, "SessionDTO");
  r.String("id", &out.ID);
  r.String("runtime", &out.Runtime);
  r.String("model", &out.Model);
  r.String("title", &out.Title);
  r.String("workingDir", &out.WorkingDir);
  r.String("permissionMode", &out.PermissionMode);
  r.String("sandboxMode", &out.SandboxMode);
  r.String("runtimeSessionId", &out.RuntimeSessionID);
  r.List<MessageDTO>("messages", &out.Messages, "[]agentapp.MessageDTO", &MessageDTO::DecodeStored);
  r.Bool("running", &out.Running);
  r.Bool("thinking", &out.Thinking);
  r.Bool("pendingTurn", &out.PendingTurn);
  r.Record<PermissionRequestDTO>("pendingPermission", &out.PendingPermission, &PermissionRequestDTO::DecodeStored);
  r.String("lastError", &out.LastError);
  r.Time("createdAt", &out.CreatedAt);
  r.Time("updatedAt", &out.UpdatedAt);
  TRYV(r.result());
  return out;
}

void SessionSummaryDTO::WriteJSON(gojson::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("runtime", Runtime);
  w.Field("model", Model);
  w.Field("title", Title);
  w.OmitEmpty("preview", Preview);
  w.Field("messageCount", MessageCount);
  w.Field("running", Running);
  w.Field("thinking", Thinking);
  writeTime(w, "updatedAt", UpdatedAt);
  writeTime(w, "createdAt", CreatedAt);
  w.EndObject();
}

std::string SessionSummaryDTO::ToJSON() const {
  gojson::Writer w;
  WriteJSON(w);
  return w.Take();
}

#define VELTRIX_BEGIN_REQUEST(Type)                                   \
  Type out;                                                           \
  auto isObject = beginRecord(v, #Type);                              \
  if (!isObject) return tl::unexpected<Error>(isObject.error());      \
  if (!*isObject) return out;                                         \
  fieldReader r(v, #Type)

Result<CreateSessionRequestDTO> CreateSessionRequestDTO::FromJSON(const json& v) {
  VELTRIX_BEGIN_REQUEST(CreateSessionRequestDTO);
  r.String("runtime", &out.Runtime);
  r.String("model", &out.Model);
  r.String("workingDir", &out.WorkingDir);
  TRYV(r.result());
  return out;
}

Result<RenameSessionRequestDTO> RenameSessionRequestDTO::FromJSON(const json& v) {
  VELTRIX_BEGIN_REQUEST(RenameSessionRequestDTO);
  r.String("sessionId", &out.SessionID);
  r.String("title", &out.Title);
  TRYV(r.result());
  return out;
}

Result<UpdateSessionModelRequestDTO> UpdateSessionModelRequestDTO::FromJSON(const json& v) {
  VELTRIX_BEGIN_REQUEST(UpdateSessionModelRequestDTO);
  r.String("sessionId", &out.SessionID);
  r.String("model", &out.Model);
  TRYV(r.result());
  return out;
}

Result<SendInputRequestDTO> SendInputRequestDTO::FromJSON(const json& v) {
  VELTRIX_BEGIN_REQUEST(SendInputRequestDTO);
  r.String("sessionId", &out.SessionID);
  r.String("content", &out.Content);
  TRYV(r.result());
  return out;
}

Result<PermissionDecisionRequestDTO> PermissionDecisionRequestDTO::FromJSON(const json& v) {
  VELTRIX_BEGIN_REQUEST(PermissionDecisionRequestDTO);
  r.String("sessionId", &out.SessionID);
  r.String("requestId", &out.RequestID);
  r.String("decision", &out.Decision);
  r.Bool("approved", &out.Approved);
  r.Object("updatedInput", &out.UpdatedInput);
  TRYV(r.result());
  return out;
}

Result<ListSlashCommandsRequestDTO> ListSlashCommandsRequestDTO::FromJSON(const json& v) {
  VELTRIX_BEGIN_REQUEST(ListSlashCommandsRequestDTO);
  r.String("sessionId", &out.SessionID);
  r.String("runtime", &out.Runtime);
  r.String("workingDir", &out.WorkingDir);
  r.String("query", &out.Query);
  TRYV(r.result());
  return out;
}

Result<ListDirectoryEntriesRequestDTO> ListDirectoryEntriesRequestDTO::FromJSON(const json& v) {
  VELTRIX_BEGIN_REQUEST(ListDirectoryEntriesRequestDTO);
  r.String("sessionId", &out.SessionID);
  r.String("workingDir", &out.WorkingDir);
  r.String("path", &out.Path);
  r.String("query", &out.Query);
  r.Int("limit", &out.Limit);
  r.Bool("recursive", &out.Recursive);
  TRYV(r.result());
  if (out.Limit > INT_MAX) out.Limit = INT_MAX;
  if (out.Limit < INT_MIN) out.Limit = INT_MIN;
  return out;
}

#undef VELTRIX_BEGIN_REQUEST

void ModelDTO::WriteJSON(gojson::Writer& w) const {
  w.BeginObject().Field("id", ID).Field("title", Title).EndObject();
}

void RuntimeDTO::WriteJSON(gojson::Writer& w) const {
  w.BeginObject().Field("id", ID).Field("title", Title);
  w.Key("models").BeginArray();
  for (const ModelDTO& m : Models) m.WriteJSON(w);
  w.EndArray().EndObject();
}

void OverviewDTO::WriteJSON(gojson::Writer& w) const {
  w.BeginObject();
  w.Field("supported", Supported);
  w.Field("defaultRuntime", DefaultRuntime);
  w.Field("defaultWorkingDir", DefaultWorkingDir);
  w.Key("runtimes").BeginArray();
  for (const RuntimeDTO& r : Runtimes) r.WriteJSON(w);
  w.EndArray().EndObject();
}

std::string OverviewDTO::ToJSON() const {
  gojson::Writer w;
  WriteJSON(w);
  return w.Take();
}

void SlashCommandDTO::WriteJSON(gojson::Writer& w) const {
  w.BeginObject();
  w.Field("name", Name);
  w.Field("summary", Summary);
  w.OmitEmpty("source", Source);
  w.OmitEmpty("argumentHint", ArgumentHint);
  w.EndObject();
}

std::string SlashCommandDTO::ToJSON() const {
  gojson::Writer w;
  WriteJSON(w);
  return w.Take();
}

void DirectoryEntryDTO::WriteJSON(gojson::Writer& w) const {
  w.BeginObject();
  w.Field("name", Name);
  w.Field("path", Path);
  w.OmitEmpty("displayPath", DisplayPath);
  w.Field("isDir", IsDir);
  w.EndObject();
}

std::string DirectoryEntryDTO::ToJSON() const {
  gojson::Writer w;
  WriteJSON(w);
  return w.Take();
}

// ---- defaults and conversions ----

void normalizeSessionInPlace(SessionDTO& s) {
  s.Runtime = normalizeRuntime(s.Runtime);
  s.Model = normalizeModel(s.Runtime, s.Model);
  s.Title = sanitizeSessionTitle(s.Title);
  if (s.Title.empty()) s.Title = std::string(kDefaultTitle);
  s.WorkingDir = normalizeWorkingDir(s.WorkingDir);
  if (s.PermissionMode.empty()) s.PermissionMode = std::string(kDefaultPermissionMode);
  if (s.Runtime == remote::kRuntimeCodex && s.SandboxMode.empty()) {
    s.SandboxMode = std::string(kDefaultCodexSandboxMode);
  }
  // The message list is a vector and so never missing.
}

SessionDTO normalizeSession(SessionDTO session) {
  normalizeSessionInPlace(session);
  return session;
}

std::string normalizeRuntime(std::string_view text) { return remote::runtimeKindFromID(text); }

std::string normalizeRuntimeFilter(std::string_view text) {
  std::string lowered = strings::ToLower(strings::TrimSpace(text));
  if (lowered == remote::kRuntimeClaude || lowered == remote::kRuntimeCodex) return lowered;
  return "";
}

std::string normalizeModel(std::string_view runtime, std::string_view model) {
  std::string m = trimmed(model);
  if (!m.empty()) return m;
  for (const RuntimeDTO& r : buildRuntimeDTOs()) {
    if (r.ID != runtime) continue;
    if (!r.Models.empty()) return r.Models.front().ID;
    return "";
  }
  return "";
}

std::string normalizeWorkingDir(std::string_view folder) {
  std::string f = trimmed(folder);
  if (!f.empty()) return f;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) != nullptr) {
    std::string cwd = trimmed(buf);
    if (!cwd.empty()) return cwd;
  }
  if (auto home = env::HomeDir(); home && !strings::TrimSpace(*home).empty()) return *home;
  return ".";
}

std::string sanitizeSessionTitle(std::string_view text) {
  std::vector<std::string> fields = strings::Fields(text);
  if (fields.empty()) return "";
  std::string joined = strings::Join(fields, " ");
  if (strings::RuneCount(joined) > kMaxTitleRunes) {
    joined = trimmed(strings::CutRunes(joined, kMaxTitleRunes));
  }
  return joined;
}

SessionSummaryDTO toSessionSummary(const SessionDTO& s) {
  SessionSummaryDTO out;
  out.ID = s.ID;
  out.Runtime = s.Runtime;
  out.Model = s.Model;
  out.Title = s.Title;
  out.Preview = lastMessagePreview(s.Messages);
  out.MessageCount = static_cast<int64_t>(s.Messages.size());
  out.Running = s.Running;
  out.Thinking = s.Thinking;
  out.UpdatedAt = s.UpdatedAt;
  out.CreatedAt = s.CreatedAt;
  return out;
}

std::string lastMessagePreview(const std::vector<MessageDTO>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    std::string content = trimmed(it->Content);
    if (content.empty()) continue;
    if (strings::RuneCount(content) <= kMaxPreviewRunes) return content;
    return trimmed(strings::CutRunes(content, kMaxPreviewRunes)) + "\u2026";
  }
  return "";
}

gotime::Time unixMilliToTime(int64_t ms) { return unixMilliToTime(ms, nullptr); }

gotime::Time unixMilliToTime(int64_t ms, const Clock& now) {
  if (ms <= 0) return now ? now() : gotime::NowUTC();
  return gotime::UTC(gotime::FromUnixMilli(ms));
}

std::string messageTypeForUserInput(std::string_view text) {
  return strings::HasPrefix(strings::TrimSpace(text), "/") ? "command_input" : "text";
}

std::vector<RuntimeDTO> buildRuntimeDTOs() {
  std::vector<RuntimeDTO> out;
  for (const protocol::RuntimeCapability& cap : remote::BuildRuntimeCatalog(true, true)) {
    RuntimeDTO r;
    r.ID = cap.ID;
    r.Title = firstNonEmpty(cap.Title, cap.ID);
    for (const protocol::RuntimeModelInfo& m : cap.Models) r.Models.push_back({m.ID, firstNonEmpty(m.Title, m.ID)});
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace veltrix::agentapp
