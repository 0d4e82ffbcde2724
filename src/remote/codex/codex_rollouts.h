// Which Codex thread a start opens, decided from the rollout files on disk.
//
// Codex writes one rollout file of JSON lines per thread, three folder
// levels below "sessions" in its own folder (CodexDir(): CODEX_HOME when
// set, else ~/.codex), named "...<thread id>.jsonl". The first line is a
// "session_meta" record naming the thread and its working folder. File
// names are compared literally: a thread id never becomes a pattern.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrix::remote {

// The one "codex rollout not ready" failure.
const Error& errCodexRolloutNotReady();
// True when the error's text contains "codex rollout not ready".
bool isCodexRolloutNotReady(const Error& err);

struct codexRolloutMeta {
  std::string type;  // as read, untrimmed
  std::string id;
  std::string cwd;
};

// The first line of a rollout file; "codex rollout not ready" when it is
// empty, not a JSON object, not "session_meta" or without an id.
Result<codexRolloutMeta> readCodexRolloutMeta(const std::string& path);

// The rollout file of one thread: of the files whose name ends in the
// trimmed id and ".jsonl" and whose first line names that id, the one
// modified last (on a tie the first in path order).
Result<std::string> findCodexRolloutPath(std::string_view id);

struct RecentCodexSession {
  bool found = false;
  std::string id;
  std::string path;
};

// The newest thread whose recorded working folder is the given one (both
// trimmed and cleaned lexically; compared exactly) and whose id is not in
// `taken`.
Result<RecentCodexSession> findRecentCodexRolloutSession(std::string_view workingDir,
                                                        const std::set<std::string>& taken = {});

struct CodexSessionStart {
  std::string runtimeSessionID;
  bool resume = false;
  std::string rolloutPath;
  bool adopted = false;  // no id was asked for; the folder's newest thread was taken
};

// Decides the thread of a start (the id is trimmed first):
//  - an id without resume: that id, no resume, the disk not looked at;
//  - an id with resume: its rollout, else the id without resume;
//  - no id: the folder's newest thread that is not in `taken` (threads other
//    sessions of the caller hold; adopted, resumed), else nothing.
Result<CodexSessionStart> ResolveCodexSessionStart(std::string_view runtimeSessionID, std::string_view workingDir,
                                                   bool resume, const std::set<std::string>& taken = {});

}  // namespace veltrix::remote
