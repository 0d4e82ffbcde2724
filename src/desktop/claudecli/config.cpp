/*
 * Manages Claude Code's settings.json: it writes the endpoint, token and models, keeps one backup
 * of the user's original, and can restore it or strip the managed entries. WriteSettings takes the
 * backup before its first change, and RestoreBackup puts the original back and deletes the backup
 * folder, so a later write starts a new one. Edits go through a parsed JSON object, which lets
 * unrelated settings survive. The same env and model helpers build the provider record handed to
 * CC Switch. The checks at the end compare the stored values with the expected endpoint and key.
 */
#include "desktop/claudecli/config.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/fs.h"
#include "base/gojson.h"
#include "base/gotime.h"
#include "base/jsonrecord.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "desktop/ccswitch/db.h"

namespace veltrix::claudecli {
namespace {

using json = nlohmann::json;

std::string homeDir() { return env::HomeDir().value_or(""); }
std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// Replaces the file at its real path (links followed and kept, mode kept);
// with `owner_only` it loses group and other bits. A new one gets 0600 or
// 0644.
Result<void> writeFile(const std::string& path, std::string_view data, bool owner_only) {
  // The owner-only form is for content that holds the service key; the other keeps the mode the
  // file already has.
  if (owner_only) return fs::ReplaceFileOwnerOnly(path, data);
  return fs::ReplaceFile(path, data, fs::kRegularFile);
}

// Go's json.Unmarshal into map[string]any: an object, null as an empty one.
Result<json> parseObject(std::string_view data) {
  auto parsed = gojson::ParseGeneric(data);
  if (!parsed) return Fail(parsed.error());
  // An empty object lets callers look up and set members without a separate null case.
  if (parsed->is_null()) return json::object();
  if (!parsed->is_object()) {
    return Fail(Error("json: cannot unmarshal " + std::string(parsed->type_name()) +
                          " into Go value of type map[string]interface {}",
                      ErrorKind::kInvalidInput));
  }
  return parsed;
}

// A member of another type counts as absent, so a number or null in a hand-edited file gives ""
// instead of an exception from get.
std::string stringMember(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Sets the model list and the chosen model, leaving alone whatever has no new value: an empty list
// keeps the stored availableModels and a blank model keeps the stored one. With model_needs_list,
// model "x" and no models changes nothing; without the flag, "x" is still written.
void setModels(json& settings, const std::string& model, const std::vector<std::string>& models,
               bool model_needs_list) {
  std::vector<std::string> list = normalizeAvailableModels(models);
  if (!list.empty()) settings["availableModels"] = list;
  if (model_needs_list && list.empty()) return;
  std::string m = trimmed(model);
  if (!m.empty()) settings["model"] = m;
}

// Starts from a copy of the present env so that the user's other variables stay; an env that is
// not an object is replaced. ANTHROPIC_API_KEY is removed so that the settings do not carry a
// second credential beside the token.
void setManagedEnv(json& settings, const std::string& base_url, const std::string& token) {
  json env = json::object();
  if (auto it = settings.find("env"); it != settings.end() && it->is_object()) env = *it;
  env["ANTHROPIC_BASE_URL"] = base_url;
  env["ANTHROPIC_AUTH_TOKEN"] = token;
  env.erase("ANTHROPIC_API_KEY");
  settings["env"] = std::move(env);
}

}  // namespace

std::string GetVeltrixHomeDir() { return fs::Join({homeDir(), ".veltrix"}); }
std::string GetSettingsPath() { return fs::Join({homeDir(), ".claude", "settings.json"}); }
// The folder holds two files: metadata.json, whose presence means that a backup exists, and
// settings.json with the original bytes.
std::string GetBackupDir() { return fs::Join({GetVeltrixHomeDir(), "claude-config-backup"}); }
std::string GetBackupMetadataPath() { return fs::Join({GetBackupDir(), "metadata.json"}); }
std::string GetBackupContentPath() { return fs::Join({GetBackupDir(), "settings.json"}); }

namespace {

// metadata.json: written indented, read by Go's rules from the same table.
constexpr auto kBackupMetadataFields = jsonrecord::Fields<BackupMetadata>(
    "claudecli.BackupMetadata",
    jsonrecord::Field("version", &BackupMetadata::Version, jsonrecord::Omit::kNever, jsonrecord::GoInt{}),
    jsonrecord::Field("createdAt", &BackupMetadata::CreatedAt),
    jsonrecord::Field("settingsPath", &BackupMetadata::SettingsPath),
    jsonrecord::Field("fileExisted", &BackupMetadata::FileExisted));

}  // namespace

std::string BackupMetadata::ToJSON() const {
  gojson::Writer w(/*indent=*/true);
  jsonrecord::Write(w, kBackupMetadataFields, *this);
  return w.Take();
}

// A missing file comes back as kNotFound, which the callers treat as having no backup; damaged
// metadata is a different error and must not be mistaken for that.
Result<BackupMetadata> ReadBackupMetadata() {
  auto data = fs::ReadFile(GetBackupMetadataPath());
  if (!data) return Fail(data.error());
  auto parsed = gojson::Parse(*data);
  if (!parsed) return Fail(parsed.error());
  BackupMetadata m;
  m.Version = 0;  // absent reads as Go's zero
  TRYV(jsonrecord::Read(kBackupMetadataFields, *parsed, &m));
  // Metadata without a path falls back to the default settings file, so RestoreBackup has a target
  // to work on.
  if (m.SettingsPath.empty()) m.SettingsPath = GetSettingsPath();
  return m;
}

// The path is not used: there is one backup folder, whichever settings file is asked about.
Result<BackupStatus> GetBackupStatus(const std::string& /*settings_path*/) {
  auto m = ReadBackupMetadata();
  if (!m) {
    if (m.error().Is(ErrorKind::kNotFound)) return BackupStatus{};
    return Fail(m.error());
  }
  return BackupStatus{.exists = true, .metadata = *m};
}

// Records the state before this program's first change, including the case that there was no file
// at all. Unreadable metadata stops the call, so a damaged backup is not overwritten.
Result<void> EnsureBackup(const std::string& settings_path) {
  auto status = GetBackupStatus(settings_path);
  if (!status) return Fail(Error::Wrap("读取配置备份失败", status.error()));
  // An existing backup is kept: by now the settings file may hold managed values, and copying it
  // again would lose the user's original.
  if (status->exists) return {};
  if (auto r = fs::MkdirAll(GetBackupDir(), fs::kDirMode); !r) {
    return Fail(Error::Wrap("创建配置备份目录失败", r.error()));
  }
  BackupMetadata m;
  m.Version = 1;
  m.CreatedAt = gotime::Now();
  m.SettingsPath = settings_path;
  auto data = fs::ReadFile(settings_path);
  if (!data) {
    // A missing file is a valid original state and leaves no content file; RestoreBackup then
    // deletes the settings file. Other read errors stop here, before anything of the user's is
    // changed.
    if (!data.error().Is(ErrorKind::kNotFound)) return Fail(Error::Wrap("读取现有配置失败", data.error()));
  } else {
    m.FileExisted = true;
    // The bytes are stored as read, without parsing, so comments, formatting and even invalid JSON
    // come back unchanged on restore.
    if (auto r = fs::WriteFileAtomic(GetBackupContentPath(), *data, fs::kPrivateFile); !r) {
      return Fail(Error::Wrap("写入配置备份失败", r.error()));
    }
  }
  // Written last because its presence marks the backup as complete. If the content write fails, no
  // metadata exists and the next call starts over.
  if (auto r = fs::WriteFileAtomic(GetBackupMetadataPath(), m.ToJSON(), fs::kPrivateFile); !r) {
    return Fail(Error::Wrap("写入配置备份元数据失败", r.error()));
  }
  return {};
}

// Merges the endpoint, token and models into the settings file, after making sure that the
// original is backed up. A file that does not parse is replaced by one holding only the managed
// values, and its old bytes are kept first.
Result<void> WriteSettings(const std::string& settings_path, const std::string& base_url,
                           const std::string& auth_token, const std::string& model,
                           const std::vector<std::string>& models) {
  if (auto r = fs::MkdirAll(fs::Dir(settings_path), fs::kDirMode); !r) {
    return Fail(Error::Wrap("无法创建目录", r.error()));
  }
  // Whether this call takes the backup: then the backup holds the bytes of
  // a file that does not parse, otherwise they are kept beside it.
  auto before = GetBackupStatus(settings_path);
  if (!before) return Fail(Error::Wrap("读取配置备份失败", before.error()));
  // Must come before the write at the end, and a failure here ends the call with the settings file
  // untouched.
  TRYV(EnsureBackup(settings_path));

  json settings = json::object();
  if (auto data = fs::ReadFile(settings_path); data) {
    if (auto parsed = parseObject(*data); parsed) {
      settings = std::move(*parsed);
    } else if (before->exists) {
      TRYV(fs::KeepInvalidCopy(settings_path, *data));
    }
  }
  setManagedEnv(settings, base_url, auth_token);
  // The model is set only together with a usable list, so an empty list leaves the user's own
  // model in place.
  setModels(settings, model, models, /*model_needs_list=*/true);
  // The file holds the service API key: owner-only.
  return writeFile(settings_path, gojson::MarshalIndent(settings), /*owner_only=*/true);
}

// Needs a settings file that exists and parses; otherwise the read error is returned and nothing
// is written. It takes no backup, and it sets the model even when the list is empty.
Result<void> WriteManagedModels(const std::string& settings_path, const std::string& model,
                                const std::vector<std::string>& models) {
  auto settings = ReadSettings(settings_path);
  if (!settings) return Fail(settings.error());
  setModels(*settings, model, models, /*model_needs_list=*/false);
  return writeFile(settings_path, gojson::MarshalIndent(*settings), /*owner_only=*/false);
}

Result<void> WriteStatusLineCommand(const std::string& settings_path, const std::string& command) {
  if (auto r = fs::MkdirAll(fs::Dir(settings_path), fs::kDirMode); !r) {
    return Fail(Error::Wrap("无法创建目录", r.error()));
  }
  json settings = json::object();
  if (auto read = ReadSettings(settings_path); read) {
    // Only a missing file may start from an empty object. One that does not parse is refused,
    // since writing would discard the user's content.
    settings = std::move(*read);
  } else if (!read.error().Is(ErrorKind::kNotFound)) {
    return Fail(Error::Wrap("invalid settings.json", read.error()));
  }
  json line = json::object();
  line["type"] = "command";
  line["command"] = command;
  line["padding"] = 0.0;
  // Replaces the whole statusLine object, including members other than the three set here.
  settings["statusLine"] = std::move(line);
  return writeFile(settings_path, gojson::MarshalIndent(settings), /*owner_only=*/false);
}

// Answers false when the file is missing or broken or the member has another shape, so false does
// not prove that a readable file lacks the command. Outer blanks are ignored on both sides of the
// comparison.
bool HasStatusLineCommand(const std::string& settings_path, const std::string& command) {
  auto settings = ReadSettings(settings_path);
  if (!settings) return false;
  auto it = settings->find("statusLine");
  if (it == settings->end() || !it->is_object()) return false;
  auto cmd = it->find("command");
  if (cmd == it->end() || !cmd->is_string()) return false;
  return trimmed(cmd->get<std::string>()) == trimmed(command);
}

// Removes the managed variables and the model list without needing a backup. A file that cannot be
// read or parsed is left as it is, and the call still succeeds.
Result<void> ResetManagedSettings(const std::string& settings_path) {
  auto data = fs::ReadFile(settings_path);
  if (!data) return {};
  auto parsed = parseObject(*data);
  if (!parsed) return {};
  json& settings = *parsed;
  if (auto it = settings.find("env"); it != settings.end() && it->is_object()) {
    it->erase("ANTHROPIC_BASE_URL");
    it->erase("ANTHROPIC_AUTH_TOKEN");
    it->erase("ANTHROPIC_API_KEY");
    // An env left without members is dropped whole; one that holds other variables stays. The
    // iterator is still valid here, because the erasures above changed the inner object and not
    // settings.
    if (it->empty()) settings.erase(it);
  }
  settings.erase("availableModels");
  return writeFile(settings_path, gojson::MarshalIndent(settings), /*owner_only=*/false);
}

// Brings back the state the metadata describes: the saved bytes, or no file when there was none.
// The backup folder goes only after that worked, so a failed restore can be tried again.
Result<void> RestoreBackup() {
  auto m = ReadBackupMetadata();
  if (!m) {
    if (m.error().Is(ErrorKind::kNotFound)) return Fail("未找到可恢复的原始配置备份", ErrorKind::kNotFound);
    return Fail(Error::Wrap("读取原始配置备份失败", m.error()));
  }
  const std::string target = m->SettingsPath;
  if (m->FileExisted) {
    // The saved content is read before the target is touched, so a missing copy leaves the present
    // settings in place.
    auto data = fs::ReadFile(GetBackupContentPath());
    if (!data) return Fail(Error::Wrap("读取原始配置内容失败", data.error()));
    if (auto r = fs::MkdirAll(fs::Dir(target), fs::kDirMode); !r) {
      return Fail(Error::Wrap("创建配置目录失败", r.error()));
    }
    if (auto r = writeFile(target, *data, /*owner_only=*/false); !r) {
      return Fail(Error::Wrap("恢复原始配置失败", r.error()));
    }
  } else if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::Wrap("移除 Veltrix 创建的配置文件失败", syserr::PathError("remove", target, errno)));
  }
  // The whole folder, whatever else lies in it.
  std::error_code ec;
  // The overload with an error code reports failure without throwing. If it fails, the settings
  // are already restored although the call returns an error.
  std::filesystem::remove_all(GetBackupDir(), ec);
  if (ec) return Fail(Error::Wrap("清理配置备份失败", syserr::PathError("unlinkat", GetBackupDir(), ec.value())));
  return {};
}

