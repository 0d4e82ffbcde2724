// The Codex service: the page's entry to the Codex CLI's configuration.
// This part writes the managed target and the managed model into
// ~/.codex/config.toml, optionally mirrored into CC Switch first.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "foundation/appctx/appctx.h"
#include "foundation/managedruntime/managedruntime.h"

namespace veltrix::codexapp {

using managedruntime::RuntimeModelConfig;

struct ConfigTarget {
  std::string endpoint;
  std::string key;
};

struct Options {
  appctx::ContextFn Context;
  appctx::EmitFn Emit;
  appctx::StringFn CurrentServerURL;
  // The managed target (endpoint, key).
  std::function<Result<ConfigTarget>()> ConfigValues;
  std::string EmbeddedInstallSh;
  // Not used on this platform.
  std::string EmbeddedInstallPs1;
};

class Service {
 public:
  explicit Service(Options options) : options_(std::move(options)) {}

  // The managed write without the CC Switch mirror.
  Result<void> WriteConfigValues(const std::string& endpoint, const std::string& key, const RuntimeModelConfig& models);
  // The managed write, mirrored into CC Switch first when `sync_cc_switch`
  // (a missing CC Switch is skipped).
  Result<void> WriteConfigValuesWithCCSwitch(const std::string& endpoint, const std::string& key,
                                             const RuntimeModelConfig& models, bool sync_cc_switch);

  const Options& options() const { return options_; }

  // The managed target; "config values callback not configured" without
  // the option.
  Result<ConfigTarget> configValues() const;

 private:
  Result<void> writeConfigValues(const std::string& endpoint, const std::string& key, bool sync_cc_switch,
                                 const RuntimeModelConfig& models);
  Result<void> writeConfig(const std::string& config_path, const std::string& base_url, const std::string& key,
                           const std::string& model, const std::vector<std::string>& models);

  Options options_;
};

// The model choice and readers (exposed for tests).

struct ProviderConfig {
  std::string provider;
  std::string base_url;
  std::string token;
};
// model_provider and that provider's base_url and bearer token, trimmed;
// all empty without model_provider.
ProviderConfig activeCodexProviderConfig(const std::string& text);
// The file's top-level model, or "".
std::string currentCodexModel(const std::string& config_path);
// The current model when the list holds it (letter case ignored), else
// "gpt-5.4" when listed, else the list's first entry; with an empty list the
// current model, or "gpt-5.4" when that is blank.
std::string resolveManagedCodexModel(const std::string& current, const std::vector<std::string>& models);
std::vector<std::string> normalizeManagedCodexModels(const std::vector<std::string>& models);
bool containsManagedCodexModel(const std::vector<std::string>& models, const std::string& model);

}  // namespace veltrix::codexapp
