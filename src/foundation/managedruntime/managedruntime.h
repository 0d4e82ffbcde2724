// The managed model settings of one agent runtime, as the account service
// hands them out and the agents' configuration writers read them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltrix::managedruntime {

// What both agent programs are pointed at: the service endpoint and the
// user's service API key.
struct Target {
  std::string endpoint;
  std::string key;
};

struct RuntimeModelConfig {
  std::string runtime;        // "claude", "codex"
  std::string selected_mode;  // the account's chosen mode; not read by the writers
  // Absent (the service sent no list) is kept apart from an empty list: the
  // Codex writer treats the two differently.
  std::optional<std::vector<std::string>> available_models;

  // The list, or an empty one when absent.
  const std::vector<std::string>& Models() const;
};

// Runtime name to its settings.
using RuntimeModelConfigs = std::map<std::string, RuntimeModelConfig>;

// {"claude": {runtime "claude"}, "codex": {runtime "codex"}}, no models.
RuntimeModelConfigs DefaultRuntimeModelConfigs();

}  // namespace veltrix::managedruntime
