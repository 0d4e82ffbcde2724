// Page methods that install the agent programs and ask for their newest
// versions. The installs run on the page call's task and report progress
// through "runtime-install-progress" events meanwhile.
#include "app/app.h"
#include "app/binding.h"
#include "app/bindings.h"
#include "services/claudeapp/claudeapp.h"
#include "services/codexapp/codexapp.h"

namespace veltrix::app {

namespace {

void bindProgram(Registry& r, agentprogram::Program& p, const char* install, const char* latest) {
  r.Bind(install, [&p]() { return p.InstallCLI(); });
  r.Bind(latest, [&p]() { return p.GetLatestVersion(); });
}

}  // namespace

void BindInstall(Registry& r, App& app) {
  bindProgram(r, app.claude(), "InstallClaudeCode", "GetClaudeCodeLatestVersion");
  bindProgram(r, app.codex(), "InstallCodexCLI", "GetCodexLatestVersion");
}

}  // namespace veltrix::app
