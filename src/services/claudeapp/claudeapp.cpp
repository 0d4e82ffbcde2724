/*
 * Chooses the model for Claude Code and writes it, with endpoint and key, to its settings file.
 * WriteSettings reads the model now in the file, keeps it if the managed list holds it or the list
 * is empty, and otherwise takes the first entry. On request it updates CC Switch first, and a real
 * failure there leaves the settings file unwritten.
 */
#include "services/claudeapp/claudeapp.h"

#include <unicode/uchar.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "desktop/ccswitch/db.h"
#include "desktop/claudecli/config.h"
#include "foundation/applog/applog.h"

namespace veltrix::claudeapp {
namespace {

// Each rune mapped by Unicode simple case folding; invalid bytes kept as
// U+FFFD.
std::u32string folded(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    auto [r, n] = strings::DecodeRune(s);
    out.push_back(static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT)));
    // Drops at least one byte each round, so the loop ends even if the decoder reports a width of
    // 0.
    s.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

}  // namespace

std::string currentClaudeModel(const std::string& settings_path) {
  auto settings = claudecli::ReadSettings(settings_path);
  // An unreadable file looks the same as a missing model: resolveManagedModel then picks the
  // list's first entry.
  if (!settings) return "";
  auto it = settings->find("model");
  if (it == settings->end() || !it->is_string()) return "";
  return std::string(strings::TrimSpace(it->get<std::string>()));
}

std::vector<std::string> normalizeManagedModels(const std::vector<std::string>& models) {
  return claudecli::normalizeAvailableModels(models);
}

bool containsManagedModel(const std::vector<std::string>& models, const std::string& model) {
  std::u32string want = folded(strings::TrimSpace(model));
  for (const auto& m : models) {
    if (folded(strings::TrimSpace(m)) == want) return true;
  }
  return false;
}

std::string resolveManagedModel(const std::string& current, const std::vector<std::string>& models) {
  std::string cur(strings::TrimSpace(current));
  std::vector<std::string> list = normalizeManagedModels(models);
  if (list.empty()) return cur;
  // Keeps the user's own spelling: "OPUS" stays "OPUS" when the list holds "opus".
  if (!cur.empty() && containsManagedModel(list, cur)) return cur;
  return list.front();
}

Result<void> Service::WriteSettings(const std::string& endpoint, const std::string& key,
                                    const RuntimeModelConfig& models, bool sync_cc_switch) {
  const std::string path = claudecli::GetSettingsPath();
  const std::vector<std::string>& list = models.Models();
  std::string model = resolveManagedModel(currentClaudeModel(path), list);
  if (sync_cc_switch) {
    auto r = claudecli::EnsureCCSwitchProviderActive(path, endpoint, key, model, list);
    // Only a CC Switch that is not installed is passed over; other errors stop here.
    if (!r && !ccswitch::IsNotInstalled(r.error())) {
      applog::Errorf("[Config] 写入 cc-switch Claude provider 失败: {}", r.error().message());
      return Fail(r.error());
    }
  }
  if (auto r = claudecli::WriteSettings(path, endpoint, key, model, list); !r) {
    applog::Errorf("[Config] 写入 settings.json 失败: {}", r.error().message());
    return Fail(r.error());
  }
  applog::Infof("[Config] 配置写入成功: {}", path);
  return {};
}

}  // namespace veltrix::claudeapp
