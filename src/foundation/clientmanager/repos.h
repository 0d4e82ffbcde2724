// GitHub extension repositories: the list in ~/.tovik/repos.json (and the
// older ~/.tovik/skill-repos.json it still reads), normalisation of the
// references a user types, and the archive cache ~/.tovik/zip-cache of
// downloaded branch archives shared by the repository scan and the installs.
//
// Cache paths are confined: owner and name must form an owner/name
// reference, the branch may hold "/" but no empty, "." or ".." segment and
// no NUL, and the file must lie inside zip-cache; anything else is refused
// before a file is read or written. Downloads land in a temporary file in
// zip-cache and are renamed into place when complete, so a reader never sees
// a half-written archive.
//
// Progress lines are printed to standard output ("[ZIP] ...").
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace veltrix::clientmanager {

// One repository of repos.json. JSON keys in the comments.
struct ExtensionRepo {
  std::string Source;              // "source", left out when empty
  std::string Owner;               // "owner"
  std::string Name;                // "name"
  std::string Branch;              // "branch"
  bool Enabled = false;            // "enabled"
  std::vector<std::string> Types;  // "types", null when empty

  bool operator==(const ExtensionRepo&) const = default;
};

// One record of the older skill-repos.json.
struct SkillRepo {
  std::string Owner;   // "owner"
  std::string Name;    // "name"
  std::string Branch;  // "branch"
  bool Enabled = false;  // "enabled"

  bool operator==(const SkillRepo&) const = default;
};

// Where GitHub is reached: the web host (repository pages and branch
// archives), the raw-file host and the SSH form "git@<host>:". Each is a
// scheme and a host (with an optional port).
struct GitHubHosts {
  std::string web_scheme = "https";
  std::string web_host = "github.com";
  std::string raw_scheme = "https";
  std::string raw_host = "raw.githubusercontent.com";
  std::string ssh_host = "github.com";
};
GitHubHosts CurrentGitHubHosts();
// Test seam: points the hosts elsewhere (a loopback fake).
void SetGitHubHostsForTest(const GitHubHosts& hosts);
void ResetGitHubHostsForTest();

// The five built-in repositories and the built-in older list.
std::vector<ExtensionRepo> defaultExtensionRepos();
std::vector<SkillRepo> defaultSkillRepos();

std::string reposConfigPath();       // ~/.tovik/repos.json
std::string skillReposConfigPath();  // ~/.tovik/skill-repos.json

std::vector<ExtensionRepo> GetExtensionRepos();
Result<void> SaveExtensionRepos(const std::vector<ExtensionRepo>& repos);
Result<void> AddExtensionRepo(const ExtensionRepo& repo);
Result<void> RemoveExtensionRepo(const std::string& owner, const std::string& name);
Result<ExtensionRepo> NormalizeExtensionRepo(const ExtensionRepo& repo);
std::vector<ExtensionRepo> normalizeExtensionRepos(const std::vector<ExtensionRepo>& repos);
Result<std::pair<std::string, std::string>> resolveExtensionRepoSource(std::string_view source);

std::vector<SkillRepo> GetSkillRepos();
Result<void> SaveSkillRepos(const std::vector<SkillRepo>& repos);
Result<void> AddSkillRepo(const std::string& owner, const std::string& name, const std::string& branch,
                          bool enabled);

// The JSON texts of the two lists (indented, no final line end).
std::string encodeExtensionRepos(const std::vector<ExtensionRepo>& repos);
std::string encodeSkillRepos(const std::vector<SkillRepo>& repos);

// ~/.tovik/zip-cache, created (0755) on every call, failure ignored.
std::string zipCacheDir();
// zip-cache/<owner>-<name>-<branch>.zip, or an error for a reference that
// would leave zip-cache. Creates zip-cache (and a branch's subfolders are
// created by the writers).
Result<std::string> getZipCachePath(const std::string& owner, const std::string& name, const std::string& branch);
Result<std::string> getZipCachePathForSkill(const std::string& owner, const std::string& name,
                                            const std::string& branch);

// The branch archive's address on the web host.
std::string repoArchiveURL(const std::string& owner, const std::string& name, const std::string& branch);
// A file's address on the raw-file host.
std::string rawFileURL(const std::string& owner, const std::string& name, const std::string& branch,
                       const std::string& file_path);

// Unpacks the branch archive of `repo` (tries its branch, "main", "master")
// into a new private temporary folder "repo-extracted-*" and returns its
// path; the caller removes it.
Result<std::string> downloadRepoZipWithCache(bool use_cache, const ExtensionRepo& repo);
// Unpacks the whole archive under `dest`, keeping the entries' permission
// bits (masked to 0777); the first failure is returned.
Result<void> unzipFile(const std::string& archive_path, const std::string& dest);

// Downloads `url` (60-second limit) into `path` through a temporary file
// beside it. Errors: the transport error, or "HTTP %d".
Result<void> downloadToCacheFile(const std::string& url, const std::string& path);
// Removes a file or folder with everything inside (links are not followed).
Result<void> removeAll(const std::string& path);
// A new private folder in the system's temporary folder, named prefix + random.
Result<std::string> makeTempDir(const std::string& prefix);

}  // namespace veltrix::clientmanager
