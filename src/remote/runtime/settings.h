// Session settings: permission-mode names and the decision which settings
// change needs a restart of the agent. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace veltrix::remote {

// Trims the text and maps it, case-sensitively, to one of "dontAsk",
// "plan", "acceptEdits", "bypassPermissions" or "default" (everything else,
// "accept" included).
std::string normalizePermissionMode(std::string_view mode);

// Whether Claude Code must be restarted to go from `current` to `target`
// (only a change to or from "dontAsk" does); Codex never needs it.
bool requiresPermissionModeRestart(std::string_view runtime, std::string_view current, std::string_view target);

// The outcome of a settings request, in this order.
struct sessionConfigEvaluation {
  std::string TargetModel;           // the requested model, trimmed
  bool ApplyModel = false;           // the request's flag, unchanged
  std::string TargetPermissionMode;  // normalised for the runtime
  std::string TargetSandboxMode;     // normalised for the runtime
  bool PermissionChanged = false;
  bool PermissionNeedsRestart = false;
  bool SandboxChanged = false;
  bool SandboxNeedsRestart = false;  // always false
  bool ModelChanged = false;
  bool WorkingDirChanged = false;
  bool Restart = false;
  bool Resume = false;

  bool operator==(const sessionConfigEvaluation&) const = default;
};

// Decides what a settings request does to a session with the given current
// settings. Pure: reads nothing else and changes nothing.
sessionConfigEvaluation EvaluateSessionConfig(std::string_view runtime, std::string_view currentDir,
                                              std::string_view currentModel, std::string_view currentPermissionMode,
                                              std::string_view currentSandboxMode, std::string_view requestedDir,
                                              std::string_view requestedModel, bool applyModel,
                                              std::string_view requestedPermissionMode,
                                              std::string_view requestedSandboxMode, bool restart);

}  // namespace veltrix::remote
