/*
 * Supplies default model settings for two agent runtimes and reads an optional model list.
 */
#include "foundation/managedruntime/managedruntime.h"

namespace veltrix::managedruntime {

const std::vector<std::string>& RuntimeModelConfig::Models() const {
  // Static, so the returned reference stays valid when there is no list.
  static const std::vector<std::string> kNone;
  return available_models ? *available_models : kNone;
}

RuntimeModelConfigs DefaultRuntimeModelConfigs() {
  RuntimeModelConfigs out;
  out["claude"] = RuntimeModelConfig{.runtime = "claude"};
  out["codex"] = RuntimeModelConfig{.runtime = "codex"};
  return out;
}

}  // namespace veltrix::managedruntime
