// The Codex side of CC Switch: the "codex" provider record this program
// keeps in CC Switch's store, and the check that it is current.
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/gojson.h"
#include "base/strings.h"
#include "desktop/ccswitch/db.h"
#include "desktop/codexcli/config.h"

namespace veltrix::codexcli {
namespace {

using json = nlohmann::json;

constexpr const char* kAppType = "codex";
constexpr const char* kProviderName = "Veltrix";
constexpr const char* kIDPrefix = "veltrix-codex";

// A JSON object, or nothing (blank, not JSON, not an object).
std::optional<json> objectOf(std::string_view text) {
  // Blank text is sorted out before parsing, and a parse error is folded into "nothing", so
  // callers can't tell the three cases apart.
  if (strings::TrimSpace(text).empty()) return std::nullopt;
  auto parsed = gojson::ParseGeneric(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// A missing member and one of another type both read as "".
std::string stringMember(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

// Starts from the record's settings, so members other than "auth" and "config" survive. The TOML
// to build on comes from the config file when the settings are empty, otherwise from their
// "config" member; if that is blank too, buildManagedConfigFromExisting writes a fresh text.
Result<std::string> buildCCSwitchSettingsConfig(const std::string& base_json, const std::string& config_path,
                                                const std::string& base_url, const std::string& api_key,
                                                const std::string& model, const std::string& catalog_path) {
  json settings = objectOf(base_json).value_or(json::object());
  std::string source;
  if (settings.empty()) {
    // A missing file leaves the source blank, but any other read error stops here, so a config
    // that can't be read is not mistaken for an absent one.
    auto data = fs::ReadFile(config_path);
    if (data) {
      source = std::move(*data);
    } else if (!data.error().Is(ErrorKind::kNotFound)) {
      return Fail(Error::Wrap("读取现有 Codex 配置失败", data.error()));
    }
  }
  if (strings::TrimSpace(source).empty()) source = stringMember(settings, "config");
  // "auth" is replaced as a whole: members an earlier one held beside the key are dropped.
  json auth = json::object();
  auth["OPENAI_API_KEY"] = api_key;
  settings["auth"] = std::move(auth);
  settings["config"] = buildManagedConfigFromExisting(source, base_url, api_key, model, catalog_path);
  return gojson::Marshal(settings);
}

// Both records are read before prepareManagedModelCatalog, which may write a file, so a failed
// read of the store changes nothing on disk. The store itself is changed last, once the settings
// text is complete.
Result<void> EnsureCCSwitchProviderActive(const std::string& home, const std::string& config_path,
                                          const std::string& base_url, const std::string& api_key,
                                          const std::string& model, const std::vector<std::string>& models) {
  auto own = ccswitch::ReadProviderRecord(kAppType, kProviderName);
  if (!own) return Fail(own.error());
  auto current = ccswitch::ReadCurrentProviderRecord(kAppType);
  if (!current) return Fail(current.error());
  const std::string catalog_path = TRY(prepareManagedModelCatalog(home, config_path, models));
  // The active provider's settings come first, so switching carries over what the user has now;
  // this program's own record serves only when those are blank.
  const std::string& base =
      strings::TrimSpace(current->SettingsConfig).empty() ? own->SettingsConfig : current->SettingsConfig;
  const std::string settings =
      TRY(buildCCSwitchSettingsConfig(base, config_path, base_url, api_key, model, catalog_path));
  return ccswitch::UpsertAndActivateProvider(kAppType, kProviderName, settings, kIDPrefix);
}

CCSwitchStatus CheckCCSwitchStatus(const std::string& base_url, const std::string& api_key) {
  return ccswitch::CheckProviderStatus(kAppType, kProviderName, [&](const std::string& settings_config) {
    auto settings = objectOf(settings_config);
    if (!settings) return false;
    // Stays "" when "auth" is missing or not an object, and then equals only an empty api_key.
    std::string key;
    if (auto auth = settings->find("auth"); auth != settings->end() && auth->is_object()) {
      key = stringMember(*auth, "OPENAI_API_KEY");
    }
    // The address is read from the TOML held as a string inside the JSON. Trailing slashes are cut
    // on both sides because the config is written without them: a recorded "/v1" matches a given
    // "/v1/". The key must match exactly.
    const std::string recorded_url =
        ExtractProviderTOMLString(stringMember(*settings, "config"), "veltrix", "base_url");
    return strings::TrimRight(recorded_url, "/") == strings::TrimRight(base_url, "/") && key == api_key;
  });
}

}  // namespace veltrix::codexcli
