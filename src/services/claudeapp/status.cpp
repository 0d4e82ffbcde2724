// Status, checks, diagnosis and maintenance of Claude Code's setup.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/gojson.h"
#include "base/strings.h"
#include "desktop/claudecli/claudecli.h"
#include "desktop/claudecli/config.h"
#include "foundation/applog/applog.h"
#include "foundation/buildconfig/buildconfig.h"
#include "platform/terminal/terminal.h"
#include "services/claudeapp/claudeapp.h"

namespace veltrix::claudeapp {
namespace {

using json = nlohmann::json;

// A missing key or a value that is not an array gives an empty list, and elements that are not
// strings are dropped. Diagnose can therefore read a detector's report without type errors.
std::vector<std::string> stringsOf(const json& report, const char* key) {
  std::vector<std::string> out;
  auto it = report.find(key);
  if (it == report.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

// Surrounding whitespace is ignored, and a blank key stays empty so the page can tell "not set"
// from "set". A 20-byte key shows its first 8 and last 4 bytes around "...", while a 10-byte key
// shows just its first 4.
std::string maskKey(std::string_view key) {
  std::string t(strings::TrimSpace(key));
  if (t.empty()) return "";
  if (t.size() > 12) return t.substr(0, 8) + "..." + t.substr(t.size() - 4);
  return t.substr(0, std::min<size_t>(4, t.size())) + "...";
}

// The quoted names are what the page reads, so renaming a C++ member must not change them.
std::string Config::ToJSON() const {
  gojson::Writer w;
  w.BeginObject()
      .Field("configured", Configured)
      .Field("apiUrl", ApiUrl)
      .Field("configPath", ConfigPath)
      .Field("ccSwitchAvail", CCSwitchAvail)
      .Field("ccSwitchAdded", CCSwitchAdded)
      .Field("installed", Installed)
      .Field("currentVersion", CurrentVersion)
      .Field("latestVersion", LatestVersion)
      .Field("updateAvailable", UpdateAvailable)
      .Field("hasExistingConfig", HasExistingConfig)
      .Field("hasBackup", HasBackup)
      .Field("backupCreatedAt", BackupCreatedAt)
      .Field("backupOriginalExists", BackupOriginalExists)
      .EndObject();
  return w.Take();
}

// ShellConflicts is already encoded as JSON when it gets here, so it goes in raw; a normal field
// would quote it as text. The keys are written as stored, which is why CheckEnv masks them
// beforehand.
std::string EnvCheckResult::ToJSON() const {
  gojson::Writer w;
  w.BeginObject()
      .Field("hasEnvConflict", HasEnvConflict)
      .Field("envBaseURL", EnvBaseURL)
      .Field("envAPIKey", EnvAPIKey)
      .Field("settingsBaseURL", SettingsBaseURL)
      .Field("settingsAPIKey", SettingsAPIKey)
      .Field("claudeInstalled", ClaudeInstalled)
      .Field("claudeVersion", ClaudeVersion)
      .Key("shellConflicts")
      .Raw(claudecli::ShellConflictsJSON(ShellConflicts))
      .EndObject();
  return w.Take();
}

// Calling an empty std::function throws, so a missing callback is turned into an ordinary error
// that callers can handle.
Result<managedruntime::Target> Service::configValues() const {
  if (!options_.ConfigValues) return Fail("config values callback not configured");
  return options_.ConfigValues();
}

std::string Service::FindPath() const { return claudecli::FindPath(); }

agentprogram::Installation Service::InstalledVersion() const { return installedVersion(false); }

// An executable that is found but fails its version query gives the same default result as no
// executable at all. The log flag lets CheckEnv record the details while GetConfig and
// InstalledVersion stay quiet.
agentprogram::Installation Service::installedVersion(bool log) const {
  const std::string path = FindPath();
  if (path.empty()) {
    if (log) applog::Infof("[Config] 未检测到 Claude Code");
    return {};
  }
  if (log) applog::Infof("[Config] 检测到 Claude Code: {}", path);
  auto out = agentprogram::QueryVersion(path, options_.VersionQueryLimit);
  if (!out) {
    if (log) applog::Errorf("[Config] 获取 Claude Code 版本失败: {}", out.error().message());
    return {};
  }
  std::string version = claudecli::ParseVersion(*out);
  if (log) applog::Infof("[Config] Claude Code 版本: {}", version);
  return {.installed = true, .version = version};
}

// Fills the record in stages and returns what it has when a later stage fails. The settings path
// and installed version are set first, so the page still gets them without a managed target or a
// readable configuration. LatestVersion and UpdateAvailable are not filled here.
Config Service::GetConfig() const {
  Config c;
  c.ConfigPath = claudecli::GetSettingsPath();
  const agentprogram::Installation found = installedVersion(false);
  c.Installed = found.installed;
  c.CurrentVersion = found.version;
  auto target = configValues();
  if (!target) return c;
  auto [st, err] = claudecli::InspectConfig(target->endpoint, target->key);
  if (err) {
    applog::Errorf("[Config] 读取 Claude Code 配置状态失败: {}", err->message());
    return c;
  }
  c.Configured = st.Configured;
  c.ApiUrl = st.ApiUrl;
  c.ConfigPath = st.SettingsPath;
  c.CCSwitchAvail = st.CCSwitchAvail;
  c.CCSwitchAdded = st.CCSwitchAdded;
  c.HasExistingConfig = st.HasExistingConfig;
  c.HasBackup = st.HasBackup;
  c.BackupCreatedAt = st.BackupCreatedAt;
  c.BackupOriginalExists = st.BackupOriginalExists;
  return c;
}

Result<void> Service::SyncManagedModelsIfConfigured(const RuntimeModelConfig& models) {
  Config c = GetConfig();
  // A setup that is not managed counts as success and its file is left alone. GetConfig sets
  // Configured only after a successful inspection, so a missing target or a failed inspection does
  // not reach the write either.
  if (!c.Configured) return {};
  const std::vector<std::string>& list = models.Models();
  // The model now in the file is the starting point for the choice, and it is read from the same
  // path that is written below.
  const std::string model = resolveManagedModel(currentClaudeModel(c.ConfigPath), list);
  if (auto r = claudecli::WriteManagedModels(c.ConfigPath, model, list); !r) {
    applog::Errorf("[Config] 同步 Claude Code 托管模型失败: {}", r.error().message());
    return Fail(r.error());
  }
  applog::Infof("[Config] 已同步 Claude Code 托管模型: {}", c.ConfigPath);
  return {};
}

Result<void> Service::SetConfig() {
  applog::Infof("[Config] 开始写入 Claude Code 配置");
  auto target = configValues();
  if (!target) {
    applog::Errorf("[Config] 获取配置失败: {}", target.error().message());
    return Fail(Error::Wrap("获取配置失败", target.error()));
  }
  // Passes an empty model configuration and leaves out the CC Switch sync, so this write concerns
  // the endpoint and key.
  return WriteSettings(target->endpoint, target->key, RuntimeModelConfig{}, false);
}

Result<void> Service::RepairEnv() {
  if (auto r = SetConfig(); !r) return Fail(Error::Wrap("修复配置失败", r.error()));
  return {};
}

Result<void> Service::ResetConfig() { return claudecli::ResetManagedSettings(claudecli::GetSettingsPath()); }

Result<void> Service::RestoreConfig() {
  TRYV(claudecli::RestoreBackup());
  applog::Infof("[Config] 已恢复 Claude Code 原始配置: {}", claudecli::GetSettingsPath());
  return {};
}

// Gathers three sources: this process's environment, the settings file and the optional shell
// detector. An unreadable settings file just leaves its two fields empty.
EnvCheckResult Service::CheckEnv() const {
  EnvCheckResult r;
  const agentprogram::Installation found = installedVersion(true);
  r.ClaudeInstalled = found.installed;
  r.ClaudeVersion = found.version;
  r.EnvBaseURL = env::Get("ANTHROPIC_BASE_URL");
  r.EnvAPIKey = env::Get("ANTHROPIC_AUTH_TOKEN");
  // One variable being set is enough for a conflict, even if its value equals the one in the
  // settings file; the two are not compared.
  r.HasEnvConflict = !r.EnvBaseURL.empty() || !r.EnvAPIKey.empty();
  if (auto s = claudecli::ReadSettingsEnv(claudecli::GetSettingsPath())) {
    r.SettingsBaseURL = s->base_url;
    r.SettingsAPIKey = s->auth_token;
  }
  if (options_.DetectShellConflicts) {
    r.ShellConflicts = options_.DetectShellConflicts();
    if (!r.ShellConflicts.empty()) r.HasEnvConflict = true;
  }
  // Masking comes last, so the conflict test above works on the raw values. The base URLs are
  // returned unmasked.
  r.EnvAPIKey = maskKey(r.EnvAPIKey);
  r.SettingsAPIKey = maskKey(r.SettingsAPIKey);
  return r;
}

VerifyResult Service::VerifyConfig() const {
  applog::Infof("[Config] 开始验证配置");
  VerifyResult r;
  auto target = configValues();
  if (!target) {
    r.Warnings.push_back("无法获取预期配置: " + target.error().message());
    return r;
  }
  // The comparison needs the full keys, so the active key is masked only afterwards. The log line
  // in between names just the outcome and the source.
  r = claudecli::VerifyExpectedConfig(claudecli::GetSettingsPath(), target->endpoint, target->key,
                                      env::Get("ANTHROPIC_BASE_URL"), env::Get("ANTHROPIC_AUTH_TOKEN"));
  applog::Infof("[Config] 验证结果: success={}, source={}", r.Success, r.Source);
  r.ActiveAPIKey = maskKey(r.ActiveAPIKey);
  return r;
}

json Service::Diagnose() const {
  json report = options_.DetectClaudeCode ? options_.DetectClaudeCode() : json::object();
  // Looking up a string key for writing throws on a JSON array or scalar, so any other kind of
  // report is replaced by an empty object.
  if (!report.is_object()) report = json::object();
  // The version is added only when the existing values are all strings; a mixed object stays as it
  // is. An empty systemInfo passes the test and gets the version.
  if (auto it = report.find("systemInfo"); it != report.end() && it->is_object()) {
    bool allText = true;
    for (const auto& [k, v] : it->items()) allText = allText && v.is_string();
    if (allText) (*it)["appVersion"] = buildconfig::Version();
  }
  std::vector<std::string> paths = stringsOf(report, "paths");
  std::vector<std::string> issues = stringsOf(report, "issues");
  std::vector<std::string> suggestions = stringsOf(report, "suggestions");
  // If the target or the settings cannot be read, the comparison is skipped without adding an
  // issue, and the detector's findings stand alone.
  if (auto target = configValues()) {
    if (auto s = claudecli::ReadSettingsEnv(claudecli::GetSettingsPath())) {
      if (s->base_url == target->endpoint) {
        paths.push_back("✓ ANTHROPIC_BASE_URL 配置正确");
      } else {
        issues.push_back("ANTHROPIC_BASE_URL 配置不匹配，当前: " + s->base_url + "，预期: " + target->endpoint);
        suggestions.push_back("点击一键修复更新代理地址");
      }
      // The address mismatch above prints both values, but a token mismatch is reported without
      // either, because this text goes into the report.
      if (s->auth_token == target->key) {
        paths.push_back("✓ ANTHROPIC_AUTH_TOKEN 配置正确");
      } else {
        issues.push_back("ANTHROPIC_AUTH_TOKEN 配置不匹配");
        suggestions.push_back("点击一键修复更新 API Key");
      }
      if (!s->api_key.empty()) {
        issues.push_back("存在旧的 ANTHROPIC_API_KEY 配置，应移除");
        suggestions.push_back("点击一键修复清除旧配置");
      }
    }
  }
  // The flag is recomputed from the merged list, replacing any value the detector gave: one
  // detector issue plus a token mismatch makes two issues and true. The three lists are written
  // back as arrays even when empty.
  report["hasIssues"] = !issues.empty();
  report["paths"] = paths;
  report["issues"] = issues;
  report["suggestions"] = suggestions;
  return report;
}

Result<void> Service::OpenTerminal() const {
  if (options_.OpenTerminal) return options_.OpenTerminal("claude");
  return platform::OpenTerminal("claude");
}

}  // namespace veltrix::claudeapp
