// What both agent programs are pointed at: the managed target (the service
// endpoint and the user's service API key) and the model settings each
// runtime gets. The service holds no state and writes no file; the
// configuration writers and model-sync callbacks are handed in.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "foundation/managedruntime/managedruntime.h"

namespace veltrix::managedconfig {

using managedruntime::RuntimeModelConfig;
using ModelConfigMap = managedruntime::RuntimeModelConfigs;

using managedruntime::Target;

struct Options {
  // The local port, read only outside the "saas" mode (never in this build).
  std::function<std::string()> LocalPort;
  // The account's model settings per runtime; unset: the defaults.
  std::function<Result<ModelConfigMap>()> RuntimeModelConfigs;
};

// (endpoint, key, model settings) -> error.
using Writer = std::function<Result<void>(const std::string& endpoint, const std::string& key,
                                          const RuntimeModelConfig& models)>;
using SyncCallback = std::function<Result<void>(const RuntimeModelConfig& models)>;

class Service {
 public:
  Service() = default;
  explicit Service(Options options) : options_(std::move(options)) {}

  // The endpoint (ResolveServerEndpoint) and the trimmed saas.api_key;
  // "SaaS 模式未配置 API Key" without a key. Read afresh on every call.
  Result<Target> ConfigValues() const;
  // The option's map with "claude" and "codex" always present.
  Result<ModelConfigMap> RuntimeModelConfigs() const;
  // Calls each present writer once with the target and its runtime's
  // settings (the account's only while managed_model_sync_enabled is on).
  // Failures are joined by "; ", Claude Code first.
  Result<void> ApplyManagedCLIConfig(const Writer& claude, const Writer& codex) const;
  // Pushes the account's model lists into agents already configured; does
  // nothing while the switch is off.
  Result<void> SyncManagedRuntimeModels(const SyncCallback& claude, const SyncCallback& codex) const;

 private:
  bool managedModelSyncEnabled() const;

  Options options_;
};

}  // namespace veltrix::managedconfig
