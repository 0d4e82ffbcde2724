// The relay's file views and catalogues: "list-dir", "read-file",
// "list-commands" and "list-skills", each answered by exactly one message.
#include "remote/relay/resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/fs.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "foundation/applog/applog.h"
#include "foundation/clientmanager/codex_skills.h"
#include "foundation/systempaths/systempaths.h"
#include "remote/runtime/catalog.h"
#include "remote/runtime/dir_entries.h"
#include "remote/runtime/home_paths.h"
#include "remote/runtime/service.h"
#include "remote/runtime/slash_catalog.h"

namespace veltrix::remote {
namespace {

// Owns one open descriptor and closes it when the scope ends, so every way out of readPrefix after
// a successful open, errors included, gives the descriptor back.
class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Not copyable: two owners would close the same number twice, and the second close could hit a
  // descriptor opened in between.
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;

 private:
  int fd_;
};

// Reads up to `limit` bytes (fewer only at end of file).
Result<std::string> readPrefix(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(syserr::PathError("open", path, errno));
  fdCloser closer(fd);
  // The buffer has its full size from the start so that read can write straight into it; `got`
  // counts the bytes that are real, and the tail is cut off before returning.
  std::string data(limit, '\0');
  size_t got = 0;
  // One read may deliver less than asked, so the loop goes on until the limit or end of file. With
  // a limit of 10 and a first read of 6 bytes, the second read asks for 4 bytes at offset 6.
  while (got < limit) {
    ssize_t n = ::read(fd, data.data() + got, limit - got);
    if (n < 0) {
      // A signal that arrives before any byte is read is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      return Fail(syserr::PathError("read", path, errno));
    }
    if (n == 0) break;
    got += size_t(n);
  }
  data.resize(got);
  return data;
}

// Sort key for filterCodexSkills: lower ranks come first, and an unknown source sorts after the
// three known ones.
int skillSourceRank(std::string_view source) {
  if (source == "user") return 0;
  if (source == "shared") return 1;
  if (source == "system") return 2;
  return 3;
}

}  // namespace

// ---------------------------------------------------------------------------
// Files

bool looksLikeBinaryContent(std::string_view bytes) {
  if (bytes.empty()) return false;
  if (!strings::ValidUTF8(bytes)) return true;
  // A zero byte is valid UTF-8, so the check above lets it through and it needs a search of its
  // own.
  return bytes.find('\0') != std::string_view::npos;
}

std::string detectPreviewLanguage(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> kLanguages = {
      {".go", "go"},         {".ts", "typescript"}, {".tsx", "tsx"},    {".js", "javascript"},
      {".jsx", "jsx"},       {".py", "python"},     {".rs", "rust"},    {".java", "java"},
      {".kt", "kotlin"},     {".swift", "swift"},   {".c", "c"},        {".h", "cpp"},
      {".cc", "cpp"},        {".cpp", "cpp"},       {".cxx", "cpp"},    {".hpp", "cpp"},
      {".css", "css"},       {".html", "html"},     {".json", "json"},  {".md", "markdown"},
      {".sh", "bash"},       {".sql", "sql"},       {".toml", "toml"},  {".xml", "xml"},
      {".yaml", "yaml"},     {".yml", "yaml"},
  };
  // Only the last dot counts: "notes.tar.gz" gives ".gz", which is not in the table, so the result
  // is "".
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string_view ext = path.substr(dot);
  // A slash after the last dot means the dot belongs to a folder: "/src/lib.d/Makefile" would give
  // ".d/Makefile", which is no extension.
  if (ext.find('/') != std::string_view::npos) return "";
  auto it = kLanguages.find(lowerText(ext));
  return it == kLanguages.end() ? "" : it->second;
}