// Unlike WriteSettings, this passes a missing file on as kNotFound, so each caller decides whether
// that means empty settings or a failure.
Result<json> ReadSettings(const std::string& settings_path) {
  auto data = fs::ReadFile(settings_path);
  if (!data) return Fail(data.error());
  return parseObject(*data);
}

Result<SettingsEnv> ReadSettingsEnv(const std::string& settings_path) {
  auto settings = ReadSettings(settings_path);
  if (!settings) return Fail(settings.error());
  SettingsEnv out;
  auto it = settings->find("env");
  // Without an env object the three values stay empty; that is success, so callers have to test
  // the strings themselves.
  if (it == settings->end() || !it->is_object()) return out;
  out.base_url = stringMember(*it, "ANTHROPIC_BASE_URL");
  out.auth_token = stringMember(*it, "ANTHROPIC_AUTH_TOKEN");
  out.api_key = stringMember(*it, "ANTHROPIC_API_KEY");
  return out;
}

// Takes the text before the first space: "1.0.44 (Claude Code)\n" gives "1.0.44". Trimming comes
// first, since a leading space would otherwise make the result empty.
std::string ParseVersion(const std::string& output) {
  std::string_view t = strings::TrimSpace(output);
  auto cut = strings::Cut(t, " ");
  return trimmed(cut.before);
}

