/*
 * Scans unpacked repository archives for skills, agents and commands, and keeps the latest list of
 * each kind in memory and in a JSON file. A refresh fetches the enabled repositories in parallel,
 * merges what their folders hold, replaces the caches and only then sets the installed marks on
 * the lists it returns. The Discover functions read memory first, then the file, and work out the
 * marks anew on their own copy. Each list in memory has its own lock, while the files are read and
 * written outside it.
 */
#include "foundation/clientmanager/discover.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/gojson.h"
#include "base/jsonfields.h"
#include "base/strings.h"
#include "base/task_runner.h"
#include "base/thread_annotations.h"
#include "foundation/clientmanager/agents.h"
#include "foundation/clientmanager/skills.h"
#include "foundation/systempaths/systempaths.h"

namespace veltrix::clientmanager {

using nlohmann::json;

namespace {

// An empty base stands for the repository root: "" and "pdf" give "pdf", without a leading slash,
// while "skills" and "pdf" give "skills/pdf". The result ends up in SkillPath and FilePath, which
// the installers use to match archive entries and to build URLs.
std::string relPath(const std::string& base, const std::string& name) {
  return base.empty() ? name : base + "/" + name;
}

std::string stripMd(const std::string& name) { return std::string(strings::TrimSuffix(name, ".md")); }

// The key holds neither the branch nor the folder path. agents/a/x.md and agents/b/x.md of one
// repository therefore both end in "/x", and the path field is what tells them apart.
std::string repoKey(const ExtensionRepo& repo, const std::string& last) {
  return repo.Owner + "/" + repo.Name + "/" + last;
}

// One scan cache: the list in memory (absent until loaded or refreshed)
// behind its own reader/writer lock.
template <class T>
struct ScanCache {
  base::SharedMutex mu;
  // Absent and empty differ: after a refresh that found nothing, the list is present but empty,
  // and readCache returns it without going to the file.
  std::optional<std::vector<T>> list GUARDED_BY(mu);
};

// Created on first use, which C++ makes thread-safe for a local static, and never deleted, so no
// destructor runs at exit while another thread may still hold the lock. The other two caches work
// the same way.
ScanCache<DiscoverableSkill>& skillsCache() {
  static auto* c = new ScanCache<DiscoverableSkill>();
  return *c;
}
ScanCache<DiscoverableAgent>& agentsCache() {
  static auto* c = new ScanCache<DiscoverableAgent>();
  return *c;
}
ScanCache<DiscoverableCommand>& commandsCache() {
  static auto* c = new ScanCache<DiscoverableCommand>();
  return *c;
}

using jsonfields::OptionalBool;
using jsonfields::OptionalString;

// The overloads let loadFromFile choose by record type. The chain stops at the first field that
// fails, and the caller then gives up the whole file. The key names must stay the same as in the
// matching writeOne, or saved values are not found again.
bool decodeOne(const json& o, DiscoverableSkill* s) {
  return OptionalString(o, "key", &s->Key) && OptionalString(o, "name", &s->Name) &&
         OptionalString(o, "description", &s->Description) && OptionalString(o, "directory", &s->Directory) &&
         OptionalString(o, "skillPath", &s->SkillPath) && OptionalString(o, "readmeUrl", &s->ReadmeURL) &&
         OptionalString(o, "repoOwner", &s->RepoOwner) && OptionalString(o, "repoName", &s->RepoName) &&
         OptionalString(o, "repoBranch", &s->RepoBranch) && OptionalBool(o, "installed", &s->Installed);
}
bool decodeOne(const json& o, DiscoverableAgent* a) {
  return OptionalString(o, "key", &a->Key) && OptionalString(o, "name", &a->Name) &&
         OptionalString(o, "description", &a->Description) && OptionalString(o, "model", &a->Model) &&
         OptionalString(o, "filePath", &a->FilePath) && OptionalString(o, "repoOwner", &a->RepoOwner) &&
         OptionalString(o, "repoName", &a->RepoName) && OptionalString(o, "repoBranch", &a->RepoBranch) &&
         OptionalBool(o, "installed", &a->Installed);
}
bool decodeOne(const json& o, DiscoverableCommand* c) {
  return OptionalString(o, "key", &c->Key) && OptionalString(o, "name", &c->Name) &&
         OptionalString(o, "description", &c->Description) && OptionalString(o, "filePath", &c->FilePath) &&
         OptionalString(o, "repoOwner", &c->RepoOwner) && OptionalString(o, "repoName", &c->RepoName) &&
         OptionalString(o, "repoBranch", &c->RepoBranch) && OptionalBool(o, "installed", &c->Installed);
}

// The records of a cache file; empty when missing, unreadable or broken.
template <class T>
std::vector<T> loadFromFile(const std::string& path) {
  auto text = fs::ReadFile(path);
  if (!text) return {};
  auto doc = gojson::Parse(*text);
  // Also covers the text null, which encodeList writes for an empty list: it is no array, so it
  // reads back as no records.
  if (!doc || !doc->is_array()) return {};
  std::vector<T> out;
  for (const json& item : *doc) {
    T rec;
    // A null element is kept as a record with default values and does not spoil the file.
    if (!item.is_null()) {
      // One bad element discards the records decoded before it too, so a caller gets the complete
      // list or nothing, never a part of it.
      if (!item.is_object() || !decodeOne(item, &rec)) return {};
    }
    out.push_back(std::move(rec));
  }
  return out;
}

// The counterpart of decodeOne. A field added to a record has to be added in both places, or it is
// lost when the list is next loaded from disk.
void writeOne(gojson::Writer& w, const DiscoverableSkill& s) {
  w.BeginObject()
      .Field("key", s.Key)
      .Field("name", s.Name)
      .Field("description", s.Description)
      .Field("directory", s.Directory)
      .Field("skillPath", s.SkillPath)
      .Field("readmeUrl", s.ReadmeURL)
      .Field("repoOwner", s.RepoOwner)
      .Field("repoName", s.RepoName)
      .Field("repoBranch", s.RepoBranch)
      .Field("installed", s.Installed)
      .EndObject();
}
void writeOne(gojson::Writer& w, const DiscoverableAgent& a) {
  w.BeginObject()
      .Field("key", a.Key)
      .Field("name", a.Name)
      .Field("description", a.Description)
      .Field("model", a.Model)
      .Field("filePath", a.FilePath)
      .Field("repoOwner", a.RepoOwner)
      .Field("repoName", a.RepoName)
      .Field("repoBranch", a.RepoBranch)
      .Field("installed", a.Installed)
      .EndObject();
}
void writeOne(gojson::Writer& w, const DiscoverableCommand& c) {
  w.BeginObject()
      .Field("key", c.Key)
      .Field("name", c.Name)
      .Field("description", c.Description)
      .Field("filePath", c.FilePath)
      .Field("repoOwner", c.RepoOwner)
      .Field("repoName", c.RepoName)
      .Field("repoBranch", c.RepoBranch)
      .Field("installed", c.Installed)
      .EndObject();
}

template <class T>
std::string encodeList(const std::vector<T>& v) {
  gojson::Writer w;
  if (v.empty()) {
    w.Null();
    return w.Take();
  }
  w.BeginArray();
  for (const T& item : v) writeOne(w, item);
  w.EndArray();
  return w.Take();
}

// Memory is replaced first, in a scope of its own, so the lock is released before encoding and
// disk work and readers don't wait for them. The text is made from the caller's list, not from the
// shared one, and so needs no lock.
template <class T>
void replaceCache(ScanCache<T>& cache, const std::vector<T>& list, const std::string& path) {
  {
    base::WriterLock lock(cache.mu);
    cache.list = list;
  }
  (void)fs::ReplaceFile(path, encodeList(list), fs::kRegularFile);  // a cache: unsaved, scanned again
}

// Returns a copy, so the callers can set the installed marks without touching the shared list. The
// file is read between the two locks, with neither held.
template <class T>
std::vector<T> readCache(ScanCache<T>& cache, const std::string& path) {
  {
    base::ReaderLock lock(cache.mu);
    // The copy is made while the reader lock is still held, so a refresh cannot replace the list
    // halfway through.
    if (cache.list) return *cache.list;
  }
  std::vector<T> loaded = loadFromFile<T>(path);
  // An empty result is not stored. The optional stays absent and the next call tries the file
  // again, which lets it pick up a file written in the meantime.
  if (loaded.empty()) return {};
  base::WriterLock lock(cache.mu);
  cache.list = loaded;
  return loaded;
}

// If the listing fails, the set is empty and the skills show as not installed; discovery itself
// goes on. The agent and command versions behave alike.
std::set<std::string> installedSkillDirs() {
  std::set<std::string> out;
  if (auto v = ListSkills()) {
    for (const Skill& s : *v) out.insert(s.Directory);
  }
  return out;
}
std::set<std::string> installedAgentNames() {
  std::set<std::string> out;
  if (auto v = ListAgents()) {
    for (const Agent& a : *v) out.insert(a.Name);
  }
  return out;
}
std::set<std::string> installedCommandNames() {
  std::set<std::string> out;
  if (auto v = ListCommands()) {
    for (const Command& c : *v) out.insert(c.Name);
  }
  return out;
}

// The mark is assigned in both directions, so a true left over from a cache file is cleared as
// well. Skills are compared by folder name because their Name may come from the front matter and
// differ from the folder they are installed in.
void markSkills(std::vector<DiscoverableSkill>& v) {
  std::set<std::string> have = installedSkillDirs();
  for (DiscoverableSkill& s : v) s.Installed = have.count(s.Directory) > 0;
}
void markAgents(std::vector<DiscoverableAgent>& v) {
  std::set<std::string> have = installedAgentNames();
  for (DiscoverableAgent& a : v) a.Installed = have.count(a.Name) > 0;
}
// Compared by Name, the same value InstallCommandFromContent saves the command under.
void markCommands(std::vector<DiscoverableCommand>& v) {
  std::set<std::string> have = installedCommandNames();
  for (DiscoverableCommand& c : v) c.Installed = have.count(c.Name) > 0;
}

// The elements are moved out, so the source list still has its length afterwards but its records
// must not be read again.
template <class T>
void append(std::vector<T>& to, std::vector<T>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

// Collects the "key: value" lines between the first two lines that are just "---". The opening
// marker need not be the first line, text without one gives an empty map, and text without a
// closing one is read to its end. Nested values and lists are not understood.
std::map<std::string, std::string> parseMdFrontmatter(const std::string& text) {
  std::map<std::string, std::string> out;
  bool open = false;
  for (const std::string& line : strings::Split(text, "\n")) {
    if (strings::TrimSpace(line) == "---") {
      if (open) break;
      open = true;
      continue;
    }
    if (!open) continue;
    size_t idx = line.find(':');
    // Skips lines without a colon, and lines that start with one and so have no key. Only the
    // first colon splits: description: "Use: daily" gives the key description and the value Use:
    // daily, with the quotes trimmed.
    if (idx == std::string::npos || idx == 0) continue;
    std::string key(strings::TrimSpace(std::string_view(line).substr(0, idx)));
    std::string value(strings::Trim(strings::TrimSpace(std::string_view(line).substr(idx + 1)), "\"'"));
    // A repeated key keeps its last value.
    out[key] = value;
  }
  return out;
}

std::string extractDescription(const std::string& text) {
  for (const std::string& line : strings::Split(text, "\n")) {
    std::string_view t = strings::TrimSpace(line);
    if (t.empty() || strings::HasPrefix(t, "#") || strings::HasPrefix(t, "---")) continue;
    // The limit counts bytes, not characters: a line of 200 bytes is returned unchanged, while one
    // of 201 is cut and gets the dots, which come on top of the 200.
    if (t.size() > 200) return strings::CutBytes(t, 200) + "...";
    return std::string(t);
  }
  return "";
}

// Indexing the map yields an empty string for a missing key, so an agent without a model returns
// "" here and the installer picks the default. The description falls back to the first text line.
std::pair<std::string, std::string> extractAgentMetadata(const std::string& text) {
  std::map<std::string, std::string> fm = parseMdFrontmatter(text);
  std::string description = fm["description"];
  if (description.empty()) description = extractDescription(text);
  return {description, fm["model"]};
}

// Returns what follows the second "---" line, trimmed: "---", "name: a", "---", "", "Hi" gives
// "Hi". Text with fewer than two markers, or with no line after the second, comes back whole and
// untrimmed.
std::string extractMdBody(const std::string& text) {
  std::vector<std::string> lines = strings::Split(text, "\n");
  int seen = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (strings::TrimSpace(lines[i]) != "---") continue;
    if (++seen < 2) continue;
    if (i + 1 >= lines.size()) return text;
    std::vector<std::string> rest(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, lines.end());
    return std::string(strings::TrimSpace(strings::Join(rest, "\n")));
  }
  return text;
}

// The folder name is the skill's identity and fills Key and Directory; the front matter can change
// only the shown Name and Description. The output is written on success alone, so on false the
// caller's record is untouched.
bool parseLocalSkill(const std::string& dir, const std::string& folder, const std::string& rel,
                     const ExtensionRepo& repo, DiscoverableSkill* out) {
  auto text = fs::ReadFile(fs::Join({dir, "SKILL.md"}));
  if (!text) return false;
  std::map<std::string, std::string> fm = parseMdFrontmatter(*text);
  DiscoverableSkill s;
  s.Description = fm["description"];
  if (s.Description.empty()) s.Description = extractDescription(*text);
  // Uses find, not indexing, to tell a missing name from an empty one: only a missing name falls
  // back to the folder.
  auto name = fm.find("name");
  s.Name = name != fm.end() ? name->second : folder;
  s.Key = repoKey(repo, folder);
  s.Directory = folder;
  s.SkillPath = rel;
  s.RepoOwner = repo.Owner;
  s.RepoName = repo.Name;
  s.RepoBranch = repo.Branch;
  *out = std::move(s);
  return true;
}

// The name comes from the file, and a name in the front matter is ignored. With rel
// "agents/dev/reviewer.md", Name is "reviewer", Key ends in "/reviewer" and FilePath keeps the
// full path for the later download.
bool parseLocalAgent(const std::string& file, const std::string& rel, const ExtensionRepo& repo,
                     DiscoverableAgent* out) {
  auto text = fs::ReadFile(file);
  if (!text) return false;
  DiscoverableAgent a;
  a.Name = stripMd(fs::Base(file));
  auto [description, model] = extractAgentMetadata(*text);
  a.Description = description;
  a.Model = model;
  a.Key = repoKey(repo, a.Name);
  a.FilePath = rel;
  a.RepoOwner = repo.Owner;
  a.RepoName = repo.Name;
  a.RepoBranch = repo.Branch;
  *out = std::move(a);
  return true;
}

// Unlike agents, a command may take its Name from the front matter. Key is still built from the
// file name, so it stays the same when that name is edited.
bool parseLocalCommand(const std::string& file, const std::string& rel, const ExtensionRepo& repo,
                       DiscoverableCommand* out) {
  auto text = fs::ReadFile(file);
  if (!text) return false;
  std::map<std::string, std::string> fm = parseMdFrontmatter(*text);
  DiscoverableCommand c;
  const std::string base = stripMd(fs::Base(file));
  c.Description = fm["description"];
  if (c.Description.empty()) c.Description = extractDescription(*text);
  auto name = fm.find("name");
  c.Name = name != fm.end() ? name->second : base;
  c.Key = repoKey(repo, base);
  c.FilePath = rel;
  c.RepoOwner = repo.Owner;
  c.RepoName = repo.Name;
  c.RepoBranch = repo.Branch;
  *out = std::move(c);
  return true;
}

// Looks one level deep only: a direct subfolder counts when it holds a SKILL.md, and nothing below
// it is searched. A folder that cannot be read gives an empty list, not an error.
std::vector<DiscoverableSkill> scanLocalSkillsDirWithBase(const std::string& dir, const std::string& base,
                                                          const ExtensionRepo& repo) {
  std::vector<DiscoverableSkill> out;
  auto entries = fs::ReadDir(dir);
  if (!entries) return out;
  for (const fs::Entry& e : *entries) {
    if (!e.is_dir) continue;
    const std::string path = fs::Join({dir, e.name});
    if (!fs::Exists(fs::Join({path, "SKILL.md"}))) continue;
    DiscoverableSkill s;
    if (parseLocalSkill(path, e.name, relPath(base, e.name), repo, &s)) out.push_back(std::move(s));
  }
  return out;
}

// Goes down through subfolders and takes each file ending in ".md". The path grows with each
// level: base "agents", folder "dev" and file "x.md" give "agents/dev/x.md". An unreadable
// subfolder adds nothing and the rest is still returned.
std::vector<DiscoverableAgent> scanLocalAgentsDirWithBase(const std::string& dir, const std::string& base,
                                                          const ExtensionRepo& repo) {
  std::vector<DiscoverableAgent> out;
  auto entries = fs::ReadDir(dir);
  if (!entries) return out;
  for (const fs::Entry& e : *entries) {
    const std::string path = fs::Join({dir, e.name});
    const std::string rel = relPath(base, e.name);
    if (e.is_dir) {
      append(out, scanLocalAgentsDirWithBase(path, rel, repo));
    } else if (strings::HasSuffix(e.name, ".md")) {
      DiscoverableAgent a;
      if (parseLocalAgent(path, rel, repo, &a)) out.push_back(std::move(a));
    }
  }
  return out;
}

// Same walk as for agents. A subfolder shows up in FilePath but not in Key or Name.
std::vector<DiscoverableCommand> scanLocalCommandsDirWithBase(const std::string& dir, const std::string& base,
                                                              const ExtensionRepo& repo) {
  std::vector<DiscoverableCommand> out;
  auto entries = fs::ReadDir(dir);
  if (!entries) return out;
  for (const fs::Entry& e : *entries) {
    const std::string path = fs::Join({dir, e.name});
    const std::string rel = relPath(base, e.name);
    if (e.is_dir) {
      append(out, scanLocalCommandsDirWithBase(path, rel, repo));
    } else if (strings::HasSuffix(e.name, ".md")) {
      DiscoverableCommand c;
      if (parseLocalCommand(path, rel, repo, &c)) out.push_back(std::move(c));
    }
  }
  return out;
}

// Walks down until it meets a folder named agents, skills or commands, and hands that one to the
// matching scanner. For example, plugins/foo/skills/bar/SKILL.md gives a skill with the path
// "plugins/foo/skills/bar". Files lying directly in the folders walked here are ignored.
RepoContents scanLocalPluginDirWithBase(const std::string& dir, const std::string& base, const ExtensionRepo& repo) {
  RepoContents out;
  auto entries = fs::ReadDir(dir);
  if (!entries) return out;
  for (const fs::Entry& e : *entries) {
    if (!e.is_dir) continue;
    const std::string path = fs::Join({dir, e.name});
    const std::string rel = relPath(base, e.name);
    if (e.name == "agents") {
      append(out.agents, scanLocalAgentsDirWithBase(path, rel, repo));
    } else if (e.name == "skills") {
      append(out.skills, scanLocalSkillsDirWithBase(path, rel, repo));
    } else if (e.name == "commands") {
      append(out.commands, scanLocalCommandsDirWithBase(path, rel, repo));
    } else {
      // A folder with another name is taken as one more grouping level and searched the same way,
      // with no limit on depth.
      RepoContents sub = scanLocalPluginDirWithBase(path, rel, repo);
      append(out.skills, std::move(sub.skills));
      append(out.agents, std::move(sub.agents));
      append(out.commands, std::move(sub.commands));
    }
  }
  return out;
}

Result<RepoContents> scanUnpackedRepo(const std::string& unpacked, const ExtensionRepo& repo) {
  std::vector<fs::Entry> top = TRY(fs::ReadDir(unpacked));
  std::string root;
  // Branch archives wrap their content in a single top folder. The first directory found is taken
  // as that root, whatever its name.
  for (const fs::Entry& e : top) {
    if (e.is_dir) {
      root = fs::Join({unpacked, e.name});
      break;
    }
  }
  if (root.empty()) return Fail("无法找到仓库根目录");
  std::vector<fs::Entry> entries = TRY(fs::ReadDir(root));
  RepoContents out;
  for (const fs::Entry& e : entries) {
    if (!e.is_dir) continue;
    const std::string path = fs::Join({root, e.name});
    if (e.name == "skills") {
      // The base starts below the root folder, so the wrapper's name never gets into the stored
      // paths; skillPrefix puts it back when installing.
      append(out.skills, scanLocalSkillsDirWithBase(path, "skills", repo));
    } else if (e.name == "agents") {
      append(out.agents, scanLocalAgentsDirWithBase(path, "agents", repo));
    } else if (e.name == "commands") {
      append(out.commands, scanLocalCommandsDirWithBase(path, "commands", repo));
    } else if (e.name == "plugins" || e.name == "categories") {
      RepoContents sub = scanLocalPluginDirWithBase(path, e.name, repo);
      append(out.skills, std::move(sub.skills));
      append(out.agents, std::move(sub.agents));
      append(out.commands, std::move(sub.commands));
    } else if (fs::Exists(fs::Join({path, "SKILL.md"}))) {
      DiscoverableSkill s;
      if (parseLocalSkill(path, e.name, e.name, repo, &s)) out.skills.push_back(std::move(s));
    }
  }
  // Top folders with other names were already tested for SKILL.md above, so this last try can only
  // add one lying directly in skills, plugins or categories: skills/SKILL.md becomes a skill whose
  // Directory and SkillPath are both "skills".
  if (out.skills.empty() && out.agents.empty() && out.commands.empty()) {
    out.skills = scanLocalSkillsDirWithBase(root, "", repo);
  }
  return out;
}

Result<RepoContents> DiscoverRepoContents(const ExtensionRepo& repo) {
  auto dir = downloadRepoZipWithCache(true, repo);
  if (!dir) {
    std::printf("[ZIP] 仓库 %s/%s 下载失败: %s\n", repo.Owner.c_str(), repo.Name.c_str(),
                dir.error().message().c_str());
    std::fflush(stdout);
    return Fail(dir.error());
  }
  // The result is held in a variable, not returned early on failure, so the unpacked folder is
  // removed in both cases. The records own their strings and don't need the folder any more.
  auto contents = scanUnpackedRepo(*dir, repo);
  (void)removeAll(*dir);
  if (!contents) return Fail(contents.error());
  std::printf("[ZIP] 仓库 %s/%s 扫描完成: skills=%zu, agents=%zu, commands=%zu\n", repo.Owner.c_str(),
              repo.Name.c_str(), contents->skills.size(), contents->agents.size(), contents->commands.size());
  std::fflush(stdout);
  return contents;
}

RepoContents RefreshAllMarketData() { return RefreshAllMarketDataForRepos(GetExtensionRepos()); }

// A repository that fails is reported and left out, and the others still count. There is no error
// result: the caller gets whatever was found.
RepoContents RefreshAllMarketDataForRepos(const std::vector<ExtensionRepo>& repos) {
  std::printf("[Market] 开始刷新市场数据，仓库数量: %zu\n", repos.size());
  std::fflush(stdout);
  RepoContents all;
  base::Mutex mu;
  // Counted first to size the pool: 3 enabled repositories get 3 threads, 20 get 8, and with none
  // the pool is not created.
  size_t enabled = 0;
  for (const ExtensionRepo& r : repos) enabled += r.Enabled ? 1 : 0;
  if (enabled > 0) {
    // A pool of our own, so the scan never waits for a slot of a pool its
    // caller may be running on; its destructor joins the threads.
    task::ThreadPool pool(std::min<size_t>(enabled, 8), "repo-scan");
    // Declared after the pool so that it is destroyed before it.
    task::TaskGroup group(pool);
    for (const ExtensionRepo& r : repos) {
      if (!r.Enabled) continue;
      // The shared lists and the mutex are captured by reference and outlive the tasks because of
      // the Wait below; the repository is copied into its task.
      group.Go([&all, &mu, r] {
        auto found = DiscoverRepoContents(r);
        if (!found) {
          std::printf("[Market] 仓库 %s/%s 获取失败: %s\n", r.Owner.c_str(), r.Name.c_str(),
                      found.error().message().c_str());
          std::fflush(stdout);
          return;
        }
        // Taken only after download and scan, so the slow work runs in parallel. The merged lists
        // therefore follow the order in which repositories finish, not their order in the
        // argument.
        base::MutexLock lock(mu);
        append(all.skills, std::move(found->skills));
        append(all.agents, std::move(found->agents));
        append(all.commands, std::move(found->commands));
      });
    }
    // The code below reads the merged lists without the mutex, so the tasks must be done by here.
    group.Wait(std::chrono::milliseconds(-1));
  }
  // Cached before marking: the scanners leave Installed false, and that is how the records are
  // stored. The marks describe this moment only and are set on the returned lists alone.
  replaceCache(agentsCache(), all.agents, agentsCacheFilePath());
  replaceCache(commandsCache(), all.commands, commandsCacheFilePath());
  replaceCache(skillsCache(), all.skills, skillsCacheFilePath());
  markAgents(all.agents);
  markCommands(all.commands);
  markSkills(all.skills);
  std::printf("[Market] 刷新完成: Skills=%zu, Agents=%zu, Commands=%zu\n", all.skills.size(), all.agents.size(),
              all.commands.size());
  std::fflush(stdout);
  return all;
}

// Never downloads anything: until a refresh has run or a cache file exists, the list is empty. The
// marks are set on each call, so a skill installed since the last refresh shows up without a new
// scan.
Result<std::vector<DiscoverableSkill>> DiscoverSkills() {
  std::vector<DiscoverableSkill> v = readCache(skillsCache(), skillsCacheFilePath());
  markSkills(v);
  return v;
}
Result<std::vector<DiscoverableAgent>> DiscoverAgents() {
  std::vector<DiscoverableAgent> v = readCache(agentsCache(), agentsCacheFilePath());
  markAgents(v);
  return v;
}
Result<std::vector<DiscoverableCommand>> DiscoverCommands() {
  std::vector<DiscoverableCommand> v = readCache(commandsCache(), commandsCacheFilePath());
  markCommands(v);
  return v;
}

std::string skillsCacheFilePath() { return fs::Join({systempaths::TovikDir(), "skills-cache.json"}); }
std::string agentsCacheFilePath() { return fs::Join({systempaths::TovikDir(), "agents-cache.json"}); }
std::string commandsCacheFilePath() { return fs::Join({systempaths::TovikDir(), "commands-cache.json"}); }

// The three encoders give the same text that replaceCache writes to disk.
std::string encodeSkills(const std::vector<DiscoverableSkill>& v) { return encodeList(v); }
std::string encodeAgents(const std::vector<DiscoverableAgent>& v) { return encodeList(v); }
std::string encodeCommands(const std::vector<DiscoverableCommand>& v) { return encodeList(v); }

// Leaves the files alone, so the next read goes back to disk. The lambda is generic because the
// three caches are different types.
void ResetScanCachesForTest() {
  auto reset = [](auto& cache) {
    base::WriterLock lock(cache.mu);
    cache.list.reset();
  };
  reset(skillsCache());
  reset(agentsCache());
  reset(commandsCache());
}

}  // namespace veltrix::clientmanager
