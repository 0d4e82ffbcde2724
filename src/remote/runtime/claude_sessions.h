// Which Claude Code session a start uses, and where its transcript lives.
//
// Claude Code keeps one transcript file per session id, "<id>.jsonl", in a
// folder per working folder under ~/.claude/projects. Only ids in UUID text
// form are ever turned into a file name or a search: anything else counts as
// "transcript not ready".
#pragma once

#include <optional>
#include <set>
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

// Whether the transcript holds a conversation Claude Code can resume: a
// line whose "type" is "user" or "assistant" with a message that has
// content, not on a side chain. Until its first turn is
// recorded the file holds only Claude Code's bookkeeping ("api-request-route",
// "queue-operation"), and a resume of it is refused with "No conversation
// found with session ID". An unreadable file holds none.
bool claudeTranscriptHoldsConversation(const std::string& path);

// Moves a transcript out of Claude Code's way, beside itself as
// "<file>.no-conversation-YYYYMMDDTHHMMSSZ" (UTC; "-1", "-2", ... when the
// name is taken): a fresh start under its id is refused while the file is
// there ("Session ID ... is already in use"). Returns the new path.
Result<std::string> setAsideClaudeTranscript(const std::string& path);

// The transcript of the session in the working folder's own project folder,
// "" when there is none (or the id is not a UUID).
std::string claudeTranscriptInProjectFolder(std::string_view sessionID, std::string_view workingDir);

// Session ids that other sessions of the caller hold: never adopted or
// remapped to.
using claudeTakenSessions = std::set<std::string>;

struct RecentClaudeSession {
  bool found = false;
  std::string sessionID;
  std::string path;
};

// The newest UUID-named transcript of the working folder (by modification
// time; on a tie the name that sorts first) that holds a conversation and
// whose id is not taken. A missing folder finds nothing.
Result<RecentClaudeSession> findRecentClaudeTranscriptSession(std::string_view workingDir,
                                                              const claudeTakenSessions& taken = {});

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
//  - an id with resume: its transcript when that holds a conversation (one
//    that holds none is no reason to resume: the id starts a new one); when
//    missing, the folder's newest session (remapped when its id differs),
//    else the id without resume;
//  - no id: the folder's newest session (adopted), else a fresh UUID.
// Sessions in `taken` are never adopted or remapped to.
ClaudeSessionStart resolveClaudeSessionStart(std::string_view sessionID, std::string_view workingDir,
                                             bool resume, const claudeTakenSessions& taken = {});

}  // namespace veltrix::remote