// Works in a fixed order: the path is resolved inside the home, the file must exist, private paths
// are refused, and only then are bytes read. Each failing step ends the preview with its own
// error.
Result<protocol::ReadFileResponsePayload> readFilePreview(std::string_view path) {
  std::string resolved = TRY(resolveFileWithinUserHome(path));
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return Fail(syserr::PathError("stat", resolved, errno));
  // Checks the resolved path rather than the one asked for, and must stay ahead of readPrefix so
  // that a refused file is not opened here.
  TRYV(refusePrivateCredentialPath(resolved));

  // Asking for one byte over the limit reveals whether the file goes on: 262145 bytes back means
  // truncated, while a file of exactly 262144 bytes is shown whole.
  std::string data = TRY(readPrefix(resolved, kFilePreviewLimit + 1));
  protocol::ReadFileResponsePayload preview;
  // The size is that of the whole file as stat reports it, also when the content below is cut.
  preview.SizeBytes = int64_t(st.st_size);
  if (data.size() > kFilePreviewLimit) {
    preview.IsTruncated = true;
    data.resize(kFilePreviewLimit);
  }
  preview.Path = resolved;
  preview.Language = detectPreviewLanguage(resolved);
  // A binary file leaves Content empty, while its path, size and language are still reported.
  if (looksLikeBinaryContent(data)) {
    preview.IsBinary = true;
  } else {
    preview.Content = std::move(data);
  }
  return preview;
}

Result<DirEntriesResult> listDirWithoutPrivatePaths(std::string_view path, std::string_view query, int limit,
                                                    bool recursive) {
  // Fetched once, then used for the folder itself, for each entry looked at and for each link
  // target.
  const std::vector<std::string> secrets = privateCredentialPaths();
  DirEntriesResult result;
  result.dir = TRY(resolveDirectoryWithinUserHome(path));
  // A private folder, or one inside such a folder, is not read at all.
  if (isPrivateCredentialPath(result.dir, secrets)) {
    return Fail(Errf(ErrorKind::kPermission, "access denied: path holds private credentials ({})", result.dir));
  }
  // Entries that are private, or links to a private path, are left out; the
  // limit counts what is shown, so every match is gathered first.
  const std::string_view q = strings::TrimSpace(query);
  std::vector<protocol::DirEntry> all;
  // A tree search needs something to search for; with a blank query a recursive request becomes a
  // plain listing of the one folder.
  if (recursive && !q.empty()) {
    all = TRY(searchDirEntriesRecursive(result.dir, q, 0));
  } else {
    all = TRY(listDirEntries(result.dir, q, 0));
  }
  // A limit of zero or less selects a default, which depends on whether the request was recursive.
  const size_t wanted = size_t(limit > 0 ? limit : (recursive ? kDefaultSearchLimit : kDefaultListLimit));
  // Filtering and counting go together: with a limit of 2 and the matches a, a private one, b and
  // c, the result is a and b, and c is not looked at.
  for (protocol::DirEntry& e : all) {
    if (result.entries.size() >= wanted) break;
    if (isPrivateCredentialPath(e.Path, secrets)) continue;
    if (auto target = evalSymlinks(e.Path); target && isPrivateCredentialPath(*target, secrets)) continue;
    result.entries.push_back(std::move(e));
  }
  return result;
}

// A failed listing is still answered: its text goes into Error and the request id is set either
// way, so the requester can match the reply. A failed send is only logged.
void Service::handleListDir(std::string_view sid, std::string_view path, std::string_view query, int limit,
                            bool recursive, std::string_view requestID) {
  protocol::ListDirResponsePayload answer;
  answer.RequestID = std::string(requestID);
  auto listed = listDirWithoutPrivatePaths(path, query, limit, recursive);
  if (!listed) {
    answer.Error = listed.error().message();
  } else {
    answer.Path = std::move(listed->dir);
    answer.Entries = std::move(listed->entries);
  }
  auto sent = writeJSON(protocol::kTypeListDirResponse, sid, protocol::RawJSON{answer.ToJSON()});
  if (!sent) applog::Errorf("[Remote] WS write list-dir-response error: {}", sent.error().message());
}

void Service::handleReadFile(std::string_view sid, std::string_view path, std::string_view requestID) {
  protocol::ReadFileResponsePayload answer;
  auto preview = readFilePreview(path);
  if (!preview) {
    answer.Error = preview.error().message();
  } else {
    answer = std::move(*preview);
  }
  // Set after the move above, which replaces the whole answer and would wipe an id set earlier.
  answer.RequestID = std::string(requestID);
  auto sent = writeJSON(protocol::kTypeReadFileResponse, sid, protocol::RawJSON{answer.ToJSON()});
  if (!sent) applog::Errorf("[Remote] WS write read-file-response error: {}", sent.error().message());
}

// ---------------------------------------------------------------------------
// Catalogues

