/*
 * Converts the agent records to and from JSON by running the field tables, and supplies the
 * defaults and derived values of a session. Decoding fills in no defaults: a stored session is
 * complete only after normalizeSessionInPlace, which settles the runtime first because the model
 * and sandbox defaults depend on it. Summaries are derived from a full session, with the preview
 * taken from its newest message that has text. The functions keep no state between calls; the
 * runtime catalog is built again each time it is needed.
 */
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
#include "services/agentapp/record_fields.h"

namespace veltrix::agentapp {
namespace {

using json = nlohmann::json;

// White space alone counts as empty, but the chosen string is returned untrimmed, and b is
// returned even if it is blank too.
std::string firstNonEmpty(const std::string& a, const std::string& b) {
  return strings::TrimSpace(a).empty() ? b : a;
}

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

}  // namespace

// ---- JSON ----

#define VELTRIX_AGENT_WRITER(T, table) \
  void T::WriteJSON(gojson::Writer& w) const { jsonrecord::Write(w, recordfields::table, *this); }
// Kept apart from the writer macro because only records that are sent on their own need a complete
// text.
#define VELTRIX_AGENT_TO_JSON(T, table) \
  std::string T::ToJSON() const { return jsonrecord::ToJSON(recordfields::table, *this); }

// Permission requests, messages, models and runtimes get WriteJSON alone, as they appear only
// inside other records. The request records are only read and get neither.
VELTRIX_AGENT_WRITER(PermissionRequestDTO, kPermissionRequest)
VELTRIX_AGENT_WRITER(MessageDTO, kMessage)
VELTRIX_AGENT_WRITER(SessionDTO, kSession)
VELTRIX_AGENT_TO_JSON(SessionDTO, kSession)
VELTRIX_AGENT_WRITER(SessionSummaryDTO, kSessionSummary)
VELTRIX_AGENT_TO_JSON(SessionSummaryDTO, kSessionSummary)
VELTRIX_AGENT_WRITER(ModelDTO, kModel)
VELTRIX_AGENT_WRITER(RuntimeDTO, kRuntime)
VELTRIX_AGENT_WRITER(OverviewDTO, kOverview)
VELTRIX_AGENT_TO_JSON(OverviewDTO, kOverview)
VELTRIX_AGENT_WRITER(SlashCommandDTO, kSlashCommand)
VELTRIX_AGENT_TO_JSON(SlashCommandDTO, kSlashCommand)
VELTRIX_AGENT_WRITER(DirectoryEntryDTO, kDirectoryEntry)
VELTRIX_AGENT_TO_JSON(DirectoryEntryDTO, kDirectoryEntry)

#undef VELTRIX_AGENT_WRITER
#undef VELTRIX_AGENT_TO_JSON

Result<PermissionRequestDTO> PermissionRequestDTO::DecodeStored(const json& v) {
  return jsonrecord::Decode(recordfields::kPermissionRequest, v);
}

Result<MessageDTO> MessageDTO::DecodeStored(const json& v) { return jsonrecord::Decode(recordfields::kMessage, v); }

// The result is as stored, possibly with blank model, title or folder, so it still needs
// normalizing.
Result<SessionDTO> SessionDTO::DecodeStored(const json& v) { return jsonrecord::Decode(recordfields::kSession, v); }

Result<CreateSessionRequestDTO> CreateSessionRequestDTO::FromJSON(const json& v) {
  return jsonrecord::Decode(recordfields::kCreateSessionRequest, v);
}

Result<RenameSessionRequestDTO> RenameSessionRequestDTO::FromJSON(const json& v) {
  return jsonrecord::Decode(recordfields::kRenameSessionRequest, v);
}

Result<UpdateSessionModelRequestDTO> UpdateSessionModelRequestDTO::FromJSON(const json& v) {
  return jsonrecord::Decode(recordfields::kUpdateSessionModelRequest, v);
}

Result<SendInputRequestDTO> SendInputRequestDTO::FromJSON(const json& v) {
  return jsonrecord::Decode(recordfields::kSendInputRequest, v);
}

Result<PermissionDecisionRequestDTO> PermissionDecisionRequestDTO::FromJSON(const json& v) {
  return jsonrecord::Decode(recordfields::kPermissionDecisionRequest, v);
}

Result<ListSlashCommandsRequestDTO> ListSlashCommandsRequestDTO::FromJSON(const json& v) {
  return jsonrecord::Decode(recordfields::kListSlashCommandsRequest, v);
}

Result<ListDirectoryEntriesRequestDTO> ListDirectoryEntriesRequestDTO::FromJSON(const json& v) {
  // TRY leaves with the decoding error, so the clamping below sees only a record that was read
  // completely.
  ListDirectoryEntriesRequestDTO out = TRY(jsonrecord::Decode(recordfields::kListDirectoryEntriesRequest, v));
  // The page's limit is a Go int on the other side: keep it in int range.
  if (out.Limit > INT_MAX) out.Limit = INT_MAX;
  // With both bounds applied, 3000000000 becomes 2147483647, while 0 and -5 pass unchanged; the
  // user of the limit must give those a meaning.
  if (out.Limit < INT_MIN) out.Limit = INT_MIN;
  return out;
}

// ---- defaults and conversions ----

void normalizeSessionInPlace(SessionDTO& s) {
  s.Runtime = normalizeRuntime(s.Runtime);
  // Needs the runtime as normalized on the line before, since normalizeModel compares it exactly
  // with the catalog ids.
  s.Model = normalizeModel(s.Runtime, s.Model);
  s.Title = sanitizeSessionTitle(s.Title);
  // Tested after the clean-up, so a title of nothing but white space also gets the default.
  if (s.Title.empty()) s.Title = std::string(kDefaultTitle);
  s.WorkingDir = normalizeWorkingDir(s.WorkingDir);
  if (s.PermissionMode.empty()) s.PermissionMode = std::string(kDefaultPermissionMode);
  // Only Codex sessions get a sandbox default. For another runtime the member keeps whatever it
  // held, and a blank but not empty mode is kept too.
  if (s.Runtime == remote::kRuntimeCodex && s.SandboxMode.empty()) {
    s.SandboxMode = std::string(kDefaultCodexSandboxMode);
  }
  // The message list is a vector and so never missing.
}

// Works on its own copy, messages included; normalizeSessionInPlace avoids that copy for long
// sessions.
SessionDTO normalizeSession(SessionDTO session) {
  normalizeSessionInPlace(session);
  return session;
}

std::string normalizeRuntime(std::string_view text) { return remote::runtimeKindFromID(text); }

// " Codex " gives "codex". Blank and unknown text both give "", so a caller cannot tell them
// apart.
std::string normalizeRuntimeFilter(std::string_view text) {
  std::string lowered = strings::ToLower(strings::TrimSpace(text));
  if (lowered == remote::kRuntimeClaude || lowered == remote::kRuntimeCodex) return lowered;
  return "";
}

std::string normalizeModel(std::string_view runtime, std::string_view model) {
  std::string m = trimmed(model);
  // A given model wins even if the catalog does not list it; the catalog only supplies a default.
  if (!m.empty()) return m;
  for (const RuntimeDTO& r : buildRuntimeDTOs()) {
    if (r.ID != runtime) continue;
    if (!r.Models.empty()) return r.Models.front().ID;
    return "";
  }
  return "";
}

// Tries the given folder, the process's current folder, the home folder and finally ".". A given
// folder is not checked for existence or made absolute.
std::string normalizeWorkingDir(std::string_view folder) {
  std::string f = trimmed(folder);
  if (!f.empty()) return f;
  char buf[PATH_MAX];
  // getcwd can fail, for instance when the current folder has been deleted, hence the further
  // fallbacks.
  if (::getcwd(buf, sizeof buf) != nullptr) {
    std::string cwd = trimmed(buf);
    if (!cwd.empty()) return cwd;
  }
  if (auto home = env::HomeDir(); home && !strings::TrimSpace(*home).empty()) return *home;
  return ".";
}

std::string sanitizeSessionTitle(std::string_view text) {
  // Splitting and joining again turns line breaks and runs of blanks into single spaces: "  fix\n
  // the  bug " becomes "fix the bug".
  std::vector<std::string> fields = strings::Fields(text);
  if (fields.empty()) return "";
  std::string joined = strings::Join(fields, " ");
  // Counted in runes, not bytes, so the cut cannot split a multi-byte character. The trim
  // afterwards removes a space left at the cut.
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
  out.WorkingDir = s.WorkingDir;
  out.Preview = lastMessagePreview(s.Messages);
  out.MessageCount = static_cast<int64_t>(s.Messages.size());
  out.Running = s.Running;
  out.Thinking = s.Thinking;
  out.UpdatedAt = s.UpdatedAt;
  out.CreatedAt = s.CreatedAt;
  return out;
}

std::string lastMessagePreview(const std::vector<MessageDTO>& messages) {
  // Walks from the newest message back and skips those with blank content, so a last message that
  // holds only tool fields does not empty the preview.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    std::string preview = messagePreview(it->Content);
    if (!preview.empty()) return preview;
  }
  return "";
}

