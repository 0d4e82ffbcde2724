/*
 * Reads and writes the status line settings of two agent programs and installs the drawing program
 * for Claude Code. Claude Code's settings are kept in a JSON file and Codex's items go through
 * clientmanager, yet both travel in the same Config record. Install works in a fixed order, and
 * CheckInstalled later looks at the program file and the command setting it leaves behind. Stored
 * settings are read leniently by GetConfig, while FromJSON rejects values of the wrong type.
 */
#include "services/statusline/statusline.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/gojson.h"
#include "desktop/claudecli/config.h"
#include "foundation/clientmanager/mcp.h"
#include "foundation/embed/embed.h"

namespace veltrix::statusline {
namespace {

using json = nlohmann::json;

// Shared by the compact and the indented form, so both keep the key order port, show, compact.
void writeConfig(gojson::Writer& w, const Config& c) {
  w.BeginObject().Field("port", c.Port).Key("show").Strings(c.Show).Field("compact", c.Compact).EndObject();
}

// The list of texts of `j`, or nullopt when it is not a list of texts.
std::optional<std::vector<std::string>> textList(const json& j) {
  if (!j.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : j) {
    // One item that is not text rejects the whole list: ["model", 3] gives nullopt, not ["model"].
    // An empty array is valid and gives an empty list.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

std::string Config::ToJSON() const {
  gojson::Writer w;
  writeConfig(w, *this);
  return w.Take();
}

std::string Config::ToIndentedJSON() const {
  gojson::Writer w(true);
  writeConfig(w, *this);
  return w.Take();
}

Result<Config> Config::FromJSON(const json& j) {
  Config c;
  // A null record counts as one with no keys, so the defaults come back without an error.
  if (j.is_null()) return c;
  if (!j.is_object()) return Fail("status line config must be an object", ErrorKind::kInvalidInput);
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("port must be a string", ErrorKind::kInvalidInput);
    c.Port = it->get<std::string>();
  }
  if (auto it = j.find("show"); it != j.end()) {
    // Null means different things per key: here it empties the list, while a null port or compact
    // keeps its default.
    if (it->is_null()) {
      c.Show.clear();
    } else {
      auto list = textList(*it);
      if (!list) return Fail("show must be a list of strings", ErrorKind::kInvalidInput);
      c.Show = std::move(*list);
    }
  }
  if (auto it = j.find("compact"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail("compact must be bool", ErrorKind::kInvalidInput);
    c.Compact = it->get<bool>();
  }
  return c;
}

std::string InstallCheck::ToJSON() const {
  gojson::Writer w;
  w.BeginObject().Field("binExists", BinExists);
  if (!BinPath.empty()) w.Field("binPath", BinPath);
  w.Field("configured", Configured).Field("installed", Installed).EndObject();
  return w.Take();
}

std::vector<std::string> DefaultCodexItems() { return {"model-with-reasoning", "context-remaining", "current-dir"}; }

std::string Service::configDir() const { return claudecli::GetVeltrixHomeDir(); }
std::string Service::configPath() const { return fs::Join({configDir(), "statusline.json"}); }
std::string Service::binPath() const { return fs::Join({configDir(), "statusline-bin"}); }

Config Service::GetConfig() const {
  Config c;
  auto data = fs::ReadFile(configPath());
  if (!data) return c;
  // With exceptions off, malformed text yields a discarded value. That is not an object, so the
  // check below returns the defaults for a broken file as well.
  json j = json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return c;
  // Each key of the right type replaces its default; the others keep it.
  if (auto it = j.find("port"); it != j.end() && it->is_string()) c.Port = it->get<std::string>();
  if (auto it = j.find("show"); it != j.end()) {
    // {"show":null} selects no fields, whereas {"show":[1]} is not a list of texts and keeps the
    // five default ones.
    if (it->is_null()) {
      c.Show.clear();
    } else if (auto list = textList(*it)) {
      c.Show = std::move(*list);
    }
  }
  if (auto it = j.find("compact"); it != j.end() && it->is_boolean()) c.Compact = it->get<bool>();
  return c;
}

Result<void> Service::SaveConfig(const Config& c) const {
  // The folder may not exist on a first save, so it is made before the file is written.
  TRYV(fs::MkdirAll(configDir(), fs::kDirMode));
  return fs::ReplaceFile(configPath(), c.ToIndentedJSON(), fs::kRegularFile);
}

Config Service::GetCodexConfig() const {
  Config c;
  // Config starts out with the port default of the Claude Code line; it is blanked so that the
  // Codex record does not report it.
  c.Port = "";
  c.Compact = false;
  auto items = clientmanager::GetCodexStatusLineItems();
  // Defaults stand in when the read fails or nothing is found. Items marked as found are returned
  // as they are, even if the list is empty.
  if (!items || !items->found) {
    c.Show = DefaultCodexItems();
  } else {
    c.Show = items->items;
  }
  return c;
}

Result<void> Service::SaveCodexConfig(const Config& c) const { return clientmanager::SaveCodexStatusLineItems(c.Show); }

Result<void> Service::Install(const Config& c) const {
  // The command setting is written last, so a failure in either earlier step leaves Claude Code's
  // own settings untouched. Nothing is rolled back: a saved statusline.json stays even if the
  // extraction fails.
  if (auto r = SaveConfig(c); !r) return Fail(Error::Wrap("save config failed", r.error()));
  if (auto r = embed::ExtractStatusLine(binPath()); !r)
    return Fail(Error::Wrap("extract statusline failed", r.error()));
  return claudecli::WriteStatusLineCommand(claudecli::GetSettingsPath(), binPath());
}

InstallCheck Service::CheckInstalled() const {
  InstallCheck ck;
  const std::string bin = binPath();
  ck.BinExists = fs::Exists(bin);
  if (ck.BinExists) ck.BinPath = bin;
  ck.Configured = claudecli::HasStatusLineCommand(claudecli::GetSettingsPath(), bin);
  // Either half alone does not count: a program file nobody points at, or a setting whose program
  // file is gone, gives Installed false.
  ck.Installed = ck.BinExists && ck.Configured;
  return ck;
}

std::string AvailableField::ToJSON() const {
  gojson::Writer w;
  w.BeginObject().Field("description", description).Field("id", id).Field("name", name).EndObject();
  return w.Take();
}

std::vector<AvailableField> Service::AvailableFields() const {
  const char* table[][3] = {
      {"model", "Model", "当前使用的模型名称"}, {"provider", "Provider", "当前活跃的供应商"},
      {"health", "Health", "供应商健康状态"},   {"context", "Context", "上下文窗口使用率"},
      {"cost", "Cost", "当前会话费用"},         {"requests", "Requests", "今日请求数"},
      {"tokens", "Tokens", "今日 Token 用量"},  {"success_rate", "Success Rate", "请求成功率"},
      {"latency", "Latency", "平均延迟"},       {"dir", "Directory", "当前工作目录"},
      {"git", "Git Branch", "当前 Git 分支"},
  };
  std::vector<AvailableField> out;
  // Each row is id, name, description, and the row order is the order of the returned list.
  for (const auto& row : table) out.push_back(AvailableField{.id = row[0], .name = row[1], .description = row[2]});
  return out;
}

}  // namespace veltrix::statusline
