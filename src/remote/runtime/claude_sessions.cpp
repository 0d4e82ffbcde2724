#include "remote/runtime/claude_sessions.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "remote/runtime/home_paths.h"
#include "base/syserr.h"

namespace veltrix::remote {
namespace {

constexpr std::string_view kTranscriptSuffix = ".jsonl";

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool allHex(std::string_view s) { return std::all_of(s.begin(), s.end(), isHex); }

std::string projectsDir(const std::string& home) { return fs::Join({home, ".claude", "projects"}); }

}  // namespace

const Error& errTranscriptNotReady() {
  static const Error err("transcript not ready", ErrorKind::kNotFound);
  return err;
}

bool isTranscriptNotReady(const Error& err) {
  return strings::Contains(err.message(), errTranscriptNotReady().message());
}

bool isClaudeSessionUUID(std::string_view s) {
  constexpr std::string_view kURN = "urn:uuid:";
  if (s.size() > kURN.size() && strings::EqualFoldASCII(s.substr(0, kURN.size()), kURN)) {
    s.remove_prefix(kURN.size());
  }
  if (s.size() == 32) return allHex(s);
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool hyphenAt = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphenAt ? s[i] != '-' : !isHex(s[i])) return false;
  }
  return true;
}

std::string encodeClaudeProjectPath(std::string_view path) {
  const std::string clean = fs::Clean(strings::TrimSpace(path));
  if (clean.empty() || clean == ".") return "";
  std::string out;
  out.reserve(clean.size() + 1);
  for (char c : clean) {
    if (c == '/' || c == '\\') {
      out.push_back('-');
    } else if (c != ':') {
      out.push_back(c);
    }
  }
  if (out.empty() || out.front() != '-') out.insert(out.begin(), '-');
  return out;
}

Result<std::string> findClaudeTranscriptPath(std::string_view sessionID, std::string_view workingDir) {
  const std::string home = TRY(userHomeDir());
  // The id becomes a file name: only a UUID may, so that no separator,
  // ".." or pattern character ever reaches the file system.
  if (!isClaudeSessionUUID(sessionID)) return Fail(errTranscriptNotReady());
  const std::string fileName = std::string(sessionID) + std::string(kTranscriptSuffix);
  const std::string projects = projectsDir(home);

  if (const std::string encoded = encodeClaudeProjectPath(workingDir); !encoded.empty()) {
    const std::string candidate = fs::Join({projects, encoded, fileName});
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }

  // Any project folder: <home>/.claude/projects/*/<id>.jsonl, first in name
  // order. Folders that cannot be read are passed over.
  auto names = fs::ReadDir(projects);
  if (names) {
    for (const auto& entry : *names) {
      const std::string folder = fs::Join({projects, entry.name});
      struct stat st {};
      if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      const std::string candidate = fs::Join({folder, fileName});
      if (::lstat(candidate.c_str(), &st) == 0) return candidate;
    }
  }
  return Fail(errTranscriptNotReady());
}

Result<RecentClaudeSession> findRecentClaudeTranscriptSession(std::string_view workingDir) {
  const std::string home = TRY(userHomeDir());
  RecentClaudeSession best;
  const std::string encoded = encodeClaudeProjectPath(workingDir);
  if (encoded.empty()) return best;

  const std::string folder = fs::Join({projectsDir(home), encoded});
  auto names = fs::ReadDir(folder);
  if (!names) {
    if (names.error().kind() == ErrorKind::kNotFound) return best;  // no sessions yet
    return Fail(names.error());
  }

  struct timespec bestTime {};
  for (const auto& entry : *names) {
    if (entry.is_dir || !strings::HasSuffix(entry.name, kTranscriptSuffix)) continue;
    const std::string full = fs::Join({folder, entry.name});
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;
    const std::string_view id =
        std::string_view(entry.name).substr(0, entry.name.size() - kTranscriptSuffix.size());
    if (!isClaudeSessionUUID(id)) continue;
    const struct timespec t = st.st_mtim;
    const bool later = t.tv_sec > bestTime.tv_sec || (t.tv_sec == bestTime.tv_sec && t.tv_nsec > bestTime.tv_nsec);
    if (!best.found || later) {
      best.found = true;
      best.sessionID = std::string(id);
      best.path = full;
      bestTime = t;
    }
  }
  return best;
}

ClaudeSessionStart resolveClaudeSessionStart(std::string_view sessionID, std::string_view workingDir,
                                             bool resume) {
  ClaudeSessionStart out;
  const std::string id(strings::TrimSpace(sessionID));

  if (!id.empty() && !resume) {
    out.sessionID = id;
    return out;
  }

  if (!id.empty()) {
    auto path = findClaudeTranscriptPath(id, workingDir);
    if (path) {
      out.sessionID = id;
      out.resume = true;
      out.transcriptPath = std::move(*path);
      return out;
    }
    if (!isTranscriptNotReady(path.error())) {
      out.failure = path.error();
      return out;
    }
    auto recent = findRecentClaudeTranscriptSession(workingDir);
    if (!recent) {
      out.sessionID = id;
      out.failure = recent.error();
      return out;
    }
    if (!recent->found) {
      out.sessionID = id;
      return out;
    }
    out.sessionID = recent->sessionID;
    out.resume = true;
    out.transcriptPath = recent->path;
    out.remapped = recent->sessionID != id;
    return out;
  }

  auto recent = findRecentClaudeTranscriptSession(workingDir);
  if (!recent) {
    out.sessionID = uuid::NewV4();
    out.failure = recent.error();
    return out;
  }
  if (recent->found) {
    out.sessionID = recent->sessionID;
    out.resume = true;
    out.transcriptPath = recent->path;
    out.adopted = true;
    return out;
  }
  out.sessionID = uuid::NewV4();
  return out;
}

}  // namespace veltrix::remote