// Trims the names, drops blank ones and keeps the first of equal ones, in the given order: {" opus
// ", "", "sonnet", "opus"} gives {"opus", "sonnet"}. Letter case counts.
std::vector<std::string> normalizeAvailableModels(const std::vector<std::string>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) {
    std::string t = trimmed(m);
    if (t.empty()) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || o == t;
    if (!seen) out.push_back(std::move(t));
  }
  return out;
}

// ---- CC Switch ----

namespace {

// The type and name together identify this program's row in CC Switch, so activation and the
// status check have to use the same pair. The prefix matters only when a new row is inserted.
constexpr const char* kAppType = "claude";
constexpr const char* kProviderName = "Veltrix";
constexpr const char* kIDPrefix = "veltrix-claude";

}  // namespace

// Builds the settings text for the CC Switch row: a base object with the managed env and models
// laid over it. The settings file itself is read at most, never written.
Result<std::string> buildCCSwitchSettingsConfig(const std::string& base_json, const std::string& settings_path,
                                                const std::string& endpoint, const std::string& key,
                                                const std::string& model, const std::vector<std::string>& models) {
  json settings = json::object();
  if (!strings::TrimSpace(base_json).empty()) {
    if (auto parsed = parseObject(base_json); parsed) settings = std::move(*parsed);
  }
  // Reached with a blank base, one that does not parse, and a plain "{}" alike: the user's
  // settings file then serves as the base. If that is missing too, the result holds just the
  // managed values; any other read error fails the call.
  if (settings.empty()) {
    auto own = ReadSettings(settings_path);
    if (own) {
      settings = std::move(*own);
    } else if (!own.error().Is(ErrorKind::kNotFound)) {
      return Fail(Error::Wrap("读取现有 Claude 配置失败", own.error()));
    }
  }
  setManagedEnv(settings, endpoint, key);
  // Here the model is set even without a list, unlike in WriteSettings.
  setModels(settings, model, models, /*model_needs_list=*/false);
  return gojson::Marshal(settings);
}

