// The Claude Code environment detector: looks at the machine the way Claude
// Code will see it and reports, in words meant for the user, where `claude`
// is, whether ~/.claude/settings.json carries the managed variables, which
// ANTHROPIC_* variables the environment holds and which shell start-up
// files set such variables. It only reads: no file and no environment
// variable is changed. Stateless; calls may overlap.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "desktop/agentprogram/agentprogram.h"
#include "desktop/claudecli/claudecli.h"

namespace veltrix::detector {

using claudecli::ShellConflict;

struct Options {
  // Bounds of the two commands a report runs.
  std::chrono::milliseconds VersionQueryLimit = agentprogram::kVersionQueryLimit;
  std::chrono::milliseconds ShellLookupLimit = claudecli::kShellLookupLimit;
};

class Service {
 public:
  Service() = default;
  explicit Service(Options options) : options_(options) {}

  // The report: an object with "paths", "issues", "suggestions" (lists of
  // texts), "installed", "hasIssues", "version", "systemInfo" ("os",
  // "arch", "home", "version") and "shellConflicts". Token values appear
  // only cut to their first 8 bytes and "...".
  nlohmann::json DetectClaudeCode() const;
  // The shell-file scan alone.
  std::vector<ShellConflict> DetectShellConflicts() const;

 private:
  Options options_;
};

// The platform this program was built for, as "os" and "arch" name it.
std::string BuildOS();
std::string BuildArch();

// Whether `line` (trimmed) sets the variable `name`.
bool isEnvSetLine(std::string_view line, std::string_view name);

}  // namespace veltrix::detector
