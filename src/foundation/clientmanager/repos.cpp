/*
 * Keeps the list of GitHub repositories that extensions come from, turns what a user typed into an
 * owner, name and branch, and fetches branch archives. The add and remove functions read a whole
 * JSON file, change the list in memory and write all of it back; built-in entries stand in when
 * nothing usable is stored. Both saving to repos.json and downloading pass through
 * NormalizeExtensionRepo first. A download runs from the normalised record to a checked cache
 * path, a URL, the cached file and then a fresh temporary folder. The set of GitHub hosts is
 * shared between threads and guarded by a mutex.
 */
#include "foundation/clientmanager/repos.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "base/archive/archive.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/gojson.h"
#include "base/http.h"
#include "base/jsonfields.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "foundation/clientmanager/agents.h"
#include "foundation/clientmanager/plugins.h"
#include "foundation/systempaths/systempaths.h"

namespace veltrix::clientmanager {

using nlohmann::json;

namespace {

// Guards the object behind hostsSlot. Code elsewhere in the file takes a copy through
// CurrentGitHubHosts and does not hold this lock while it works.
base::Mutex g_hosts_mu;
// Never destroyed: a market scan may still be running on a background thread
// while the process exits.
GitHubHosts& hostsSlot() REQUIRES(g_hosts_mu) {
  static auto* hosts = new GitHubHosts();
  return *hosts;
}

// The two public collections of individual developers among the built-in
// repositories (the third and fifth built-in entries).
constexpr const char* kPersonalSkillsOwner = "obra";
constexpr const char* kPersonalSkillsName = "superpowers";
constexpr const char* kPersonalAgentsOwner = "wshobson";
constexpr const char* kPersonalAgentsName = "agents";

// Kept as JSON text so that the built-in list passes through the same decoder as skill-repos.json.
constexpr const char* kDefaultSkillReposJSON = R"([
  {"owner": "anthropics", "name": "skills", "branch": "main", "enabled": true},
  {"owner": "ComposioHQ", "name": "awesome-claude-skills", "branch": "master", "enabled": true},
  {"owner": "obra", "name": "superpowers", "branch": "main", "enabled": true}
])";

using jsonfields::OptionalBool;
using jsonfields::OptionalString;

// The records of a JSON array; false when the text is not an array of
// records (null reads as an empty list).
bool decodeExtensionRepos(const std::string& text, std::vector<ExtensionRepo>* out) {
  auto doc = gojson::Parse(text);
  if (!doc) return false;
  // A null document counts as success with no records, so the caller has to test for an empty list
  // as well as for false.
  if (doc->is_null()) return true;
  if (!doc->is_array()) return false;
  for (const json& item : *doc) {
    if (item.is_null()) {
      // A null element becomes a blank record instead of rejecting the file. It has no owner or
      // name, so normalizeExtensionRepos drops it later.
      out->emplace_back();
      continue;
    }
    if (!item.is_object()) return false;
    ExtensionRepo r;
    // One field of the wrong kind rejects the whole text. Records decoded before it stay in `out`,
    // so the caller must not use `out` after false.
    if (!OptionalString(item, "source", &r.Source) || !OptionalString(item, "owner", &r.Owner) ||
        !OptionalString(item, "name", &r.Name) || !OptionalString(item, "branch", &r.Branch) ||
        !OptionalBool(item, "enabled", &r.Enabled)) {
      return false;
    }
    // A missing or null "types" leaves the list empty, which matches the null that
    // encodeExtensionRepos writes for it. A null inside the array is not a string and fails the
    // decode.
    if (auto it = item.find("types"); it != item.end() && !it->is_null()) {
      if (!it->is_array()) return false;
      for (const json& t : *it) {
        if (!t.is_string()) return false;
        r.Types.push_back(t.get<std::string>());
      }
    }
    out->push_back(std::move(r));
  }
  return true;
}