// Both records are read and the new settings built before the single write, so an error in any of
// these steps leaves CC Switch as it was. When its database does not exist, the first read returns
// the not-installed error.
Result<void> EnsureCCSwitchProviderActive(const std::string& settings_path, const std::string& endpoint,
                                          const std::string& key, const std::string& model,
                                          const std::vector<std::string>& models) {
  auto own = ccswitch::ReadProviderRecord(kAppType, kProviderName);
  if (!own) return Fail(own.error());
  auto current = ccswitch::ReadCurrentProviderRecord(kAppType);
  if (!current) return Fail(current.error());
  // The current provider's settings come first, so what the user had active carries over into this
  // program's row; the row's own old settings serve only when those are blank.
  std::string base = strings::TrimSpace(current->SettingsConfig).empty() ? own->SettingsConfig
                                                                         : current->SettingsConfig;
  auto config = buildCCSwitchSettingsConfig(base, settings_path, endpoint, key, model, models);
  if (!config) return Fail(config.error());
  return ccswitch::UpsertAndActivateProvider(kAppType, kProviderName, *config, kIDPrefix);
}

CCSwitchStatus CheckCCSwitchStatus(const std::string& endpoint, const std::string& key) {
  return ccswitch::CheckProviderStatus(kAppType, kProviderName, [&](const std::string& settings_config) {
    // Settings that do not parse count as not matching rather than as an error.
    auto parsed = parseObject(settings_config);
    if (!parsed) return false;
    auto env = parsed->find("env");
    if (env == parsed->end() || !env->is_object()) return false;
    // Trailing slashes are ignored on both sides, so an endpoint ending in "/" equals the same one
    // without it. The token has to be identical.
    return strings::TrimRight(stringMember(*env, "ANTHROPIC_BASE_URL"), "/") == strings::TrimRight(endpoint, "/") &&
           stringMember(*env, "ANTHROPIC_AUTH_TOKEN") == key;
  });
}