std::string messagePreview(std::string_view text) {
  std::string content = trimmed(text);
  if (content.empty() || strings::RuneCount(content) <= kMaxPreviewRunes) return content;
  // The ellipsis is added after the cut, so a shortened preview can be kMaxPreviewRunes + 1 runes
  // long.
  return trimmed(strings::CutRunes(content, kMaxPreviewRunes)) + "\u2026";
}

gotime::Time unixMilliToTime(int64_t ms) { return unixMilliToTime(ms, nullptr); }

gotime::Time unixMilliToTime(int64_t ms, const Clock& now) {
  // Zero and negative values count as no timestamp and give the current time, from the given clock
  // if there is one. The value 1 is a real time, one millisecond after the 1970 epoch.
  if (ms <= 0) return now ? now() : gotime::NowUTC();
  return gotime::UTC(gotime::FromUnixMilli(ms));
}

std::string messageTypeForUserInput(std::string_view text) {
  // Only the first visible character decides: "  /help" is a command, and so is a message that
  // starts with a path such as "/usr/bin".
  return strings::HasPrefix(strings::TrimSpace(text), "/") ? "command_input" : "text";
}

std::vector<RuntimeDTO> buildRuntimeDTOs() {
  std::vector<RuntimeDTO> out;
  for (const protocol::RuntimeCapability& cap : remote::BuildRuntimeCatalog(true, true)) {
    RuntimeDTO r;
    r.ID = cap.ID;
    r.Title = firstNonEmpty(cap.Title, cap.ID);
    // The catalog's model order is kept, because the first one serves as the default.
    for (const protocol::RuntimeModelInfo& m : cap.Models) r.Models.push_back({m.ID, firstNonEmpty(m.Title, m.ID)});
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace veltrix::agentapp