// Follows the same rules as decodeExtensionRepos for null documents, null elements and fields of
// the wrong kind, without "source" and "types".
bool decodeSkillRepos(const std::string& text, std::vector<SkillRepo>* out) {
  auto doc = gojson::Parse(text);
  if (!doc) return false;
  if (doc->is_null()) return true;
  if (!doc->is_array()) return false;
  for (const json& item : *doc) {
    if (item.is_null()) {
      out->emplace_back();
      continue;
    }
    if (!item.is_object()) return false;
    SkillRepo r;
    if (!OptionalString(item, "owner", &r.Owner) || !OptionalString(item, "name", &r.Name) ||
        !OptionalString(item, "branch", &r.Branch) || !OptionalBool(item, "enabled", &r.Enabled)) {
      return false;
    }
    out->push_back(std::move(r));
  }
  return true;
}

std::string sshPrefix() { return "git@" + CurrentGitHubHosts().ssh_host + ":"; }

// Lower case makes two spellings of one repository share a key: "Obra/Superpowers" and
// "obra/superpowers" both give "obra/superpowers".
std::string repoKey(const std::string& owner, const std::string& name) { return strings::ToLower(owner + "/" + name); }

// A branch usable as part of a file name: segments separated by "/", none
// empty, "." or "..", no NUL.
bool safeBranch(const std::string& branch) {
  if (branch.empty() || branch.find('\0') != std::string::npos) return false;
  for (const std::string& seg : strings::Split(branch, "/")) {
    // "feature/x" passes, while "feature/../x" is refused because of its middle segment.
    if (seg.empty() || seg == "." || seg == "..") return false;
  }
  return true;
}

// Escapes each "/"-separated segment for use in a URL path.
std::string escapeSegments(const std::string& path) {
  std::vector<std::string> parts = strings::Split(path, "/");
  // Escaping one segment at a time keeps the slashes as separators; escaping the whole string
  // would encode them too.
  for (std::string& p : parts) p = http::PathEscape(p);
  return strings::Join(parts, "/");
}