// ---- checks of the managed target ----

namespace {

bool blank(std::string_view s) { return strings::TrimSpace(s).empty(); }

// RFC 3339 with the fraction dropped and the stored offset kept.
std::string wholeSeconds(const gotime::Time& t) {
  gotime::Time copy = t;
  copy.nsec = 0;
  return gotime::FormatRFC3339(copy);
}

}  // namespace

// Gathers the backup, CC Switch and settings state in that order. On a failure the status filled
// so far is returned beside the error, so a caller can still show the earlier parts.
std::pair<ConfigStatus, std::optional<Error>> InspectConfig(const std::string& endpoint, const std::string& key) {
  ConfigStatus st;
  st.SettingsPath = GetSettingsPath();
  st.HasExistingConfig = fs::Exists(st.SettingsPath);

  auto backup = GetBackupStatus(st.SettingsPath);
  if (!backup) return {st, backup.error()};
  if (backup->exists) {
    st.HasBackup = true;
    // Once a backup exists, the file on disk may be this program's own, so the answer comes from
    // what the backup recorded about the original.
    st.HasExistingConfig = backup->metadata.FileExisted;
    st.BackupOriginalExists = backup->metadata.FileExisted;
    st.BackupCreatedAt = wholeSeconds(backup->metadata.CreatedAt);
  }

  // This check may also repair CC Switch's current id in its settings.json.
  CCSwitchStatus cc = CheckCCSwitchStatus(endpoint, key);
  st.CCSwitchAvail = cc.available;
  st.CCSwitchAdded = cc.added;
  if (cc.error) return {st, cc.error};

  auto env = ReadSettingsEnv(st.SettingsPath);
  if (!env) {
    // Having no settings file is a normal unconfigured state, so no error is returned.
    if (env.error().Is(ErrorKind::kNotFound)) return {st, std::nullopt};
    return {st, env.error()};
  }
  if (!env->base_url.empty()) {
    st.ApiUrl = env->base_url;
    // A matching URL is not enough: without a backup the value was not put there by WriteSettings.
    // The comparison is exact, trailing slash included.
    st.Configured = st.HasBackup && env->base_url == endpoint;
  }
  return {st, std::nullopt};
}

// Judges which values are in force. If either variable passed in is non-blank, the environment
// alone decides and the settings file is not read; otherwise the file's env is compared. Source
// tells which of them was used.
VerifyResult VerifyExpectedConfig(const std::string& settings_path, const std::string& expected_endpoint,
                                  const std::string& expected_key, const std::string& env_base_url,
                                  const std::string& env_auth_token) {
  VerifyResult r;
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
    // An empty token variable does not count against the result, since then only the URL comes
    // from the environment. A token that is set has to equal the expected key.
    r.Success = env_base_url == expected_endpoint && (env_auth_token.empty() || env_auth_token == expected_key);
    return r;
  }
  auto env = ReadSettingsEnv(settings_path);
  if (!env) {
    r.Source = "none";
    // The two warnings separate a missing file from every other failure, read errors included.
    r.Warnings.push_back(env.error().Is(ErrorKind::kNotFound) ? "settings.json 不存在" : "settings.json 格式错误");
    return r;
  }
  // An env holding nothing but ANTHROPIC_API_KEY passes this test and is judged below, where the
  // base URL and the auth token are what is compared.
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
