// Page methods that install the agent programs and ask for their newest
// versions. The installs run on the page call's task and report progress
// through "runtime-install-progress" events meanwhile.
#include "app/app.h"
#include "app/binding.h"
#include "app/bindings.h"
#include "services/claudeapp/claudeapp.h"
#include "services/codexapp/codexapp.h"

namespace veltrix::app {

void BindInstall(Registry& r, App& app) {
  r.Bind("InstallClaudeCode", [&app]() { return app.claude().InstallCLI(); });
  r.Bind("GetClaudeCodeLatestVersion", [&app]() { return app.claude().GetLatestVersion(); });
  r.Bind("InstallCodexCLI", [&app]() { return app.codex().InstallCLI(); });
  r.Bind("GetCodexLatestVersion", [&app]() { return app.codex().GetLatestVersion(); });
}

}  // namespace veltrix::app
