/*
 * Lists, reads and deletes skills, each an entry directly under one root folder and described by
 * the header of its SKILL.md. The public functions supply the skills folder as root and leave the
 * work to helpers that take any root. Names from a caller are checked to be a single path
 * component before they are joined to the root. Symbolic links count as skills and are marked as
 * such, and deleting one leaves its target alone.
 */
#include "foundation/clientmanager/skills.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "foundation/systempaths/systempaths.h"

namespace veltrix::clientmanager {
namespace {

constexpr size_t kMaxSkillLine = 64 * 1024;

// Follows links, so a link whose target is gone counts as missing. isLink looks at the entry
// itself instead.
bool resolves(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

Error NotFoundError() { return Error("file does not exist", ErrorKind::kNotFound); }

// Refusing separators and the dot names keeps root joined with name directly inside root, which
// deleteSkillIn depends on before it removes anything.
bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Reads "key: value" lines between the first two "---" lines. Text before the first is skipped,
// and without a second one the header runs to the end of the file. This is not a YAML parser:
// quotes stay in the value, and a repeated key keeps its last value.
Result<std::map<std::string, std::string>> parseSkillMd(const std::string& path) {
  std::string text = TRY(fs::ReadFile(path));
  std::map<std::string, std::string> head;
  bool open = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string_view line(text.data() + pos, end - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Applies to each line up to the closing marker, including those before the header; longer
    // lines in the body below are not reached.
    if (line.size() > kMaxSkillLine) return Fail("bufio.Scanner: token too long");
    if (strings::TrimSpace(line) == "---") {
      if (open) break;
      open = true;
      continue;
    }
    if (!open) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    // Only the first colon splits, so "description: Use when: testing" keeps "Use when: testing"
    // as its value.
    head[std::string(strings::TrimSpace(line.substr(0, colon)))] = std::string(strings::TrimSpace(line.substr(colon + 1)));
  }
  return head;
}

// Never fails: with a missing or unreadable SKILL.md the skill still appears under its folder
// name. An empty "name" in the header also keeps the folder name.
Skill parseSkillDir(const std::string& folder, const std::string& entry) {
  Skill s;
  s.Name = entry;
  s.Directory = entry;
  s.FilePath = folder;
  const std::string md = fs::Join({folder, "SKILL.md"});
  if (!resolves(md)) return s;
  auto head = parseSkillMd(md);
  if (!head) return s;
  if (auto it = head->find("name"); it != head->end() && !it->second.empty()) s.Name = it->second;
  if (auto it = head->find("description"); it != head->end()) s.Description = it->second;
  if (auto it = head->find("license"); it != head->end()) s.License = it->second;
  return s;
}

Result<std::vector<Skill>> listSkillsFromDir(const std::string& folder) {
  std::vector<fs::Entry> entries = TRY(fs::ReadDir(folder));
  std::vector<Skill> skills;
  for (const auto& e : entries) {
    const std::string path = fs::Join({folder, e.name});
    const bool link = isLink(path);
    // Plain files are skipped, but a link is kept whatever it points to.
    if (!e.is_dir && !link) continue;
    Skill s = parseSkillDir(path, e.name);
    s.IsSymlink = link;
    skills.push_back(std::move(s));
  }
  return skills;
}

Result<Skill> getSkillIn(const std::string& root, const std::string& name) {
  if (!isPlainName(name)) return Fail(NotFoundError());
  const std::string path = fs::Join({root, name});
  if (!resolves(path)) return Fail(NotFoundError());
  Skill s = parseSkillDir(path, name);
  s.IsSymlink = isLink(path);
  return s;
}

Result<void> deleteSkillIn(const std::string& root, const std::string& name) {
  if (!isPlainName(name)) return Fail(NotFoundError());
  const std::string path = fs::Join({root, name});
  if (!resolves(path)) return Fail(NotFoundError());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(syserr::PathError("lstat", path, errno));
  // lstat describes the entry itself, so a linked skill loses only its link. Only a real folder
  // goes on to the recursive removal below.
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return Fail(syserr::PathError("remove", path, errno));
    return {};
  }
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // does not follow links inside
  if (ec) return Fail(Errf(syserr::Kind(ec.value()), "unlinkat {}: {}", path, syserr::Text(ec.value())));
  return {};
}

Result<std::vector<Skill>> ListSkills() {
  const std::string root = systempaths::SkillsDir();
  // A skills folder that does not exist yet gives an empty list instead of a read error.
  if (!resolves(root)) return std::vector<Skill>{};
  return listSkillsFromDir(root);
}

Result<Skill> GetSkill(const std::string& name) { return getSkillIn(systempaths::SkillsDir(), name); }

Result<void> DeleteSkill(const std::string& name) { return deleteSkillIn(systempaths::SkillsDir(), name); }

}  // namespace veltrix::clientmanager
