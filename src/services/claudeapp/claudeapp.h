// The Claude Code service: the page's entry to Claude Code's configuration.
// This part writes the managed target and the chosen model into
// ~/.claude/settings.json, optionally mirrored into CC Switch first.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "foundation/appctx/appctx.h"
#include "foundation/managedruntime/managedruntime.h"

namespace veltrix::claudeapp {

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
  // Not used on this platform.
  std::function<Result<void>()> EnsureGitOnWindows;
  std::string EmbeddedInstallSh;
  std::string EmbeddedInstallPs1;
  std::string EmbeddedDownloadSh;
  std::string EmbeddedDownloadPs1;
};

class Service {
 public:
  explicit Service(Options options) : options_(std::move(options)) {}

  // The managed write without the CC Switch mirror.
  Result<void> WriteSettings(const std::string& endpoint, const std::string& key,
                             const RuntimeModelConfig& models);
  // The managed write, mirrored into CC Switch first when `sync_cc_switch`.
  Result<void> WriteSettingsWithCCSwitch(const std::string& endpoint, const std::string& key,
                                         const RuntimeModelConfig& models, bool sync_cc_switch);

  const Options& options() const { return options_; }

 private:
  Result<void> writeSettings(const std::string& endpoint, const std::string& key, bool sync_cc_switch,
                             const RuntimeModelConfig& models);

  Options options_;
};

// The model choice (exposed for tests).
// The trimmed string `model` of the settings file, or "".
std::string currentClaudeModel(const std::string& settings_path);
// The current model when the list holds it (ignoring case), else the
// list's first entry; with an empty list the current model.
std::string resolveManagedModel(const std::string& current, const std::vector<std::string>& models);
std::vector<std::string> normalizeManagedModels(const std::vector<std::string>& models);
// Some entry, trimmed, equals the trimmed model under Unicode simple case
// folding.
bool containsManagedModel(const std::vector<std::string>& models, const std::string& model);

}  // namespace veltrix::claudeapp
