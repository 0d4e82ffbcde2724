// Status, checks, diagnosis and maintenance of the Codex CLI's setup.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fs.h"
#include "base/gojson.h"
#include "base/gotime.h"
#include "base/strings.h"
#include "desktop/claudecli/config.h"
#include "desktop/codexcli/codexcli.h"
#include "desktop/codexcli/config.h"
#include "foundation/applog/applog.h"
#include "foundation/buildconfig/buildconfig.h"
#include "platform/terminal/terminal.h"
#include "services/codexapp/codexapp.h"

namespace veltrix::codexapp {
namespace {

using json = nlohmann::json;

// GetConfig, VerifyConfig and Diagnose compare the active provider with this name. ResetConfig
// spells the name out in its own search text, so both have to change together.
constexpr const char* kProvider = "veltrix";

// Strips all slashes at the end, not just one: "a//" becomes "a", and a string made of slashes
// becomes empty.
std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Trimming comes before appending, so "host" and "host/" both give "host/v1".
std::string targetBaseURLOf(const std::string& endpoint) { return withoutTrailingSlashes(endpoint) + "/v1"; }

// Only trailing slashes are forgiven; a difference in case or path makes the URLs unequal.
bool sameURL(const std::string& a, const std::string& b) {
  return withoutTrailingSlashes(a) == withoutTrailingSlashes(b);
}

// The time is taken by value, so the caller's copy keeps its fraction of a second.
std::string wholeSeconds(gotime::Time t) {
  t.nsec = 0;
  return gotime::FormatRFC3339(t);
}

std::string home() { return claudecli::GetVeltrixHomeDir(); }

// Removes a file; a missing one is fine.
Result<void> removeFile(const std::string& path) {
  // The error_code overload reports failures without throwing. A missing file leaves the code
  // clear, and the extra comparison below also lets an explicit not-found code pass.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(ec.message());
  return {};
}

void add(std::vector<std::string>& list, const std::string& item) {
  list = codexcli::AppendUniqueStrings(list, {item});
}

}  // namespace

// These key names are what a reader of the JSON depends on, so renaming one breaks that reader.
// The API key is not among the fields.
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
      .Field("model", Model)
      .Field("modelProvider", ModelProvider)
      .Field("targetApiUrl", TargetApiUrl)
      .EndObject();
  return w.Take();
}

std::string Service::FindPath() const { return codexcli::FindPath(); }

// Whether the tool is installed depends on the path alone. If the version query fails, the result
// still says installed, with an empty version.
agentprogram::Installation Service::InstalledVersion() const {
  agentprogram::Installation found;
  const std::string path = FindPath();
  if (path.empty()) return found;
  found.installed = true;
  if (auto out = agentprogram::QueryVersion(path, options_.VersionQueryLimit)) {
    found.version = codexcli::ExtractSemver(*out);
  }
  return found;
}

