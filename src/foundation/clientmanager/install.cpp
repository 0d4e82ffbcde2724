/*
 * Installs skills, agents and commands found in repositories into the local folders. A skill is
 * cut out of its repository's whole archive, cached or freshly downloaded, by unpacking just the
 * entries under its folder. Agents and commands are single Markdown files, fetched by URL, split
 * into front matter and body and then saved. The functions that take content or archive data do
 * the part that needs no network, and the repository versions end in them after fetching.
 */
#include "foundation/clientmanager/install.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "base/archive/archive.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/strings.h"
#include "foundation/clientmanager/agents.h"
#include "foundation/clientmanager/skills.h"
#include "foundation/systempaths/systempaths.h"

namespace veltrix::clientmanager {

namespace {

// Flushed on each call so that progress shows at once even when standard output is a pipe, which
// is normally buffered in blocks.
void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// Repository "tools", branch "main" and path "skills/pdf" give "tools-main/skills/pdf/". The
// closing slash matters: without it "skills/pdf-extra/" would match too. With no SkillPath, the
// folder is looked for at the top level.
std::string skillPrefix(const DiscoverableSkill& skill) {
  const std::string& path = skill.SkillPath.empty() ? skill.Directory : skill.SkillPath;
  return skill.RepoName + "-" + skill.RepoBranch + "/" + path + "/";
}

Result<http::Response> get(const std::string& url, std::chrono::seconds limit) {
  http::Request req;
  req.url = url;
  req.timeout = limit;
  // 1 << 30 bytes, that is 1 GiB, as the upper limit for a body.
  req.max_body_bytes = int64_t{1} << 30;
  return http::Do(req);
}

}  // namespace

// The pattern's star becomes the random part: "tovik-skill-*.zip" turns into
// "/tmp/tovik-skill-XXXXXX.zip" when TMPDIR is empty. The caller owns the file and has to delete
// it; after a failed write or close it is already gone.
Result<std::string> writeTempArchive(const std::string& pattern, std::string_view data) {
  std::string dir = env::Get("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  auto star = strings::Cut(pattern, "*");
  std::string tmpl = fs::Join({dir, std::string(star.before) + "XXXXXX" + std::string(star.after)});
  // mkstemps writes the chosen name into its argument, so it needs a writable buffer ending in a
  // zero byte. The real path is read back from there.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // The suffix length tells mkstemps where the X characters end; for ".zip" it is 4.
  int fd = ::mkstemps(buf.data(), static_cast<int>(star.after.size()));
  if (fd < 0) return Fail(Errf("create temp file {}: {}", tmpl, std::strerror(errno)));
  const std::string path(buf.data());
  auto written = fs::WriteAll(fd, data);
  if (!written) {
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(Error::Wrap("write " + path, written.error()));
  }
  // Checked because a write error may surface only on close. errno is saved first, since unlink
  // may overwrite it.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return Fail(Errf("close {}: {}", path, std::strerror(err)));
  }
  return path;
}

// Replaces the skill's folder under root with the archive's version. The name check and the
// opening of the archive come before the old folder is deleted, so failing either leaves the
// installed copy in place. A later failure removes the target, so no half-unpacked skill stays
// behind.
Result<void> extractSkillFromZipToDir(const std::string& archive_path, const std::string& root,
                                      const DiscoverableSkill& skill) {
  if (!isPlainName(skill.Directory)) {
    return Fail(Errf(ErrorKind::kInvalidInput, "invalid skill directory: {}", strings::GoQuote(skill.Directory)));
  }
  // Opened once to report it and list its first entries.
  std::unique_ptr<archive::Reader> reader = TRY(archive::Reader::Open(archive_path));
  const std::string prefix = skillPrefix(skill);
  const std::string target = fs::Join({root, skill.Directory});
  say("[Install] 安装技能: " + skill.Name + "\n");
  say("[Install] SkillPath: " + skill.SkillPath + "\n");
  say("[Install] 查找前缀: " + prefix + "\n");
  say("[Install] 目标目录: " + target + "\n");
  say("[Install] ZIP 文件列表 (前10个):\n");
  // For the log only: an early end or a read error just stops the listing. Extraction opens the
  // archive again and starts from its first entry.
  for (int i = 0; i < 10; ++i) {
    auto e = reader->Next();
    if (!e || !*e) break;
    say("  - " + (*e)->name + "\n");
  }
  reader.reset();

  // Only ENOENT counts as absent. After another error, removal is still tried, so that its failure
  // is reported. Deleting the old folder keeps files dropped by the new version from lingering.
  if (::access(target.c_str(), F_OK) == 0 || errno != ENOENT) {
    TRYV(removeAll(target));
  }
  TRYV(fs::MkdirAll(target, fs::kDirMode));
  int matched = 0;
  archive::ExtractOptions opts;
  // The modes stored in the archive are not used; 0666 has no execute bit, so scripts are not
  // unpacked as executable.
  opts.keep_entry_mode = false;
  opts.file_mode = 0666;
  opts.dir_mode = 0755;
  opts.skip_failed_files = true;
  // Gives the path below the target, or nothing to skip an entry. With the prefix
  // "tools-main/skills/pdf/", the entry "tools-main/skills/pdf/ref/a.md" goes to "ref/a.md". The
  // folder's own entry equals the prefix and is skipped, though it is counted.
  opts.place = [&](const archive::Entry& e) -> std::optional<std::string> {
    if (!strings::HasPrefix(e.name, prefix)) return std::nullopt;
    ++matched;
    std::string rest = e.name.substr(prefix.size());
    if (rest.empty()) return std::nullopt;
    return rest;
  };
  auto st = archive::Extract(archive_path, target, opts);
  if (!st) {
    (void)removeAll(target);
    return Fail(st.error());
  }
  say("[Install] 匹配文件数: " + std::to_string(matched) + "\n");
  // Extraction can succeed without a single match, for example when the folder is not in this
  // archive, so the presence of SKILL.md decides whether the install worked.
  if (!fs::Exists(fs::Join({target, "SKILL.md"}))) {
    (void)removeAll(target);
    return Fail(Errf("安装失败: SKILL.md 不存在 (前缀: {})", prefix));
  }
  say("[Install] 安装成功: " + skill.Name + "\n");
  return {};
}

Result<void> extractSkillFromZip(const std::string& archive_path, const DiscoverableSkill& skill) {
  return extractSkillFromZipToDir(archive_path, systempaths::SkillsDir(), skill);
}

// The result is held until the temporary file is deleted, so it goes away on failure too.
Result<void> InstallSkillFromArchiveData(std::string_view data, const DiscoverableSkill& skill) {
  const std::string path = TRY(writeTempArchive("tovik-skill-*.zip", data));
  auto done = extractSkillFromZip(path, skill);
  ::unlink(path.c_str());
  return done;
}

Result<void> InstallSkillFromRepo(const DiscoverableSkill& skill) {
  say("[Install] 开始安装技能: " + skill.Name + "\n");
  say("[Install] RepoOwner=" + skill.RepoOwner + ", RepoName=" + skill.RepoName + ", RepoBranch=" + skill.RepoBranch +
      "\n");
  say("[Install] SkillPath=" + skill.SkillPath + ", Directory=" + skill.Directory + "\n");
  TRYV(systempaths::RequireHome());
  TRYV(fs::MkdirAll(systempaths::SkillsDir(), fs::kDirMode));
  if (skill.RepoOwner.empty() || skill.RepoName.empty() || skill.RepoBranch.empty()) {
    return Fail(Errf(ErrorKind::kInvalidInput, "技能信息不完整: owner={}, name={}, branch={}", skill.RepoOwner,
                     skill.RepoName, skill.RepoBranch));
  }
  // extractSkillFromZipToDir makes the same check; doing it here avoids a download for a name that
  // would be refused.
  if (!isPlainName(skill.Directory)) {
    return Fail(Errf(ErrorKind::kInvalidInput, "invalid skill directory: {}", strings::GoQuote(skill.Directory)));
  }
  const std::string cache = TRY(getZipCachePathForSkill(skill.RepoOwner, skill.RepoName, skill.RepoBranch));
  say("[Install] 缓存路径: " + cache + "\n");
  // When extraction from the cached ZIP fails for whatever reason, the ZIP is deleted and fetched
  // once more. This also covers a cached archive that does not yet contain the skill. A failure
  // with the new archive is final.
  if (fs::Exists(cache)) {
    say("[Install] 使用缓存 ZIP: " + cache + "\n");
    auto done = extractSkillFromZip(cache, skill);
    if (done) return {};
    say("[Install] 缓存提取失败，重新下载: " + done.error().message() + "\n");
    ::unlink(cache.c_str());
  }
  say("[Install] 下载 ZIP: " + skill.RepoOwner + "/" + skill.RepoName + "\n");
  auto got = downloadToCacheFile(repoArchiveURL(skill.RepoOwner, skill.RepoName, skill.RepoBranch), cache);
  if (!got) return Fail(Error::Wrap("下载失败", got.error()));
  // The downloaded file stays in the cache for the next install; extraction runs on a temporary
  // copy of it.
  const std::string bytes = TRY(fs::ReadFile(cache));
  return InstallSkillFromArchiveData(bytes, skill);
}

// Returns the archive's bytes, from the cache if possible. The cache path and URL are built from
// the normalized repository, not from the argument.
Result<std::string> FetchRepoArchive(const ExtensionRepo& repo) {
  ExtensionRepo r = TRY(NormalizeExtensionRepo(repo));
  const std::string cache = TRY(getZipCachePath(r.Owner, r.Name, r.Branch));
  // An empty cache file counts as a miss and is fetched again.
  if (auto bytes = fs::ReadFile(cache); bytes && !bytes->empty()) return *bytes;
  auto resp = get(repoArchiveURL(r.Owner, r.Name, r.Branch), std::chrono::seconds(60));
  if (!resp) return Fail(Error::Wrap("download archive failed", resp.error()));
  // Tested before the cache is written, so an error page is never stored as an archive.
  if (resp->status != 200) return Fail(Errf("download archive failed: HTTP {}", resp->status));
  if (fs::MkdirAll(fs::Dir(cache), fs::kDirMode)) {
    (void)fs::WriteFileAtomic(cache, resp->body, fs::kRegularFile);  // a cache: unsaved, fetched again
  }
  return std::move(resp->body);
}

// Name comes from the discovered record, while description and model are read from the content. A
// missing or empty model becomes "sonnet", and the front matter is stripped from the saved body.
Result<void> InstallAgentFromContent(std::string_view content, const DiscoverableAgent& agent) {
  const std::string text(content);
  std::map<std::string, std::string> fm = parseMdFrontmatter(text);
  Agent a;
  a.Name = agent.Name;
  a.Description = fm["description"];
  a.Model = fm["model"].empty() ? "sonnet" : fm["model"];
  a.Content = extractMdBody(text);
  return SaveAgent(a);
}

Result<void> InstallAgentFromRepo(const DiscoverableAgent& agent) {
  say("[InstallAgent] 开始安装: " + agent.Name + "\n");
  say("[InstallAgent] RepoOwner=" + agent.RepoOwner + ", RepoName=" + agent.RepoName +
      ", RepoBranch=" + agent.RepoBranch + ", FilePath=" + agent.FilePath + "\n");
  // All four parts go into the file's URL, so an empty one is refused before the request.
  if (agent.RepoOwner.empty() || agent.RepoName.empty() || agent.RepoBranch.empty() || agent.FilePath.empty()) {
    return Fail(Errf(ErrorKind::kInvalidInput, "Agent 信息不完整: owner={}, name={}, branch={}, path={}",
                     agent.RepoOwner, agent.RepoName, agent.RepoBranch, agent.FilePath));
  }
  const std::string url = rawFileURL(agent.RepoOwner, agent.RepoName, agent.RepoBranch, agent.FilePath);
  say("[InstallAgent] 下载 URL: " + url + "\n");
  auto resp = get(url, std::chrono::seconds(30));
  if (!resp) return Fail(Error::Wrap("下载失败", resp.error()));
  if (resp->status != 200) return Fail(Errf("下载失败: HTTP {} (URL: {})", resp->status, url));
  return InstallAgentFromContent(resp->body, agent);
}

// Keeps only the name and the body; the other front matter fields are not passed on.
Result<void> InstallCommandFromContent(std::string_view content, const DiscoverableCommand& command) {
  Command c;
  c.Name = command.Name;
  c.Content = extractMdBody(std::string(content));
  return SaveCommand(c);
}

Result<void> InstallCommandFromRepo(const DiscoverableCommand& command) {
  const std::string url = rawFileURL(command.RepoOwner, command.RepoName, command.RepoBranch, command.FilePath);
  auto resp = get(url, std::chrono::seconds(30));
  if (!resp) return Fail(Error::Wrap("下载失败", resp.error()));
  if (resp->status != 200) return Fail(Errf("下载失败: HTTP {}", resp->status));
  return InstallCommandFromContent(resp->body, command);
}

// Same extraction as for other skills, but into the AgentsSkillsDir folder, which is created first
// if needed.
Result<void> InstallCodexSkillFromArchiveData(std::string_view data, const DiscoverableSkill& skill) {
  TRYV(systempaths::RequireHome());
  const std::string root = systempaths::AgentsSkillsDir();
  TRYV(fs::MkdirAll(root, fs::kDirMode));
  const std::string path = TRY(writeTempArchive("tovik-codex-skill-*.zip", data));
  auto done = extractSkillFromZipToDir(path, root, skill);
  ::unlink(path.c_str());
  return done;
}

Result<void> InstallCodexSkillFromRepo(const DiscoverableSkill& skill) {
  if (skill.RepoOwner.empty() || skill.RepoName.empty()) {
    return Fail("skill repo reference is required", ErrorKind::kInvalidInput);
  }
  ExtensionRepo ref;
  ref.Owner = skill.RepoOwner;
  ref.Name = skill.RepoName;
  ref.Branch = skill.RepoBranch;
  // The archive is held in memory here, and the next call writes it to a temporary file because
  // the reader opens archives by path.
  const std::string bytes = TRY(FetchRepoArchive(ref));
  return InstallCodexSkillFromArchiveData(bytes, skill);
}

}  // namespace veltrix::clientmanager
