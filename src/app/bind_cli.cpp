// Page methods of the agent programs' status and maintenance: Claude Code's
// and Codex's status, checks, diagnosis, repair, reset, restore and
// terminals; the environment detector; the connectivity probe; the status
// line. Each forwards to one service operation and returns its result.
#include "app/app.h"
#include "app/binding.h"
#include "app/bindings.h"
#include "services/claudeapp/claudeapp.h"
#include "services/codexapp/codexapp.h"
#include "services/detector/detector.h"
#include "services/runtimeconnectivity/runtimeconnectivity.h"
#include "services/statusline/statusline.h"

namespace veltrix::app {

void BindCLI(Registry& r, App& app) {
  // Claude Code.
  r.Bind("GetClaudeCodeConfig", [&app]() { return app.claude().GetConfig(); });
  r.Bind("ResetClaudeCodeConfig", [&app]() { return app.claude().ResetConfig(); });
  r.Bind("RestoreClaudeCodeConfig", [&app]() { return app.claude().RestoreConfig(); });
  r.Bind("CheckClaudeCodeEnv", [&app]() { return app.claude().CheckEnv(); });
  r.Bind("VerifyClaudeCodeConfig", [&app]() { return app.claude().VerifyConfig(); });
  r.Bind("DiagnoseClaudeCode", [&app]() { return app.claude().Diagnose(); });
  r.Bind("OpenTerminalWithClaude", [&app]() { return app.claude().OpenTerminal(); });
  r.Bind("RepairClaudeCodeEnv", [&app]() { return app.claude().RepairEnv(); });
  r.Bind("DetectClaudeCode", [&app]() { return app.detector().DetectClaudeCode(); });
  // Codex.
  r.Bind("GetCodexConfig", [&app]() { return app.codex().GetConfig(); });
  r.Bind("ResetCodexConfig", [&app]() { return app.codex().ResetConfig(); });
  r.Bind("RestoreCodexConfig", [&app]() { return app.codex().RestoreConfig(); });
  r.Bind("VerifyCodexConfig", [&app]() { return app.codex().VerifyConfig(); });
  r.Bind("DiagnoseCodex", [&app]() { return app.codex().Diagnose(); });
  r.Bind("RepairCodexEnv", [&app]() { return app.codex().RepairEnv(); });
  r.Bind("OpenTerminalWithCodex", [&app]() { return app.codex().OpenTerminal(); });
  // Connectivity and status line.
  r.Bind("CheckManagedRuntimeConnectivity", [&app](std::string runtime) { return app.runtimeProbe().Check(runtime); });
  r.Bind("GetStatusLineConfig", [&app]() { return app.statusLine().GetConfig(); });
  r.Bind("SaveStatusLineConfig", [&app](statusline::Config c) { return app.statusLine().SaveConfig(c); });
  r.Bind("InstallStatusLine", [&app](statusline::Config c) { return app.statusLine().Install(c); });
  r.Bind("CheckStatusLineInstalled", [&app]() { return app.statusLine().CheckInstalled(); });
  r.Bind("GetCodexStatusLineConfig", [&app]() { return app.statusLine().GetCodexConfig(); });
  r.Bind("SaveCodexStatusLineConfig", [&app](statusline::Config c) { return app.statusLine().SaveCodexConfig(c); });
  r.Bind("GetStatusLineAvailableFields", [&app]() { return app.statusLine().AvailableFields(); });
}

}  // namespace veltrix::app