std::string codexSkillSource(std::string_view skillPath) {
  std::string_view path = strings::TrimSpace(skillPath);
  // Tested first because a ".system" folder may lie below one of the skills folders matched next,
  // which would otherwise claim the path.
  if (strings::Contains(path, "/.system/")) return "system";
  const std::string shared = systempaths::AgentsSkillsDir();
  // The added slash keeps a sibling such as "skills-old" from matching "skills". An empty folder
  // name is ruled out first, since the prefix would then be "/" and match every absolute path.
  if (!shared.empty() && strings::HasPrefix(path, shared + "/")) return "shared";
  const std::string user = fs::Join({systempaths::CodexDir(), "skills"});
  if (strings::HasPrefix(path, user + "/")) return "user";
  return "shared";
}

std::vector<protocol::SkillEntry> filterCodexSkills(const std::vector<clientmanager::Skill>& skills,
                                                    std::string_view query) {
  // A blank query gives an empty needle, which keeps every skill that has a name.
  const std::string needle = lowerText(strings::TrimSpace(query));
  std::vector<protocol::SkillEntry> out;
  for (const clientmanager::Skill& skill : skills) {
    std::string name(strings::TrimSpace(skill.Name));
    std::string summary(strings::TrimSpace(skill.Description));
    if (name.empty()) continue;
    if (!needle.empty() && !strings::Contains(lowerText(name), needle) &&
        !strings::Contains(lowerText(summary), needle)) {
      continue;
    }
    protocol::SkillEntry e;
    e.Name = std::move(name);
    e.Summary = std::move(summary);
    e.Source = codexSkillSource(skill.FilePath);
    e.Path = skill.FilePath;
    out.push_back(std::move(e));
  }
  // Source outranks name, so a user skill "Zeta" comes before a shared skill "alpha". The sort is
  // stable: entries with the same rank and lower-cased name keep their incoming order.
  std::stable_sort(out.begin(), out.end(), [](const protocol::SkillEntry& a, const protocol::SkillEntry& b) {
    const int ra = skillSourceRank(a.Source);
    const int rb = skillSourceRank(b.Source);
    if (ra != rb) return ra < rb;
    return lowerText(a.Name) < lowerText(b.Name);
  });
  return out;
}

Result<std::vector<protocol::SlashCommandEntry>> Service::listSlashCommands(std::string_view query) {
  const std::string kind = getRuntime();
  const std::string dir = getCurrentDir();
  return listSlashCommandsForContext(kind, dir, query);
}

// For a runtime other than Codex the answer is an empty list, not an error, and the skills are not
// looked up at all.
Result<std::vector<protocol::SkillEntry>> Service::listCodexSkills(std::string_view query) {
  if (getRuntime() != kRuntimeCodex) return std::vector<protocol::SkillEntry>{};
  std::vector<clientmanager::Skill> skills = TRY(clientmanager::ListAllCodexSkills());
  return filterCodexSkills(skills, query);
}

// The trimmed query is both echoed in the answer and used for the lookup, so the reply shows the
// text that was really searched for.
void Service::handleListCommands(std::string_view sid, std::string_view query, std::string_view requestID) {
  protocol::ListCommandsResponsePayload answer;
  answer.Query = std::string(strings::TrimSpace(query));
  answer.RequestID = std::string(requestID);
  auto commands = listSlashCommands(answer.Query);
  if (!commands) {
    answer.Error = commands.error().message();
  } else {
    answer.Commands = std::move(*commands);
  }
  auto sent = writeJSON(protocol::kTypeListCommandsResponse, sid, protocol::RawJSON{answer.ToJSON()});
  if (!sent) applog::Errorf("[Remote] WS write list-commands-response error: {}", sent.error().message());
}

// Follows the same pattern as handleListCommands; outside the Codex runtime this sends an empty
// Skills list with no error.
void Service::handleListSkills(std::string_view sid, std::string_view query, std::string_view requestID) {
  protocol::ListSkillsResponsePayload answer;
  answer.Query = std::string(strings::TrimSpace(query));
  answer.RequestID = std::string(requestID);
  auto skills = listCodexSkills(answer.Query);
  if (!skills) {
    answer.Error = skills.error().message();
  } else {
    answer.Skills = std::move(*skills);
  }
  auto sent = writeJSON(protocol::kTypeListSkillsResponse, sid, protocol::RawJSON{answer.ToJSON()});
  if (!sent) applog::Errorf("[Remote] WS write list-skills-response error: {}", sent.error().message());
}

}  // namespace veltrix::remote
