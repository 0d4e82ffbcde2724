#include "foundation/clientmanager/plugins.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fs.h"
#include "base/gojson.h"
#include "base/jsonfields.h"
#include "base/process.h"
#include "base/strings.h"
#include "foundation/systempaths/systempaths.h"

namespace veltrix::clientmanager {
namespace {

using json = nlohmann::json;

// Documents are decoded with Go's rules (base/jsonfields); any mismatch
// fails the whole document.

Result<json> parseDocument(std::string_view text) {
  auto parsed = gojson::Parse(text);
  if (!parsed) return Fail(parsed.error());
  return std::move(*parsed);
}

// ---- Records ----

void splitID(Plugin& p) {
  auto parts = strings::Split(p.ID, "@");
  if (parts.size() == 2) {
    p.Name = parts[0];
    p.Marketplace = parts[1];
  } else {
    p.Name = p.ID;
    p.Marketplace.clear();
  }
}

Result<std::vector<Plugin>> decodePluginList(std::string_view output) {
  json doc = TRY(parseDocument(output));
  if (doc.is_null()) return std::vector<Plugin>{};
  if (!doc.is_array()) return Fail(jsonfields::ValueTypeError(doc, "[]clientmanager.pluginListEntry"));
  std::vector<Plugin> plugins;
  for (const json& item : doc) {
    Plugin p;
    if (TRY(jsonfields::BeginRecord(item, "clientmanager.pluginListEntry"))) {
      jsonfields::Reader r(item, "pluginListEntry");
      r.String("id", &p.ID);
      r.String("version", &p.Version);
      r.String("scope", &p.Scope);
      r.Bool("enabled", &p.Enabled);
      r.String("installPath", &p.InstallPath);
      r.String("installedAt", &p.InstalledAt);
      r.String("lastUpdated", &p.LastUpdated);
      TRYV(r.Done());
    }
    plugins.push_back(std::move(p));
  }
  return plugins;
}

// Installations of the state file: plugin id and its first installation.
Result<std::vector<Plugin>> decodeInstalledPlugins(std::string_view text) {
  json doc = TRY(parseDocument(text));
  if (!TRY(jsonfields::BeginRecord(doc, "clientmanager.installedPluginsFile"))) return std::vector<Plugin>{};
  jsonfields::Reader file(doc, "installedPluginsFile");
  int64_t version = 0;
  file.Int("version", &version, "int");
  const json* table = file.Member("plugins");
  if (table != nullptr && !table->is_null() && !table->is_object()) {
    file.Mismatch(*table, "plugins", "map[string][]clientmanager.installedPluginEntry");
  }
  TRYV(file.Done());

  std::vector<Plugin> plugins;
  if (table == nullptr || table->is_null()) return plugins;
  for (auto it = table->begin(); it != table->end(); ++it) {
    const json& installs = it.value();
    if (installs.is_null()) continue;
    if (!installs.is_array()) {
      file.Mismatch(installs, "plugins", "[]clientmanager.installedPluginEntry");
      TRYV(file.Done());
    }
    // Every installation is decoded (as the reader of the whole file does);
    // the first one describes the plugin.
    std::vector<Plugin> entries;
    for (const json& install : installs) {
      Plugin p;
      if (!install.is_null()) {
        if (!install.is_object()) {
          file.Mismatch(install, "plugins", "clientmanager.installedPluginEntry");
          TRYV(file.Done());
        }
        jsonfields::Reader r(install, "installedPluginEntry");
        r.String("scope", &p.Scope);
        r.String("installPath", &p.InstallPath);
        r.String("version", &p.Version);
        r.String("installedAt", &p.InstalledAt);
        r.String("lastUpdated", &p.LastUpdated);
        TRYV(r.Done());
      }
      entries.push_back(std::move(p));
    }
    if (entries.empty()) continue;
    Plugin p = std::move(entries.front());
    p.ID = it.key();
    p.Enabled = true;
    plugins.push_back(std::move(p));
  }
  return plugins;
}

struct manifest {
  std::string Description;
  std::string Author;
  std::string Homepage;
  std::string Repository;
  std::vector<std::string> Keywords;
};

Result<manifest> decodeManifest(std::string_view text) {
  json doc = TRY(parseDocument(text));
  manifest m;
  if (!TRY(jsonfields::BeginRecord(doc, "clientmanager.pluginManifest"))) return m;
  jsonfields::Reader r(doc, "pluginManifest");
  std::string ignored;
  r.String("name", &ignored);
  r.String("description", &m.Description);
  r.String("version", &ignored);
  if (const json* author = r.Member("author"); author != nullptr && !author->is_null()) {
    if (author->is_object()) {
      jsonfields::Reader a(*author, "pluginManifest.author");
      a.String("name", &m.Author);
      a.String("email", &ignored);
      if (auto done = a.Done(); !done) r.Note(done.error());
    } else {
      r.Mismatch(*author, "author", "clientmanager.pluginAuthor");
    }
  }
  r.String("homepage", &m.Homepage);
  r.String("repository", &m.Repository);
  r.Strings("keywords", &m.Keywords);
  TRYV(r.Done());
  return m;
}

// Entries of a folder in name order; none when the folder cannot be read.
std::vector<fs::Entry> readDirSorted(const std::string& folder) {
  return fs::ReadDir(folder).value_or(std::vector<fs::Entry>{});
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string PluginsDir() { return fs::Join({systempaths::ClaudeDir(), "plugins"}); }

std::string claudePath() {
  std::string found = process::LookPath("claude", env::Get("PATH"));
  if (!found.empty()) return found;
  std::vector<std::string> candidates;
  if (std::string home = systempaths::Home(); !home.empty()) {
    candidates.push_back(fs::Join({home, ".local", "bin", "claude"}));
  }
  candidates.insert(candidates.end(), {"/usr/local/bin/claude", "/opt/homebrew/bin/claude", "/usr/bin/claude"});
  for (const auto& c : candidates) {
    if (pathExists(c)) return c;
  }
  return "claude";
}

Result<std::vector<Plugin>> ListPlugins() { return listPlugins(kPluginListDeadline); }

Result<std::vector<Plugin>> listPlugins(std::chrono::milliseconds deadline) {
  process::Options opts;
  opts.argv = {claudePath(), "plugin", "list", "--json"};
  auto ran = process::Run(std::move(opts), deadline);
  if (!ran || ran->timed_out || !ran->status.Success()) return listPluginsFromFile();

  std::vector<Plugin> plugins = TRY(decodePluginList(ran->out));
  for (auto& p : plugins) {
    splitID(p);
    loadPluginMetadata(p);
  }
  return plugins;
}

Result<std::vector<Plugin>> listPluginsFromFile() {
  auto text = fs::ReadFile(fs::Join({PluginsDir(), "installed_plugins.json"}));
  if (!text) return std::vector<Plugin>{};
  std::vector<Plugin> plugins = TRY(decodeInstalledPlugins(*text));
  for (auto& p : plugins) {
    splitID(p);
    loadPluginMetadata(p);
  }
  return plugins;
}

void loadPluginMetadata(Plugin& plugin) {
  if (plugin.InstallPath.empty()) return;
  auto text = fs::ReadFile(fs::Join({plugin.InstallPath, ".claude-plugin", "plugin.json"}));
  if (!text) return;
  auto m = decodeManifest(*text);
  if (!m) return;
  plugin.Description = m->Description;
  plugin.Author = m->Author;
  plugin.Homepage = !m->Homepage.empty() ? m->Homepage : m->Repository;
  plugin.Keywords = m->Keywords;
  plugin.Agents = scanPluginComponentDir(fs::Join({plugin.InstallPath, "agents"}), ".md");
  plugin.Commands = scanPluginComponentDir(fs::Join({plugin.InstallPath, "commands"}), ".md");
  plugin.Skills = scanPluginComponentDirs(fs::Join({plugin.InstallPath, "skills"}));
}

std::vector<std::string> scanPluginComponentDir(const std::string& folder, const std::string& ending) {
  std::vector<std::string> names;
  for (const auto& [name, isDir] : readDirSorted(folder)) {
    if (isDir || !strings::HasSuffix(name, ending)) continue;
    names.emplace_back(strings::TrimSuffix(name, ending));
  }
  return names;
}

std::vector<std::string> scanPluginComponentDirs(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& [name, isDir] : readDirSorted(folder)) {
    if (isDir) names.push_back(name);
  }
  return names;
}

}  // namespace veltrix::clientmanager
