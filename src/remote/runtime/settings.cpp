/*
 * Reduces free-form permission names to a small fixed set and compares a session's current
 * settings with the requested ones. Both sides pass through the same trimming and normalising
 * before the comparison, so two spellings of one mode do not count as a change. The resulting
 * flags then decide whether the agent restarts and whether that restart resumes.
 */
#include "remote/runtime/settings.h"

#include "base/strings.h"
#include "remote/runtime/adapters.h"
#include "remote/runtime/catalog.h"

namespace veltrix::remote {

std::string normalizePermissionMode(std::string_view mode) {
  std::string_view m = strings::TrimSpace(mode);
  if (m == "deny" || m == "reject" || m == "dontAsk") return "dontAsk";
  if (m == "plan") return "plan";
  if (m == "acceptEdits") return "acceptEdits";
  if (m == "bypass" || m == "bypassPermissions" || m == "alwaysAccept" || m == "always-accept" ||
      m == "always_accept") {
    return "bypassPermissions";
  }
  return "default";
}

// The answer is also true for "dontAsk" to "dontAsk", because the test looks at each mode and not
// at a difference. Callers must therefore establish a change first, as EvaluateSessionConfig does
// with PermissionChanged.
bool requiresPermissionModeRestart(std::string_view runtime, std::string_view current, std::string_view target) {
  if (runtime == kRuntimeCodex) return false;
  auto liveSwitchable = [](const std::string& mode) {
    return mode == "plan" || mode == "default" || mode == "acceptEdits" || mode == "bypassPermissions";
  };
  return !(liveSwitchable(normalizePermissionMode(current)) && liveSwitchable(normalizePermissionMode(target)));
}

sessionConfigEvaluation EvaluateSessionConfig(std::string_view runtime, std::string_view currentDir,
                                              std::string_view currentModel, std::string_view currentPermissionMode,
                                              std::string_view currentSandboxMode, std::string_view requestedDir,
                                              std::string_view requestedModel, bool applyModel,
                                              std::string_view requestedPermissionMode,
                                              std::string_view requestedSandboxMode, bool restart) {
  const std::string kind = runtimeKindFromString(runtime);
  std::string_view dir = strings::TrimSpace(currentDir);
  std::string_view model = strings::TrimSpace(currentModel);
  std::string permission = normalizePermissionModeForRuntime(kind, currentPermissionMode);
  std::string sandbox = normalizeSandboxModeForRuntime(kind, currentSandboxMode);

  sessionConfigEvaluation out;
  out.TargetModel = std::string(strings::TrimSpace(requestedModel));
  out.ApplyModel = applyModel;

  out.TargetPermissionMode = normalizePermissionModeForRuntime(kind, requestedPermissionMode);
  // Normalising turns blank text into a mode too, so the raw request is tested for blankness; a
  // blank request keeps the current mode although the target field is filled.
  out.PermissionChanged =
      !strings::TrimSpace(requestedPermissionMode).empty() && out.TargetPermissionMode != permission;
  out.PermissionNeedsRestart =
      out.PermissionChanged && requiresPermissionModeRestart(kind, permission, out.TargetPermissionMode);

  out.TargetSandboxMode = normalizeSandboxModeForRuntime(kind, requestedSandboxMode);
  out.SandboxChanged = !strings::TrimSpace(requestedSandboxMode).empty() && out.TargetSandboxMode != sandbox;
  out.SandboxNeedsRestart = false;

  // Unlike a blank folder, a blank model counts as a change when applyModel is set and the session
  // has a model.
  out.ModelChanged = applyModel && out.TargetModel != model;

  std::string_view wantDir = strings::TrimSpace(requestedDir);
  out.WorkingDirChanged = !wantDir.empty() && wantDir != dir;

  out.Restart = restart || out.WorkingDirChanged || out.PermissionNeedsRestart || out.ModelChanged;
  // A model change from "a" to "b" alone gives Restart and Resume; with a new folder as well, or
  // an explicit restart, Restart stays true and Resume is false.
  out.Resume = !restart && !out.WorkingDirChanged && (out.PermissionNeedsRestart || out.ModelChanged);
  return out;
}

}  // namespace veltrix::remote
