/*
 * Finds the Codex thread a session start should open by walking the dated folders below "sessions"
 * and reading the first line of candidate files. ResolveCodexSessionStart picks the route: a given
 * id to be resumed goes to findCodexRolloutPath, a missing one to findRecentCodexRolloutSession.
 * Both take candidates from listRollouts in path order, check them with readCodexRolloutMeta and
 * keep the one modified last. "Not ready" is an ordinary answer that ResolveCodexSessionStart
 * turns into a start without resume, while other failures are passed up.
 */
#include "remote/codex/codex_rollouts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/fs.h"
#include "base/jsonfields.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "foundation/systempaths/systempaths.h"

namespace veltrix::remote {
namespace {

constexpr std::string_view kRolloutSuffix = ".jsonl";
constexpr int kRolloutDepth = 3;  // sessions/<year>/<month>/<day>/<file>

struct rolloutFile {
  std::string path;
  struct timespec mtime {};
};

Result<std::string> sessionsDir() {
  const std::string dir = systempaths::CodexDir();
  if (dir.empty()) return Fail(Error("codex folder unknown: no home folder"));
  return fs::Join({dir, "sessions"});
}

// Every regular file (links followed) three folder levels below `root`
// whose name ends with `suffix`, in ascending path order. A missing tree
// holds nothing; a folder of the tree that cannot be read is passed over.
Result<std::vector<rolloutFile>> listRollouts(const std::string& root, std::string_view suffix) {
  std::vector<rolloutFile> out;
  // The root is probed on its own first, because the loops below pass over unreadable folders and
  // could not tell a missing tree from one that fails for another reason.
  if (auto top = fs::ReadDir(root); !top) {
    if (top.error().kind() == ErrorKind::kNotFound) return out;  // nothing run yet
    return Fail(top.error());
  }
  std::vector<std::string> level{root};
  // One pass replaces the folders of a level with their subfolders: root, then root/2025,
  // root/2025/03 and, after three passes, root/2025/03/09. Files at a shallower or deeper level
  // are therefore not considered.
  for (int depth = 0; depth < kRolloutDepth; ++depth) {
    std::vector<std::string> next;
    for (const auto& dir : level) {
      auto names = fs::ReadDir(dir);
      if (!names) continue;
      for (const auto& e : *names) {
        const std::string p = fs::Join({dir, e.name});
        if (fs::IsDir(p)) next.push_back(p);
      }
    }
    level = std::move(next);
  }
  for (const auto& dir : level) {
    auto names = fs::ReadDir(dir);
    if (!names) continue;
    for (const auto& e : *names) {
      if (!strings::HasSuffix(e.name, suffix)) continue;
      rolloutFile f{fs::Join({dir, e.name}), {}};
      struct stat st {};
      // A file can vanish between the listing and this call and is then dropped, as is a folder
      // whose name carries the suffix.
      if (::stat(f.path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      f.mtime = st.st_mtim;
      out.push_back(std::move(f));
    }
  }
  // Folders were read in name order level by level; that is path order
  // except where one name is a prefix of another, so sort to be sure.
  std::sort(out.begin(), out.end(), [](const rolloutFile& a, const rolloutFile& b) { return a.path < b.path; });
  return out;
}

// Strictly later: equal times give false, so a search that replaces its best on true keeps the
// earlier path. 10 s and 500 ns beats 10 s and 200 ns.
bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// Both sides of the folder comparison go through here, so different spellings of one path can
// meet. A result of "." becomes empty, which findRecentCodexRolloutSession takes as no folder
// given.
std::string cleanFolder(std::string_view dir) {
  std::string clean = fs::Clean(strings::TrimSpace(dir));
  if (clean == ".") clean.clear();
  return clean;
}

}  // namespace

const Error& errCodexRolloutNotReady() {
  static const Error err("codex rollout not ready", ErrorKind::kNotFound);
  return err;
}

bool isCodexRolloutNotReady(const Error& err) {
  return strings::Contains(err.message(), errCodexRolloutNotReady().message());
}

Result<codexRolloutMeta> readCodexRolloutMeta(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(syserr::PathError("open", path, errno));
  std::string line;
  char buf[8192];
  bool done = false;
  // Reads blocks up to the first line feed and leaves the rest of the file alone. Without a line
  // feed the text up to the end counts as the line; a half-written record then fails to parse
  // below and is reported as not ready.
  while (!done) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      return Fail(syserr::PathError("read", path, saved));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    if (const size_t nl = chunk.find('\n'); nl != std::string_view::npos) {
      chunk = chunk.substr(0, nl);
      done = true;
    }
    line.append(chunk);
  }
  ::close(fd);

  const std::string_view text = strings::TrimSpace(line);
  if (text.empty()) return Fail(errCodexRolloutNotReady());
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(errCodexRolloutNotReady());
  codexRolloutMeta meta;
  const auto str = jsonfields::OptionalString;
  if (!str(j, "type", &meta.type)) return Fail(errCodexRolloutNotReady());
  if (auto p = j.find("payload"); p != j.end() && !p->is_null()) {
    if (!p->is_object() || !str(*p, "id", &meta.id) || !str(*p, "cwd", &meta.cwd)) {
      return Fail(errCodexRolloutNotReady());
    }
  }
  if (strings::TrimSpace(meta.type) != "session_meta" || strings::TrimSpace(meta.id).empty()) {
    return Fail(errCodexRolloutNotReady());
  }
  return meta;
}

Result<std::string> findCodexRolloutPath(std::string_view rawID) {
  const std::string root = TRY(sessionsDir());
  const std::string id(strings::TrimSpace(rawID));
  // A blank id or one holding a separator can name no rollout file.
  if (id.empty() || id.find('/') != std::string::npos || id.find('\0') != std::string::npos) {
    return Fail(errCodexRolloutNotReady());
  }
  const std::string suffix = id + std::string(kRolloutSuffix);
  auto files = TRY(listRollouts(root, suffix));
  const rolloutFile* best = nullptr;
  for (const auto& f : files) {
    auto meta = readCodexRolloutMeta(f.path);
    // The suffix alone is too weak: id "7f" also fits a file ending in "a7f.jsonl", so the id
    // recorded in the first line decides.
    if (!meta || strings::TrimSpace(meta->id) != id) continue;
    if (best == nullptr || later(f.mtime, best->mtime)) best = &f;
  }
  if (best == nullptr) return Fail(errCodexRolloutNotReady());
  return best->path;
}

Result<RecentCodexSession> findRecentCodexRolloutSession(std::string_view workingDir,
                                                        const std::set<std::string>& taken) {
  const std::string root = TRY(sessionsDir());
  RecentCodexSession out;
  const std::string folder = cleanFolder(workingDir);
  if (folder.empty()) return out;
  auto files = TRY(listRollouts(root, kRolloutSuffix));
  const rolloutFile* best = nullptr;
  std::string bestID;
  for (const auto& f : files) {
    auto meta = readCodexRolloutMeta(f.path);
    // An unreadable or unfinished rollout is skipped. The wanted folder is not empty here, so a
    // record without a cwd cannot match.
    if (!meta || cleanFolder(meta->cwd) != folder) continue;
    if (taken.count(std::string(strings::TrimSpace(meta->id))) > 0) continue;
    if (best == nullptr || later(f.mtime, best->mtime)) {
      best = &f;
      bestID = std::string(strings::TrimSpace(meta->id));
    }
  }
  if (best == nullptr) return out;
  out.found = true;
  out.id = std::move(bestID);
  out.path = best->path;
  return out;
}

Result<CodexSessionStart> ResolveCodexSessionStart(std::string_view runtimeSessionID, std::string_view workingDir,
                                                   bool resume, const std::set<std::string>& taken) {
  CodexSessionStart out;
  const std::string id(strings::TrimSpace(runtimeSessionID));
  if (!id.empty()) {
    out.runtimeSessionID = id;
    if (!resume) return out;
    auto path = findCodexRolloutPath(id);
    if (path) {
      out.resume = true;
      out.rolloutPath = std::move(*path);
      return out;
    }
    // Without a usable rollout the asked id is kept and resume stays false. A failure to read the
    // sessions tree stops the start instead of passing for a missing thread.
    if (isCodexRolloutNotReady(path.error())) return out;
    return Fail(path.error());
  }
  auto recent = TRY(findRecentCodexRolloutSession(workingDir, taken));
  if (recent.found) {
    out.runtimeSessionID = std::move(recent.id);
    out.resume = true;
    out.rolloutPath = std::move(recent.path);
    out.adopted = true;
  }
  return out;
}

}  // namespace veltrix::remote
