/*
 * Chooses the model for the Codex CLI and writes the managed endpoint, key and model list to its
 * configuration. WriteSettings reads the model now in the file, resolves it against the offered
 * list, optionally updates CC Switch, and then hands the result to writeConfig. The resolver keeps
 * a listed current model before trying the default or the first entry. The readers treat a missing
 * file or provider as empty text, so a first-time setup follows the same path.
 */
#include "services/codexapp/codexapp.h"

#include <unicode/uchar.h>

#include "base/fs.h"
#include "base/strings.h"
#include "desktop/ccswitch/db.h"
#include "desktop/claudecli/config.h"
#include "desktop/codexcli/config.h"
#include "foundation/applog/applog.h"

namespace veltrix::codexapp {
namespace {

// Must match the default of Config::Model in the header, which repeats the literal.
constexpr const char* kDefaultModel = "gpt-5.4";

// Each rune mapped by Unicode simple case folding.
std::u32string folded(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    auto [r, n] = strings::DecodeRune(s);
    out.push_back(static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT)));
    // Advances at least one byte even when the decoder reports zero, or the loop would never end.
    s.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

// Extra slashes go first, so "host//" becomes "host/v1".
std::string targetBaseURL(std::string endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint + "/v1";
}

}  // namespace

ProviderConfig activeCodexProviderConfig(const std::string& text) {
  ProviderConfig out;
  out.provider = codexcli::ExtractTOMLString(text, "model_provider");
  if (out.provider.empty()) return out;
  out.base_url = codexcli::ExtractProviderTOMLString(text, out.provider, "base_url");
  out.token = codexcli::ExtractProviderTOMLString(text, out.provider, "experimental_bearer_token");
  return out;
}

std::string currentCodexModel(const std::string& config_path) {
  auto data = fs::ReadFile(config_path);
  if (!data) return "";
  return codexcli::firstTopLevelModel(*data);
}

std::vector<std::string> normalizeManagedCodexModels(const std::vector<std::string>& models) {
  return codexcli::AppendUniqueStrings({}, models);
}

bool containsManagedCodexModel(const std::vector<std::string>& models, const std::string& model) {
  const std::u32string want = folded(strings::TrimSpace(model));
  for (const auto& m : models) {
    if (folded(strings::TrimSpace(m)) == want) return true;
  }
  return false;
}

std::string resolveManagedCodexModel(const std::string& current, const std::vector<std::string>& models) {
  const std::string cur(strings::TrimSpace(current));
  const std::vector<std::string> list = normalizeManagedCodexModels(models);
  // Returns the caller's spelling, not the list's: current "GPT-5.4" with "gpt-5.4" listed gives
  // "GPT-5.4".
  if (!cur.empty() && containsManagedCodexModel(list, cur)) return cur;
  if (containsManagedCodexModel(list, kDefaultModel)) return kDefaultModel;
  if (!list.empty()) return list.front();
  if (!cur.empty()) return cur;
  return kDefaultModel;
}

Result<managedruntime::Target> Service::configValues() const {
  if (!options_.ConfigValues) return Fail("config values callback not configured");
  return options_.ConfigValues();
}

Result<void> Service::WriteSettings(const std::string& endpoint, const std::string& key,
                                    const RuntimeModelConfig& models, bool sync_cc_switch) {
  const std::string path = codexcli::GetConfigPath();
  const std::string base_url = targetBaseURL(endpoint);
  // An absent list stays absent; a present empty one stands for the model
  // the file will get.
  std::vector<std::string> list;
  if (models.available_models) {
    list = *models.available_models;
    // With current model "m1" the list becomes {"m1"}, and the resolution below then picks "m1"
    // again.
    if (list.empty()) list.push_back(resolveManagedCodexModel(currentCodexModel(path), {}));
  }
  const std::string model = resolveManagedCodexModel(currentCodexModel(path), list);
  if (sync_cc_switch) {
    auto r = codexcli::EnsureCCSwitchProviderActive(claudecli::GetVeltrixHomeDir(), path, base_url, key, model, list);
    // An absent CC Switch is tolerated. Other errors return before the configuration file is
    // written, so that file keeps its old content.
    if (!r && !ccswitch::IsNotInstalled(r.error())) {
      applog::Errorf("[Config] 写入 cc-switch Codex provider 失败: {}", r.error().message());
      return Fail(r.error());
    }
  }
  return writeConfig(path, base_url, key, model, list);
}

Result<void> Service::writeConfig(const std::string& config_path, const std::string& base_url, const std::string& key,
                                  const std::string& model, const std::vector<std::string>& models) {
  TRYV(codexcli::WriteConfig(claudecli::GetVeltrixHomeDir(), config_path, base_url, key, model, models));
  applog::Infof("[Config] Codex 配置写入成功: {}", config_path);
  return {};
}

}  // namespace veltrix::codexapp