// Gathers what it can and has no way to fail: a source that cannot be read leaves its fields at
// their defaults, and some such errors are logged. LatestVersion and UpdateAvailable are not
// filled in here.
Config Service::GetConfig() const {
  Config c;
  c.ConfigPath = codexcli::GetConfigPath();
  auto target = configValues();
  std::string targetURL;
  // Without a target, the target URL, the cc-switch fields and Configured keep their defaults.
  if (target) {
    targetURL = targetBaseURLOf(target->endpoint);
    c.TargetApiUrl = targetURL;
    codexcli::CCSwitchStatus cc = codexcli::CheckCCSwitchStatus(targetURL, target->key);
    if (cc.error) {
      applog::Errorf("[Config] 读取 Codex cc-switch 状态失败: {}", cc.error->message());
    } else {
      c.CCSwitchAvail = cc.available;
      c.CCSwitchAdded = cc.added;
    }
  }
  // This is the answer when there is no backup: whether a file is there now. A backup overrides it
  // below with whether a file existed when the backup was made, so a config present today can
  // still yield false.
  c.HasExistingConfig = fs::Exists(c.ConfigPath);
  auto backup = codexcli::GetBackupStatus(home(), c.ConfigPath);
  if (!backup) {
    applog::Errorf("[Config] 读取 Codex 备份状态失败: {}", backup.error().message());
  } else if (backup->exists) {
    c.HasBackup = true;
    c.HasExistingConfig = backup->metadata.FileExisted;
    c.BackupOriginalExists = backup->metadata.FileExisted;
    c.BackupCreatedAt = wholeSeconds(backup->metadata.CreatedAt);
  }
  const agentprogram::Installation found = InstalledVersion();
  c.Installed = found.installed;
  c.CurrentVersion = found.version;
  if (auto text = fs::ReadFile(c.ConfigPath)) {
    c.ModelProvider = codexcli::ExtractTOMLString(*text, "model_provider");
    // A blank model leaves the default of the Model field in place instead of overwriting it with
    // an empty string.
    if (std::string m(strings::TrimSpace(codexcli::ExtractTOMLString(*text, "model"))); !m.empty()) c.Model = m;
    // The base_url is read from the section of the provider that is active, so with no
    // model_provider the URL stays empty.
    if (!c.ModelProvider.empty()) {
      c.ApiUrl =
          std::string(strings::TrimSpace(codexcli::ExtractProviderTOMLString(*text, c.ModelProvider, "base_url")));
    }
    // All three conditions must hold: a backup exists, the provider is ours and the URL matches.
    // With the endpoint "host/" the target is "host/v1", and a file holding "host/v1/" still
    // matches. The API key is not compared here; VerifyConfig does that.
    if (target) c.Configured = c.HasBackup && c.ModelProvider == kProvider && sameURL(c.ApiUrl, targetURL);
  }
  return c;
}

// A setup that is not ours is left untouched and counts as success, so callers need not check
// first.
Result<void> Service::SyncManagedModelsIfConfigured(const RuntimeModelConfig& models) {
  Config c = GetConfig();
  if (!c.Configured) return {};
  // The model now in the file is handed over along with the available ones, so that the choice can
  // take it into account.
  const std::string model = resolveManagedCodexModel(currentCodexModel(c.ConfigPath), models.Models());
  if (auto r = codexcli::SyncManagedModels(home(), c.ConfigPath, model, models.Models()); !r) {
    applog::Errorf("[Config] 同步 Codex 托管模型失败: {}", r.error().message());
    return Fail(r.error());
  }
  applog::Infof("[Config] 已同步 Codex 托管模型: {}", c.ConfigPath);
  return {};
}

// A missing target fails before anything is written. WriteSettings gets a default-constructed
// model configuration here.
Result<void> Service::SetConfig() {
  applog::Infof("[Config] 开始写入 Codex 配置");
  auto target = configValues();
  if (!target) return Fail(Error::Wrap("获取 Codex 配置失败", target.error()));
  return WriteSettings(target->endpoint, target->key, RuntimeModelConfig{}, false);
}

// Undoes the managed setup in one of two ways. With a backup it hands over to RestoreConfig;
// without one it deletes the config file and the managed model catalogue. A missing file, or one
// without our provider, is left alone and counts as success.
Result<void> Service::ResetConfig() {
  const std::string path = codexcli::GetConfigPath();
  auto text = fs::ReadFile(path);
  if (!text) {
    if (text.error().Is(ErrorKind::kNotFound)) return {};
    return Fail(Error::Wrap("读取 Codex 配置失败", text.error()));
  }
  // This is a plain text search, so the code that writes the file has to keep exactly this spacing
  // around the equals sign.
  if (text->find("model_provider = \"veltrix\"") == std::string::npos) return {};
  auto backup = codexcli::GetBackupStatus(home(), path);
  if (!backup) return Fail(Error::Wrap("读取 Codex 备份状态失败", backup.error()));
  if (backup->exists) return RestoreConfig();
  if (auto r = removeFile(path); !r) return Fail(Error::Wrap("移除 Codex 配置失败", r.error()));
  TRYV(codexcli::RemoveManagedModelCatalog(home()));
  applog::Infof("[Config] 已重置 Codex 配置: {}", path);
  return {};
}

