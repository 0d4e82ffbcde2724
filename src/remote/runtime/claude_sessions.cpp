/*
 * Finds, checks and sets aside Claude Code transcript files, and turns a requested session id into
 * a decision on how to start. The start decision first looks for the transcript of the asked-for
 * id, then falls back to a scan of the working folder's project folder, newest file first. Both
 * lookups rely on the same two rules: the UUID check on an id and the encoding of a working folder
 * into a folder name. No state is kept between calls, so each answer reflects the disk at that
 * moment and a file may change or vanish afterwards.
 */
#include "remote/runtime/claude_sessions.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "remote/runtime/home_paths.h"
#include "base/syserr.h"

namespace veltrix::remote {
namespace {

// Both building a file name from an id and cutting the id out of a file name use this suffix, so
// the two stay inverse.
constexpr std::string_view kTranscriptSuffix = ".jsonl";

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool allHex(std::string_view s) { return std::all_of(s.begin(), s.end(), isHex); }

std::string projectsDir(const std::string& home) { return fs::Join({home, ".claude", "projects"}); }

// A line of the transcript that is an entry of the conversation itself.
bool isConversationLine(const std::string& line) {
  // Most lines are bookkeeping and attachments: only a line that names one
  // of the two types anywhere is decoded.
  if (line.find("\"user\"") == std::string::npos && line.find("\"assistant\"") == std::string::npos) return false;
  // With exceptions turned off, bad JSON yields a discarded value that is not an object, so a
  // half-written last line is passed over instead of throwing.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return false;
  auto type = j.find("type");
  if (type == j.end() || !type->is_string()) return false;
  // get_ref throws on a type mismatch, so the is_string test above has to come first.
  const std::string& t = type->get_ref<const std::string&>();
  if (t != "user" && t != "assistant") return false;
  // What Claude Code counts when it resumes: a message with content, on
  // the main line of the conversation.
  auto sidechain = j.find("isSidechain");
  // Only a boolean true excludes the line; a missing field or one of another type counts as the
  // main line.
  if (sidechain != j.end() && sidechain->is_boolean() && sidechain->get<bool>()) return false;
  auto message = j.find("message");
  // The key alone decides: empty or null content still counts as content.
  return message != j.end() && message->is_object() && message->contains("content");
}

// The stamp has a fixed 16 characters, such as "20250102T030405Z", so it fits the buffer and names
// sort by time.
std::string utcStamp() {
  const std::time_t now = std::time(nullptr);
  struct tm tm {};
  ::gmtime_r(&now, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace

bool claudeTranscriptHoldsConversation(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // Reading stops at the first match, so a long transcript costs only the lines before its first
    // turn.
    if (isConversationLine(line)) return true;
  }
  return false;
}

// Moves by link and unlink because rename would silently replace an existing target. Both names
// lie in the same folder, so the link stays within one file system and no content is copied.
Result<std::string> setAsideClaudeTranscript(const std::string& path) {
  const std::string base = path + ".no-conversation-" + utcStamp();
  // The first try has no counter and the others use "-1" to "-99". Two files set aside under one
  // name in the same second thus get different names.
  for (int i = 0; i < 100; ++i) {
    const std::string target = i == 0 ? base : base + "-" + std::to_string(i);
    // Never over another file: the name is taken by a link first.
    if (::link(path.c_str(), target.c_str()) != 0) {
      // Only a taken name is worth another try; any other error would come back for the next name
      // too.
      if (errno == EEXIST) continue;
      return Fail(fmt::format("set aside {}: {}", path, syserr::Text(errno)));
    }
    if (::unlink(path.c_str()) != 0) {
      // The clean-up unlink may overwrite errno, so the cause is saved first. Removing the new
      // link leaves the transcript under its old name alone, as before the call.
      const int err = errno;
      (void)::unlink(target.c_str());
      return Fail(fmt::format("set aside {}: {}", path, syserr::Text(err)));
    }
    return target;
  }
  return Fail(fmt::format("set aside {}: no free name", path));
}

// Looks in one folder only, unlike findClaudeTranscriptPath, and reports no cause: an unknown home
// folder also gives "".
std::string claudeTranscriptInProjectFolder(std::string_view sessionID, std::string_view workingDir) {
  if (!isClaudeSessionUUID(sessionID)) return "";
  auto home = userHomeDir();
  if (!home) return "";
  const std::string project = encodeClaudeProjectPath(workingDir);
  if (project.empty()) return "";
  std::string path = fs::Join({projectsDir(*home), project, std::string(sessionID) + std::string(kTranscriptSuffix)});
  return fs::IsRegular(path) ? path : "";
}

const Error& errTranscriptNotReady() {
  // Built on first use and shared from then on, so the returned reference stays valid for callers.
  static const Error err("transcript not ready", ErrorKind::kNotFound);
  return err;
}

bool isTranscriptNotReady(const Error& err) {
  return strings::Contains(err.message(), errTranscriptNotReady().message());
}

bool isClaudeSessionUUID(std::string_view s) {
  constexpr std::string_view kURN = "urn:uuid:";
  // The size test is strict, so a bare "urn:uuid:" keeps its prefix and fails the length checks
  // below. With the prefix gone, a 45-character text leaves 36 to check.
  if (s.size() > kURN.size() && strings::EqualFoldASCII(s.substr(0, kURN.size()), kURN)) {
    s.remove_prefix(kURN.size());
  }
  if (s.size() == 32) return allHex(s);
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // These positions split the text into groups of 8, 4, 4, 4 and 12 digits. The version and
    // variant digits are not looked at.
    const bool hyphenAt = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphenAt ? s[i] != '-' : !isHex(s[i])) return false;
  }
  return true;
}

// Separators become hyphens and colons are dropped, so "C:\work" becomes "C-work" and then
// "-C-work". Different folders can share one name: "/a/b" and "/a-b" both give "-a-b".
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
  // An absolute path already starts with a hyphen from its first "/"; other paths get one here,
  // which is the extra byte reserved above.
  if (out.empty() || out.front() != '-') out.insert(out.begin(), '-');
  return out;
}