std::string tempRoot() {
  std::string t = env::Get("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

}  // namespace

GitHubHosts CurrentGitHubHosts() {
  // The result is copied while the lock is held, so the caller gets one consistent set of hosts
  // even if another thread replaces it.
  base::MutexLock lock(g_hosts_mu);
  return hostsSlot();
}

void SetGitHubHostsForTest(const GitHubHosts& hosts) {
  base::MutexLock lock(g_hosts_mu);
  hostsSlot() = hosts;
}

void ResetGitHubHostsForTest() { SetGitHubHostsForTest(GitHubHosts{}); }

std::vector<ExtensionRepo> defaultExtensionRepos() {
  return {
      {"", "anthropics", "skills", "main", true, {}},
      {"", "ComposioHQ", "awesome-claude-skills", "main", true, {}},
      {"", kPersonalSkillsOwner, kPersonalSkillsName, "main", true, {}},
      {"", "VoltAgent", "awesome-claude-code-subagents", "main", true, {}},
      {"", kPersonalAgentsOwner, kPersonalAgentsName, "main", true, {}},
  };
}

std::vector<SkillRepo> defaultSkillRepos() {
  std::vector<SkillRepo> out;
  decodeSkillRepos(kDefaultSkillReposJSON, &out);
  return out;
}

std::string reposConfigPath() { return fs::Join({systempaths::TovikDir(), "repos.json"}); }
std::string skillReposConfigPath() { return fs::Join({systempaths::TovikDir(), "skill-repos.json"}); }

std::string encodeExtensionRepos(const std::vector<ExtensionRepo>& repos) {
  gojson::Writer w(/*indent=*/true);
  // An empty list is written as "[]", whereas encodeSkillRepos writes null. Both decoders accept
  // either form as an empty list.
  if (repos.empty()) return "[]";
  w.BeginArray();
  for (const ExtensionRepo& r : repos) {
    w.BeginObject();
    w.OmitEmpty("source", r.Source);
    w.Field("owner", r.Owner).Field("name", r.Name).Field("branch", r.Branch).Field("enabled", r.Enabled);
    w.Key("types");
    if (r.Types.empty()) {
      w.Null();
    } else {
      w.Strings(r.Types);
    }
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

std::string encodeSkillRepos(const std::vector<SkillRepo>& repos) {
  gojson::Writer w(/*indent=*/true);
  if (repos.empty()) {
    w.Null();
    return w.Take();
  }
  w.BeginArray();
  for (const SkillRepo& r : repos) {
    w.BeginObject();
    w.Field("owner", r.Owner).Field("name", r.Name).Field("branch", r.Branch).Field("enabled", r.Enabled);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

// Tries the accepted forms in turn: plain owner/name, a GitHub URL, then the SSH form. The checks
// for a web address come last, so they only choose which error message the user sees.
Result<std::pair<std::string, std::string>> resolveExtensionRepoSource(std::string_view source) {
  const std::string s(strings::TrimSpace(source));
  // Cuts at the first "/", so "obra/superpowers" gives the pair "obra" and "superpowers". It is
  // called only on text that already passed as a slug or came from the URL parser.
  auto split = [](const std::string& slug) {
    auto c = strings::Cut(slug, "/");
    return std::make_pair(std::string(c.before), std::string(c.after));
  };
  if (s.empty()) return Fail("repo source required", ErrorKind::kInvalidInput);
  if (matchesRepoSlug(s)) return split(s);
  if (std::string slug = parseGitHubRepoFromURL(s); !slug.empty()) return split(slug);
  const std::string ssh = sshPrefix();
  if (strings::HasPrefix(s, ssh)) {
    std::string rest(strings::TrimSuffix(std::string_view(s).substr(ssh.size()), ".git"));
    if (matchesRepoSlug(rest)) return split(rest);
  }
  if (strings::HasPrefix(s, "http://") || strings::HasPrefix(s, "https://")) {
    return Fail("unsupported extension repo URL: only GitHub repository URLs are supported", ErrorKind::kInvalidInput);
  }
  return Fail("invalid extension repo source format. Try: owner/repo or https://" + CurrentGitHubHosts().web_host +
                  "/owner/repo",
              ErrorKind::kInvalidInput);
}

// Builds a cleaned copy and leaves the argument alone. On success Owner, Name and Branch are all
// non-empty, which the duplicate checks and cache paths rely on.
Result<ExtensionRepo> NormalizeExtensionRepo(const ExtensionRepo& repo) {
  ExtensionRepo r;
  r.Source = std::string(strings::TrimSpace(repo.Source));
  r.Owner = std::string(strings::TrimSpace(repo.Owner));
  r.Name = std::string(strings::TrimSpace(repo.Name));
  r.Branch = std::string(strings::TrimSpace(repo.Branch));
  if (r.Branch.empty()) r.Branch = "main";
  // A user may put a whole reference in the owner field. Owner "obra/superpowers" with an empty
  // name is moved to Source and resolved below. With a name given, Owner is left as it is.
  if (r.Source.empty() && !r.Owner.empty() && r.Name.empty() &&
      (matchesRepoSlug(r.Owner) || strings::HasPrefix(r.Owner, "http://") || strings::HasPrefix(r.Owner, "https://") ||
       strings::HasPrefix(r.Owner, sshPrefix()))) {
    r.Source = r.Owner;
    r.Owner.clear();
  }
  // Source wins over any Owner and Name passed with it, so a stored record that has a source gets
  // both derived again on every load.
  if (!r.Source.empty()) {
    auto resolved = resolveExtensionRepoSource(r.Source);
    if (!resolved) return Fail(resolved.error());
    r.Owner = resolved->first;
    r.Name = resolved->second;
  }
  if (r.Owner.empty() || r.Name.empty()) {
    return Fail("repo source required, use owner/repo or GitHub URL", ErrorKind::kInvalidInput);
  }
  r.Enabled = repo.Enabled;
  r.Types = repo.Types;
  return r;
}

// Entries that fail to normalise are dropped without an error, and of several entries for one
// repository the first is kept, with its branch and enabled flag. The order is otherwise
// unchanged.
std::vector<ExtensionRepo> normalizeExtensionRepos(const std::vector<ExtensionRepo>& repos) {
  std::vector<ExtensionRepo> out;
  std::set<std::string> seen;
  for (const ExtensionRepo& r : repos) {
    auto n = NormalizeExtensionRepo(r);
    if (!n) continue;
    if (!seen.insert(repoKey(n->Owner, n->Name)).second) continue;
    out.push_back(std::move(*n));
  }
  return out;
}

std::vector<ExtensionRepo> GetExtensionRepos() {
  auto text = fs::ReadFile(reposConfigPath());
  // When repos.json cannot be read, the list is built from the older one plus the built-in entries
  // it lacks. If the older list is itself the built-in three, two are added to make five, and
  // ComposioHQ keeps "master" from the older list. Nothing is written here; the result reaches
  // disk with the next save.
  if (!text) {
    std::vector<ExtensionRepo> list;
    for (const SkillRepo& s : GetSkillRepos()) list.push_back({"", s.Owner, s.Name, s.Branch, s.Enabled, {}});
    for (const ExtensionRepo& d : defaultExtensionRepos()) {
      bool present = false;
      for (const ExtensionRepo& r : list) present = present || (r.Owner == d.Owner && r.Name == d.Name);
      if (!present) list.push_back(d);
    }
    return normalizeExtensionRepos(list);
  }
  std::vector<ExtensionRepo> stored;
  // Text that does not decode and a stored empty list both lead to the built-in repositories. The
  // older list is not consulted once repos.json can be read.
  if (decodeExtensionRepos(*text, &stored) && !stored.empty()) return normalizeExtensionRepos(stored);
  return normalizeExtensionRepos(defaultExtensionRepos());
}

Result<void> SaveExtensionRepos(const std::vector<ExtensionRepo>& repos) {
  const std::string path = reposConfigPath();
  // Normalising here as well means the file holds no duplicates or incomplete entries, whatever
  // list the caller built.
  return fs::ReplaceFile(path, encodeExtensionRepos(normalizeExtensionRepos(repos)), fs::kRegularFile);
}

Result<void> AddExtensionRepo(const ExtensionRepo& repo) {
  // Must come before the duplicate check, since a record holding only a source has no owner or
  // name to compare yet.
  ExtensionRepo r = TRY(NormalizeExtensionRepo(repo));
  std::vector<ExtensionRepo> list = GetExtensionRepos();
  for (const ExtensionRepo& x : list) {
    if (strings::EqualFoldASCII(x.Owner, r.Owner) && strings::EqualFoldASCII(x.Name, r.Name)) {
      return Fail(Errf(ErrorKind::kExists, "仓库已存在: {}/{}", r.Owner, r.Name));
    }
  }
  // A newly added repository starts enabled, whatever the caller's record says.
  r.Enabled = true;
  list.push_back(std::move(r));
  return SaveExtensionRepos(list);
}

Result<void> RemoveExtensionRepo(const std::string& owner, const std::string& name) {
  std::vector<ExtensionRepo> kept;
  for (ExtensionRepo& r : GetExtensionRepos()) {
    // Compares the exact spelling, including case. If nothing matches, the list is still written
    // back and no error is returned.
    if (r.Owner != owner || r.Name != name) kept.push_back(std::move(r));
  }
  return SaveExtensionRepos(kept);
}

// Returns stored records as they are, without trimming or removing duplicates; GetExtensionRepos
// normalises them when it merges them.
std::vector<SkillRepo> GetSkillRepos() {
  if (auto text = fs::ReadFile(skillReposConfigPath())) {
    std::vector<SkillRepo> list;
    if (decodeSkillRepos(*text, &list) && !list.empty()) return list;
  }
  return defaultSkillRepos();
}

Result<void> SaveSkillRepos(const std::vector<SkillRepo>& repos) {
  return fs::ReplaceFile(skillReposConfigPath(), encodeSkillRepos(repos), fs::kRegularFile);
}

Result<void> AddSkillRepo(const std::string& owner, const std::string& name, const std::string& branch,
                          bool /*enabled*/) {
  std::vector<SkillRepo> list = GetSkillRepos();
  for (const SkillRepo& r : list) {
    if (r.Owner == owner && r.Name == name) return Fail(Errf(ErrorKind::kExists, "仓库已存在: {}/{}", owner, name));
  }
  list.push_back({owner, name, branch.empty() ? "main" : branch, true});
  return SaveSkillRepos(list);
}

std::string zipCacheDir() {
  std::string dir = fs::Join({systempaths::TovikDir(), "zip-cache"});
  (void)fs::MkdirAll(dir, fs::kDirMode);
  return dir;
}

// Each path that downloadRepoZipWithCache reads, writes or deletes in the cache comes from here,
// so these checks are what confine it to zip-cache.
Result<std::string> getZipCachePath(const std::string& owner, const std::string& name, const std::string& branch) {
  auto dots = [](const std::string& s) { return s == "." || s == ".."; };
  if (!matchesRepoSlug(owner + "/" + name) || dots(owner) || dots(name) || !safeBranch(branch)) {
    // The branch may hold arbitrary bytes, so a NUL is shown as the two characters \0 and the rest
    // is made valid UTF-8 before it goes into the message.
    return Fail(Errf(ErrorKind::kInvalidInput, "invalid repository reference: {}/{}@{}", owner, name,
                     strings::ToValidUTF8(strings::ReplaceAll(branch, std::string_view("\0", 1), "\\0"))));
  }
  const std::string dir = zipCacheDir();
  // Branch "feature/x" of obra/superpowers gives "obra-superpowers-feature/x.zip", a file one
  // folder below zip-cache. downloadToCacheFile creates that folder.
  const std::string path = fs::Join({dir, owner + "-" + name + "-" + branch + ".zip"});
  // A second check on the finished path, independent of the checks on its parts: seen from
  // zip-cache it must lead neither to the folder itself nor upwards.
  auto rel = fs::Rel(dir, path);
  if (!rel || *rel == "." || strings::HasPrefix(*rel, "../") || *rel == "..") {
    return Fail(Errf(ErrorKind::kInvalidInput, "invalid repository reference: {}/{}@{}", owner, name, branch));
  }
  return path;
}

Result<std::string> getZipCachePathForSkill(const std::string& owner, const std::string& name,
                                            const std::string& branch) {
  return getZipCachePath(owner, name, branch);
}

std::string repoArchiveURL(const std::string& owner, const std::string& name, const std::string& branch) {
  // One copy serves both scheme and host, so the two cannot come from different settings.
  GitHubHosts h = CurrentGitHubHosts();
  return h.web_scheme + "://" + h.web_host + "/" + http::PathEscape(owner) + "/" + http::PathEscape(name) +
         "/archive/refs/heads/" + escapeSegments(branch) + ".zip";
}

std::string rawFileURL(const std::string& owner, const std::string& name, const std::string& branch,
                       const std::string& file_path) {
  GitHubHosts h = CurrentGitHubHosts();
  return h.raw_scheme + "://" + h.raw_host + "/" + http::PathEscape(owner) + "/" + http::PathEscape(name) + "/" +
         escapeSegments(branch) + "/" + escapeSegments(file_path);
}

Result<std::string> makeTempDir(const std::string& prefix) {
  std::string tmpl = fs::Join({tempRoot(), prefix + "XXXXXX"});
  // mkdtemp replaces the six X characters in place, so it needs a writable, NUL-terminated buffer.
  // The folder it creates is open to its owner only.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return Fail(Errf("mkdtemp {}: {}", tmpl, std::strerror(errno)));
  return std::string(buf.data());
}

Result<void> downloadToCacheFile(const std::string& url, const std::string& path) {
  TRYV(fs::MkdirAll(fs::Dir(path), fs::kDirMode));
  http::Request req;
  req.url = url;
  req.timeout = std::chrono::seconds(60);
  req.download_path = path;
  auto resp = http::Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) {
    // A success status other than 200, such as 206, does not count as a full archive. The file is
    // removed so that a later run does not take it for a cached one.
    if (resp->status >= 200 && resp->status < 300) ::unlink(path.c_str());
    return Fail(Errf("HTTP {}", resp->status));
  }
  return {};
}

// Leaves what was already unpacked in `dest` when it fails; downloadRepoZipWithCache removes the
// folder in that case.
Result<void> unzipFile(const std::string& archive_path, const std::string& dest) {
  archive::ExtractOptions opts;
  opts.keep_entry_mode = true;
  opts.dir_mode = 0777;
  auto st = archive::Extract(archive_path, dest, opts);
  if (!st) return Fail(st.error());
  return {};
}

// A path that does not exist is not an error.
Result<void> removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // links inside are removed, not followed
  if (ec) return Fail(Errf("remove {}: {}", path, ec.message()));
  return {};
}

Result<std::string> downloadRepoZipWithCache(bool use_cache, const ExtensionRepo& repo) {
  ExtensionRepo r = TRY(NormalizeExtensionRepo(repo));
  // A reference that cannot name a file inside the cache is refused whole.
  TRYV(getZipCachePath(r.Owner, r.Name, r.Branch));
  Error last("no branch to try");
  // With branch "dev" the order is "dev", "main", "master", and the first archive that unpacks
  // wins. The result does not tell the caller which branch that was.
  for (const std::string& branch : {r.Branch, std::string("main"), std::string("master")}) {
    auto cache = getZipCachePath(r.Owner, r.Name, branch);
    if (!cache) {
      last = cache.error();
      continue;
    }
    if (use_cache && fs::Exists(*cache)) {
      std::printf("[ZIP] 使用缓存: %s\n", cache->c_str());
      std::fflush(stdout);
      // Failure to create a temporary folder ends the whole call, since another branch would not
      // help.
      std::string dir = TRY(makeTempDir("repo-extracted-"));
      // A cached archive that does not unpack is deleted along with the partial folder, and
      // control falls through to download the same branch again.
      if (unzipFile(*cache, dir)) return dir;
      (void)removeAll(dir);
      ::unlink(cache->c_str());
    }
    const std::string url = repoArchiveURL(r.Owner, r.Name, branch);
    std::printf("[ZIP] 尝试下载: %s\n", url.c_str());
    std::fflush(stdout);
    auto got = downloadToCacheFile(url, *cache);
    if (!got) {
      last = got.error();
      continue;
    }
    std::string dir = TRY(makeTempDir("repo-extracted-"));
    auto done = unzipFile(*cache, dir);
    // The fresh archive is deleted too, so the next call does not find a broken file in the cache,
    // and the next branch is tried.
    if (!done) {
      (void)removeAll(dir);
      ::unlink(cache->c_str());
      last = done.error();
      continue;
    }
    std::printf("[ZIP] 下载成功: %s/%s (%s)\n", r.Owner.c_str(), r.Name.c_str(), branch.c_str());
    std::fflush(stdout);
    return dir;
  }
  // Only the error of the last failed attempt is reported; earlier ones are overwritten.
  return Fail(Error::Wrap("下载失败", last));
}

}  // namespace veltrix::clientmanager