// Puts the target file back first and deletes the backup afterwards. If restoring fails, the
// backup is still there for another try.
Result<void> Service::RestoreConfig() {
  auto meta = codexcli::ReadBackupMetadata(home());
  if (!meta) {
    if (meta.error().Is(ErrorKind::kNotFound)) return Fail("未找到可恢复的 Codex 原始配置备份", ErrorKind::kNotFound);
    return Fail(Error::Wrap("读取 Codex 原始配置备份失败", meta.error()));
  }
  // The path recorded with the backup wins over the present one, because that is the file the
  // backup was taken from.
  const std::string target = meta->ConfigPath.empty() ? codexcli::GetConfigPath() : meta->ConfigPath;
  // When no file existed at backup time, restoring means removing the one that has been created
  // since.
  if (meta->FileExisted) {
    auto content = fs::ReadFile(codexcli::GetBackupContentPath(home()));
    if (!content) return Fail(Error::Wrap("读取 Codex 原始配置内容失败", content.error()));
    if (auto r = fs::MkdirAll(fs::Dir(target), fs::kDirMode); !r) {
      return Fail(Error::Wrap("创建 Codex 配置目录失败", r.error()));
    }
    // The lock covers the replacement and is released at the end of this block, before the backup
    // is cleaned up.
    fs::PathLock lock(target);
    if (auto r = fs::ReplaceFile(target, *content, fs::kRegularFile); !r) {
      return Fail(Error::Wrap("恢复 Codex 原始配置失败", r.error()));
    }
  } else if (auto r = removeFile(target); !r) {
    return Fail(Error::Wrap("移除 Veltrix 创建的 Codex 配置文件失败", r.error()));
  }
  std::error_code ec;
  // A backup folder that is already gone is not an error for remove_all.
  std::filesystem::remove_all(codexcli::GetBackupDir(home()), ec);
  if (ec) return Fail(Error::Wrap("清理 Codex 配置备份失败", Error(ec.message())));
  TRYV(codexcli::RemoveManagedModelCatalog(home()));
  applog::Infof("[Config] 已恢复 Codex 原始配置: {}", target);
  return {};
}

// Problems are reported as warnings, not as an error. Source tells how far the check got: unset
// without a target, "none" when the config could not be read, "config" once it was.
VerifyResult Service::VerifyConfig() const {
  VerifyResult r;
  auto target = configValues();
  if (!target) {
    r.Warnings = {"无法获取预期 Codex 配置: " + target.error().message()};
    return r;
  }
  auto text = fs::ReadFile(codexcli::GetConfigPath());
  if (!text) {
    r.Source = "none";
    r.Warnings = {"config.toml 不存在"};
    return r;
  }
  r.Source = "config";
  ProviderConfig active = activeCodexProviderConfig(*text);
  r.ActiveBaseURL = active.base_url;
  // The result carries the masked token, while the comparison below uses the raw one.
  r.ActiveAPIKey = codexcli::MaskSecret(active.token);
  if (active.provider != kProvider) r.Warnings.push_back("model_provider 不是 veltrix");
  // Success rests on the URL and the token. A different provider name adds a warning but does not
  // change Success, so a successful result can still carry a warning.
  r.Success = sameURL(active.base_url, targetBaseURLOf(target->endpoint)) && active.token == target->key;
  // The general message is a fallback for a mismatch that no earlier warning explains.
  if (!r.Success && r.Warnings.empty()) r.Warnings = {"Codex 配置与当前 Veltrix 目标不一致"};
  return r;
}

