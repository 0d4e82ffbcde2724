// Which Claude Code session a start uses, and where its transcript lives.
//
// Claude Code keeps one transcript file per session id, "<id>.jsonl", in a
// folder per working folder under ~/.claude/projects. Only ids in UUID text
// form are ever turned into a file name or a search: anything else counts as
// "transcript not ready".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrix::remote {

// The one "transcript not ready" failure.
const Error& errTranscriptNotReady();
// True when the error's text contains "transcript not ready" (wrapped
// failures count too).
bool isTranscriptNotReady(const Error& err);
template <typename T>
bool isTranscriptNotReady(const Result<T>& r) {
  return !r && isTranscriptNotReady(r.error());
}

// A UUID in text form: 36 characters with hyphens, 32 hex digits, or either
// of those behind a "urn:uuid:" prefix (any letter case).
bool isClaudeSessionUUID(std::string_view s);

// The transcript folder name of a working folder ("/Users/me/work" gives
// "-Users-me-work"); empty for an empty path or ".".
std::string encodeClaudeProjectPath(std::string_view path);

// The transcript file of the session: first in the working folder's project
// folder, else the first match in name order across all project folders;
// errTranscriptNotReady() when there is none or the id is not a UUID.
Result<std::string> findClaudeTranscriptPath(std::string_view sessionID, std::string_view workingDir);

struct RecentClaudeSession {
  bool found = false;
  std::string sessionID;
  std::string path;
};

// The newest UUID-named transcript of the working folder (by modification
// time; on a tie the name that sorts first). A missing folder finds nothing.
Result<RecentClaudeSession> findRecentClaudeTranscriptSession(std::string_view workingDir);

struct ClaudeSessionStart {
  std::string sessionID;
  bool resume = false;
  std::string transcriptPath;
  bool adopted = false;   // no id was asked for; the folder's newest session was taken
  bool remapped = false;  // the asked-for transcript was missing; another session was taken
  std::optional<Error> failure;
};

// Decides the session id and the resume flag of a start (the id is trimmed
// first):
//  - an id without resume: that id, a new conversation;
//  - an id with resume: its transcript; when missing, the folder's newest
//    session (remapped when its id differs), else the id without resume;
//  - no id: the folder's newest session (adopted), else a fresh UUID.
ClaudeSessionStart resolveClaudeSessionStart(std::string_view sessionID, std::string_view workingDir,
                                             bool resume);

}  // namespace veltrix::remote
