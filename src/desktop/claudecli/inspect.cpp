/*
 * Compares the settings file, the backup, CC Switch and given environment values with an expected
 * endpoint and key. InspectConfig fills one status step by step (backup, CC Switch, then the
 * settings env) and stops at the first error, returning the fields set so far.
 * VerifyExpectedConfig reads no environment itself: the caller passes the values in, and the
 * settings file is read only when both are blank.
 */
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/gotime.h"
#include "base/strings.h"
#include "desktop/claudecli/config.h"

namespace veltrix::claudecli {
namespace {

bool blank(std::string_view s) { return strings::TrimSpace(s).empty(); }

// RFC 3339 with the fraction dropped and the stored offset kept.
std::string wholeSeconds(const gotime::Time& t) {
  // Clearing the nanoseconds cuts rather than rounds: 12:00:05.9 becomes 12:00:05.
  gotime::Time copy = t;
  copy.nsec = 0;
  return gotime::FormatRFC3339(copy);
}

}  // namespace

std::pair<ConfigStatus, std::optional<Error>> InspectConfig(const std::string& endpoint, const std::string& key) {
  ConfigStatus st;
  st.SettingsPath = GetSettingsPath();
  st.HasExistingConfig = fs::Exists(st.SettingsPath);

  auto backup = GetBackupStatus(st.SettingsPath);
  if (!backup) return {st, backup.error()};
  if (backup->exists) {
    st.HasBackup = true;
    // After a managed write the settings file exists in any case, so its presence no longer tells
    // whether the user had one. The backup's record replaces the earlier answer.
    st.HasExistingConfig = backup->metadata.FileExisted;
    st.BackupOriginalExists = backup->metadata.FileExisted;
    st.BackupCreatedAt = wholeSeconds(backup->metadata.CreatedAt);
  }

  CCSwitchStatus cc = CheckCCSwitchStatus(endpoint, key);
  st.CCSwitchAvail = cc.available;
  st.CCSwitchAdded = cc.added;
  if (cc.error) return {st, cc.error};

  auto env = ReadSettingsEnv(st.SettingsPath);
  if (!env) {
    // Without a settings file ApiUrl stays empty and Configured stays false, while the backup and
    // CC Switch fields keep their values.
    if (env.error().Is(ErrorKind::kNotFound)) return {st, std::nullopt};
    return {st, env.error()};
  }
  if (!env->base_url.empty()) {
    st.ApiUrl = env->base_url;
    // A matching URL is not enough: without a backup, an endpoint the user entered by hand does
    // not count as configured.
    st.Configured = st.HasBackup && env->base_url == endpoint;
  }
  return {st, std::nullopt};
}

VerifyResult VerifyExpectedConfig(const std::string& settings_path, const std::string& expected_endpoint,
                                  const std::string& expected_key, const std::string& env_base_url,
                                  const std::string& env_auth_token) {
  VerifyResult r;
  // One value that is not blank is enough to make the environment the source. With only a token
  // set, the empty base URL differs from the endpoint, so the first warning is added and Success
  // is false.
  if (!blank(env_base_url) || !blank(env_auth_token)) {
    r.Source = "env";
    r.ActiveBaseURL = env_base_url;
    r.ActiveAPIKey = env_auth_token;
    if (env_base_url != expected_endpoint) {
      r.Warnings.push_back("环境变量 ANTHROPIC_BASE_URL 覆盖了 settings.json 配置");
    }
    if (!env_auth_token.empty() && env_auth_token != expected_key) {
      r.Warnings.push_back("环境变量 ANTHROPIC_AUTH_TOKEN 覆盖了 settings.json 配置");
    }
    // An empty token passes if the URL matches, but one made of spaces is not empty and is
    // compared as it stands.
    r.Success = env_base_url == expected_endpoint && (env_auth_token.empty() || env_auth_token == expected_key);
    return r;
  }
  auto env = ReadSettingsEnv(settings_path);
  if (!env) {
    r.Source = "none";
    r.Warnings.push_back(env.error().Is(ErrorKind::kNotFound) ? "settings.json 不存在" : "settings.json 格式错误");
    return r;
  }
  // An API key alone already counts as configuration: the source is then "settings", but Success
  // still depends on base_url and auth_token.
  if (env->base_url.empty() && env->auth_token.empty() && env->api_key.empty()) {
    r.Source = "none";
    r.Warnings.push_back("settings.json 中未配置 env");
    return r;
  }
  r.Source = "settings";
  r.ActiveBaseURL = env->base_url;
  r.ActiveAPIKey = env->auth_token;
  r.Success = env->base_url == expected_endpoint && env->auth_token == expected_key;
  return r;
}

}  // namespace veltrix::claudecli