// Collects findings into three lists and then builds the report. It reads the config text itself,
// besides calling GetConfig, because it also shows the masked token, which Config does not carry.
json Service::Diagnose() const {
  Config c = GetConfig();
  const std::string exe = codexcli::FindPath();
  const std::string userHome = env::HomeDir().value_or("");
  auto target = configValues();
  std::vector<std::string> paths, issues, suggestions;

  if (!exe.empty()) {
    add(paths, "✓ codex 命令可用: " + exe);
  } else {
    add(issues, "未找到 codex 可执行文件，Codex 未安装");
    add(suggestions, "请先通过首页安装 Codex");
  }
  if (!c.ConfigPath.empty()) add(paths, "Config: " + c.ConfigPath);
  if (auto text = fs::ReadFile(c.ConfigPath)) {
    if (std::string model = codexcli::firstTopLevelModel(*text); !model.empty()) add(paths, "Config model: " + model);
    ProviderConfig active = activeCodexProviderConfig(*text);
    if (!active.provider.empty()) {
      add(paths, "Config model_provider: " + active.provider);
      if (active.provider != kProvider) {
        add(issues, "model_provider 当前不是 veltrix");
        add(suggestions, "通过一键配置功能恢复 Veltrix 托管配置");
      }
    } else {
      add(issues, "config.toml 中未配置 model_provider");
      add(suggestions, "通过一键配置功能设置 model_provider = \"veltrix\"");
    }
    if (!active.base_url.empty()) {
      add(paths, "Config base_url: " + active.base_url);
      // With no target there is nothing to compare against; that case shows up as a warning from
      // VerifyConfig below.
      if (target && !sameURL(active.base_url, targetBaseURLOf(target->endpoint))) {
        add(issues, "base_url 配置不匹配，当前: " + active.base_url + "，预期: " + targetBaseURLOf(target->endpoint));
        add(suggestions, "点击一键修复更新 Codex 代理地址");
      }
    } else {
      add(issues, "config.toml 中未配置 base_url");
      add(suggestions, "通过一键配置功能设置 Codex 代理地址");
    }
    if (!active.token.empty()) {
      add(paths, "Config experimental_bearer_token: " + codexcli::MaskSecret(active.token));
    } else {
      add(issues, "config.toml 中未配置 experimental_bearer_token");
      add(suggestions, "通过一键配置功能设置 Codex API Key");
    }
  } else {
    add(issues, "config.toml 不存在或无法读取");
    add(suggestions, "通过一键配置功能生成 config.toml");
  }
  // Binding the loop to the member keeps the whole temporary result alive until the loop ends.
  // These warnings join the issues without a suggestion of their own.
  for (const std::string& w : VerifyConfig().Warnings) add(issues, w);
  if (c.HasBackup) add(paths, "Backup: " + codexcli::GetBackupDir(home()));

  const std::string platform = buildconfig::Platform();
  json report = json::object();
  report["installed"] = c.Installed;
  report["version"] = c.CurrentVersion;
  report["paths"] = paths;
  report["issues"] = issues;
  report["suggestions"] = suggestions;
  // This has to come after the last issue has been added, including the warnings from
  // VerifyConfig.
  report["hasIssues"] = !issues.empty();
  // The platform text is split at its first slash: "linux/amd64" gives the os "linux" and the arch
  // "amd64".
  report["systemInfo"] = json{
      {"os", std::string(strings::Cut(platform, "/").before)},
      {"arch", std::string(strings::Cut(platform, "/").after)},
      {"home", userHome},
      {"version", buildconfig::CompilerVersion()},
      {"appVersion", buildconfig::Version()},
  };
  return report;
}

// Writing the config decides the outcome; the result of the PATH change is deliberately dropped.
Result<void> Service::RepairEnv() {
  if (auto r = SetConfig(); !r) return Fail(Error::Wrap("修复配置失败", r.error()));
  (void)codexcli::EnsureInUnixPath();
  return {};
}

Result<void> Service::OpenTerminal() const {
  // A hook in the options replaces the platform's terminal when it is set.
  if (options_.OpenTerminal) return options_.OpenTerminal("codex");
  return platform::OpenTerminal("codex");
}

}  // namespace veltrix::codexapp
