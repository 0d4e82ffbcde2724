/*
 * Resolves the endpoint and key that Claude Code and Codex share, and passes them with each
 * runtime's model settings to writers and callbacks supplied by the caller. ApplyManagedCLIConfig
 * needs a key and uses the default models while the sync switch is off; SyncManagedRuntimeModels
 * needs no key and returns at once while it is off. In both, a failure for one runtime does not
 * stop the other, and the messages are joined at the end.
 */
#include "services/managedconfig/managedconfig.h"

#include <vector>

#include "base/strings.h"
#include "foundation/clientconfig/clientconfig.h"
#include "foundation/systempaths/systempaths.h"

namespace veltrix::managedconfig {
namespace {

Result<void> joined(const std::vector<std::string>& failures) {
  if (failures.empty()) return {};
  return Fail(strings::Join(failures, "; "));
}

// One non-blank name is enough. A list holding just "" and "  " counts as having no models, so the
// sync skips that runtime.
bool hasModels(const RuntimeModelConfig& c) {
  for (const auto& m : c.Models()) {
    if (!strings::TrimSpace(m).empty()) return true;
  }
  return false;
}

}  // namespace

Result<Target> Service::ConfigValues() const {
  auto& manager = clientconfig::GetConfigManager();
  (void)manager.GetMode();  // always "saas" in this build
  std::string key(strings::TrimSpace(manager.GetSaaS().APIKey));
  if (key.empty()) return Fail("SaaS 模式未配置 API Key", ErrorKind::kInvalidInput);
  return Target{.endpoint = systempaths::ResolveServerEndpoint(), .key = key};
}

Result<ModelConfigMap> Service::RuntimeModelConfigs() const {
  if (!options_.RuntimeModelConfigs) return managedruntime::DefaultRuntimeModelConfigs();
  auto got = options_.RuntimeModelConfigs();
  if (!got) return Fail(got.error());
  ModelConfigMap out = std::move(*got);
  // A runtime missing from the provider's map gets an entry that sets just its name; an entry
  // already present is left as it is.
  if (!out.count("claude")) out["claude"] = RuntimeModelConfig{.runtime = "claude"};
  if (!out.count("codex")) out["codex"] = RuntimeModelConfig{.runtime = "codex"};
  return out;
}

bool Service::managedModelSyncEnabled() const {
  return clientconfig::GetConfigManager().GetGlobal().ManagedModelSyncEnabled;
}

Result<void> Service::ApplyManagedCLIConfig(const Writer& claude, const Writer& codex) const {
  // Resolved before any writer runs, so a missing key leaves both programs' configuration
  // untouched.
  auto target = ConfigValues();
  if (!target) return Fail(target.error());
  ModelConfigMap models = managedruntime::DefaultRuntimeModelConfigs();
  if (managedModelSyncEnabled()) {
    auto got = RuntimeModelConfigs();
    if (!got) return Fail(got.error());
    models = std::move(*got);
  }
  std::vector<std::string> failures;
  if (claude) {
    if (auto r = claude(target->endpoint, target->key, models["claude"]); !r) {
      failures.push_back("Claude Code 配置失败: " + r.error().message());
    }
  }
  if (codex) {
    if (auto r = codex(target->endpoint, target->key, models["codex"]); !r) {
      failures.push_back("Codex 配置失败: " + r.error().message());
    }
  }
  return joined(failures);
}

Result<void> Service::SyncManagedRuntimeModels(const SyncCallback& claude, const SyncCallback& codex) const {
  if (!managedModelSyncEnabled()) return {};
  auto models = RuntimeModelConfigs();
  if (!models) return Fail(models.error());
  std::vector<std::string> failures;
  auto run = [&](const SyncCallback& cb, const char* runtime, const char* label) {
    if (!cb) return;
    auto it = models->find(runtime);
    // A runtime without a usable model name is skipped without an error, so its callback is never
    // handed an empty list.
    if (it == models->end() || !hasModels(it->second)) return;
    if (auto r = cb(it->second); !r) failures.push_back(std::string(label) + " 模型同步失败: " + r.error().message());
  };
  run(claude, "claude", "Claude Code");
  run(codex, "codex", "Codex");
  return joined(failures);
}

}  // namespace veltrix::managedconfig
