// Page methods of the managed configuration and Claude Code.
#include "app/app.h"
#include "app/binding.h"
#include "app/bindings.h"
#include "base/jsonfields.h"

namespace veltrix::app {

// Null counts as a request without options, leaving SyncToCCSwitch false.
// SetCodexConfigWithOptions takes the same type, so the error texts name no page method and a new
// field here affects both programs.
Result<ConfigureCLIRequest> ConfigureCLIRequest::FromJSON(const nlohmann::json& j) {
  ConfigureCLIRequest req;
  if (j.is_null()) return req;
  if (!j.is_object()) return Fail("ConfigureCLIRequest must be an object", ErrorKind::kInvalidInput);
  if (!jsonfields::OptionalBool(j, "syncToCCSwitch", &req.SyncToCCSwitch)) {
    return Fail("syncToCCSwitch must be bool", ErrorKind::kInvalidInput);
  }
  return req;
}

void BindClaude(Registry& r, App& app) {
  r.Bind("SetClaudeCodeConfig", [&app]() { return app.SetClaudeCodeConfig(); });
  // The request is already converted when the body runs.
  r.Bind("SetClaudeCodeConfigWithOptions",
         [&app](ConfigureCLIRequest req) { return app.SetClaudeCodeConfigWithOptions(req); });
  r.Bind("RestartCCSwitchApp", [&app]() { return app.RestartCCSwitchApp(); });
}

}  // namespace veltrix::app
