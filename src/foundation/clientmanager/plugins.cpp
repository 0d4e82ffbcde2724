#include "foundation/clientmanager/plugins.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fs.h"
#include "base/gojson.h"
#include "base/process.h"
#include "base/strings.h"
#include "foundation/systempaths/systempaths.h"

namespace veltrix::clientmanager {
namespace {

using json = nlohmann::json;

// ---- Decoding with Go's rules: unknown members ignored, a member matches
// its field exactly or else ignoring letter case, null leaves the field
// empty, and a member of another JSON type fails the whole document. ----

std::string_view jsonTypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "null";
  }
}

Error typeError(const json& v, std::string_view where, std::string_view goType) {
  return Errf("json: cannot unmarshal {} into Go struct field {} of type {}", jsonTypeName(v), where, goType);
}

// The member for `key`, exact match first; nullptr when absent or null.
const json* field(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) {
    for (auto i = object.begin(); i != object.end(); ++i) {
      if (strings::EqualFoldASCII(i.key(), key)) {
        it = i;
        break;
      }
    }
  }
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

class decoder {
 public:
  decoder(const json& object, std::string structName) : object_(object), struct_(std::move(structName)) {}

  Result<void> String(std::string_view key, std::string* out) const {
    const json* v = field(object_, key);
    if (v == nullptr) return {};
    if (!v->is_string()) return Fail(typeError(*v, where(key), "string"));
    *out = v->get<std::string>();
    return {};
  }
  Result<void> Bool(std::string_view key, bool* out) const {
    const json* v = field(object_, key);
    if (v == nullptr) return {};
    if (!v->is_boolean()) return Fail(typeError(*v, where(key), "bool"));
    *out = v->get<bool>();
    return {};
  }
  Result<void> Int(std::string_view key) const {
    const json* v = field(object_, key);
    if (v == nullptr) return {};
    if (!v->is_number_integer() && !v->is_number_unsigned()) {
      if (v->is_number()) return Fail(Errf("json: cannot unmarshal number {} into Go struct field {} of type int",
                                           gojson::Marshal(*v), where(key)));
      return Fail(typeError(*v, where(key), "int"));
    }
    return {};
  }
  Result<void> Strings(std::string_view key, std::vector<std::string>* out) const {
    const json* v = field(object_, key);
    if (v == nullptr) return {};
    if (!v->is_array()) return Fail(typeError(*v, where(key), "[]string"));
    std::vector<std::string> items;
    for (const json& item : *v) {
      if (item.is_null()) {
        items.emplace_back();
      } else if (!item.is_string()) {
        return Fail(typeError(item, where(key), "string"));
      } else {
        items.push_back(item.get<std::string>());
      }
    }
    *out = std::move(items);
    return {};
  }
  // An object member: nullptr when absent or null, else the object.
  Result<const json*> Object(std::string_view key, std::string_view goType) const {
    const json* v = field(object_, key);
    if (v == nullptr) return nullptr;
    if (!v->is_object()) return Fail(typeError(*v, where(key), goType));
    return v;
  }
  std::string where(std::string_view key) const { return fmt::format("{}.{}", struct_, key); }

 private:
  const json& object_;
  std::string struct_;
};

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
  if (!doc.is_array()) {
    return Fail(Errf("json: cannot unmarshal {} into Go value of type []clientmanager.pluginListEntry",
                     jsonTypeName(doc)));
  }
  std::vector<Plugin> plugins;
  for (const json& item : doc) {
    Plugin p;
    if (!item.is_null()) {
      if (!item.is_object()) {
        return Fail(Errf("json: cannot unmarshal {} into Go value of type clientmanager.pluginListEntry",
                         jsonTypeName(item)));
      }
      decoder d(item, "pluginListEntry");
      TRYV(d.String("id", &p.ID));
      TRYV(d.String("version", &p.Version));
      TRYV(d.String("scope", &p.Scope));
      TRYV(d.Bool("enabled", &p.Enabled));
      TRYV(d.String("installPath", &p.InstallPath));
      TRYV(d.String("installedAt", &p.InstalledAt));
      TRYV(d.String("lastUpdated", &p.LastUpdated));
    }
    plugins.push_back(std::move(p));
  }
  return plugins;
}

// Installations of the state file: plugin id and its first installation.
Result<std::vector<Plugin>> decodeInstalledPlugins(std::string_view text) {
  json doc = TRY(parseDocument(text));
  if (doc.is_null()) return std::vector<Plugin>{};
  if (!doc.is_object()) {
    return Fail(Errf("json: cannot unmarshal {} into Go value of type clientmanager.installedPluginsFile",
                     jsonTypeName(doc)));
  }
  decoder file(doc, "installedPluginsFile");
  TRYV(file.Int("version"));
  const json* table = TRY(file.Object("plugins", "map[string][]clientmanager.installedPluginEntry"));

  std::vector<Plugin> plugins;
  if (table == nullptr) return plugins;
  for (auto it = table->begin(); it != table->end(); ++it) {
    const json& installs = it.value();
    if (installs.is_null()) continue;
    if (!installs.is_array()) {
      return Fail(Errf("json: cannot unmarshal {} into Go struct field installedPluginsFile.plugins of type "
                       "[]clientmanager.installedPluginEntry",
                       jsonTypeName(installs)));
    }
    // Every installation is decoded (as the reader of the whole file does);
    // the first one describes the plugin.
    std::vector<Plugin> entries;
    for (const json& install : installs) {
      Plugin p;
      if (!install.is_null()) {
        if (!install.is_object()) {
          return Fail(Errf("json: cannot unmarshal {} into Go struct field installedPluginsFile.plugins of type "
                           "clientmanager.installedPluginEntry",
                           jsonTypeName(install)));
        }
        decoder d(install, "installedPluginEntry");
        TRYV(d.String("scope", &p.Scope));
        TRYV(d.String("installPath", &p.InstallPath));
        TRYV(d.String("version", &p.Version));
        TRYV(d.String("installedAt", &p.InstalledAt));
        TRYV(d.String("lastUpdated", &p.LastUpdated));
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
  if (doc.is_null()) return m;
  if (!doc.is_object()) {
    return Fail(Errf("json: cannot unmarshal {} into Go value of type clientmanager.pluginManifest",
                     jsonTypeName(doc)));
  }
  decoder d(doc, "pluginManifest");
  std::string ignored;
  TRYV(d.String("name", &ignored));
  TRYV(d.String("description", &m.Description));
  TRYV(d.String("version", &ignored));
  const json* author = TRY(d.Object("author", "clientmanager.pluginAuthor"));
  if (author != nullptr) {
    decoder a(*author, "pluginManifest.author");
    TRYV(a.String("name", &m.Author));
    TRYV(a.String("email", &ignored));
  }
  TRYV(d.String("homepage", &m.Homepage));
  TRYV(d.String("repository", &m.Repository));
  TRYV(d.Strings("keywords", &m.Keywords));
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