Result<std::string> findClaudeTranscriptPath(std::string_view sessionID, std::string_view workingDir) {
  // The home folder is resolved before the id is checked, so its failure is reported even for an
  // id that is no UUID.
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
  // A projects folder that cannot be read ends as "not ready", not as an error of its own.
  if (names) {
    for (const auto& entry : *names) {
      const std::string folder = fs::Join({projects, entry.name});
      struct stat st {};
      // stat follows links, so a project folder reached through a symbolic link is searched too.
      if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      const std::string candidate = fs::Join({folder, fileName});
      if (::lstat(candidate.c_str(), &st) == 0) return candidate;
    }
  }
  return Fail(errTranscriptNotReady());
}

Result<RecentClaudeSession> findRecentClaudeTranscriptSession(std::string_view workingDir,
                                                              const claudeTakenSessions& taken) {
  const std::string home = TRY(userHomeDir());
  RecentClaudeSession best;
  const std::string encoded = encodeClaudeProjectPath(workingDir);
  if (encoded.empty()) return best;

  const std::string folder = fs::Join({projectsDir(home), encoded});
  auto names = fs::ReadDir(folder);
  if (!names) {
    // A project folder that does not exist yet is a normal empty result; other read failures go to
    // the caller, so they are not mistaken for "no sessions".
    if (names.error().kind() == ErrorKind::kNotFound) return best;  // no sessions yet
    return Fail(names.error());
  }

  struct candidate {
    std::string id;
    std::string path;
    struct timespec time {};
  };
  std::vector<candidate> candidates;
  for (const auto& entry : *names) {
    if (entry.is_dir || !strings::HasSuffix(entry.name, kTranscriptSuffix)) continue;
    const std::string full = fs::Join({folder, entry.name});
    struct stat st {};
    // A file removed since the folder was read is skipped.
    if (::lstat(full.c_str(), &st) != 0) continue;
    // This view points into entry.name and is valid only for this pass, so the candidate below
    // stores a copy.
    const std::string_view id =
        std::string_view(entry.name).substr(0, entry.name.size() - kTranscriptSuffix.size());
    // Taken ids are compared as exact text, so one that differs in letter case from the file name
    // does not exclude the file.
    if (!isClaudeSessionUUID(id) || taken.count(std::string(id)) > 0) continue;
    candidates.push_back({std::string(id), full, st.st_mtim});
  }
  // Newest first; on equal times the name that sorts first (names come in
  // order, and the sort keeps it).
  std::stable_sort(candidates.begin(), candidates.end(), [](const candidate& a, const candidate& b) {
    // Nanoseconds decide only within the same second: 100 s + 5 ns comes before 100 s + 2 ns, and
    // both after 101 s.
    return a.time.tv_sec != b.time.tv_sec ? a.time.tv_sec > b.time.tv_sec : a.time.tv_nsec > b.time.tv_nsec;
  });
  // Only the newest files are read, up to the first that holds a conversation.
  for (const candidate& c : candidates) {
    if (!claudeTranscriptHoldsConversation(c.path)) continue;
    best.found = true;
    best.sessionID = c.id;
    best.path = c.path;
    break;
  }
  return best;
}

// Each branch returns a complete decision. When failure is set, resume stays false and no
// transcript path is given, so a caller can test failure first.
ClaudeSessionStart resolveClaudeSessionStart(std::string_view sessionID, std::string_view workingDir,
                                             bool resume, const claudeTakenSessions& taken) {
  ClaudeSessionStart out;
  const std::string id(strings::TrimSpace(sessionID));

  if (!id.empty() && !resume) {
    // The id is passed on as it is, with no UUID check and no look at the disk.
    out.sessionID = id;
    return out;
  }

  if (!id.empty()) {
    auto path = findClaudeTranscriptPath(id, workingDir);
    if (path) {
      out.sessionID = id;
      // A transcript cut off before its first turn was recorded cannot be
      // resumed: the session starts its conversation afresh under its id.
      out.resume = claudeTranscriptHoldsConversation(*path);
      out.transcriptPath = std::move(*path);
      return out;
    }
    // Only a missing transcript leads to the fallback. Any other failure, such as an unknown home
    // folder, ends here with sessionID left empty.
    if (!isTranscriptNotReady(path.error())) {
      out.failure = path.error();
      return out;
    }
    // An id that is no UUID also arrives here, since the lookup reports it as "not ready".
    auto recent = findRecentClaudeTranscriptSession(workingDir, taken);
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
    // The ids can be equal if the transcript appeared between the two lookups; that is a plain
    // resume, not a remap.
    out.remapped = recent->sessionID != id;
    return out;
  }

  auto recent = findRecentClaudeTranscriptSession(workingDir, taken);
  if (!recent) {
    // A fresh id is set even on failure, so the result still names a session that could be
    // started.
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
