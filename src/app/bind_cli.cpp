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

namespace {

// The page's names of one agent program's status and maintenance methods.
struct ProgramMethods {
  const char* status;
  const char* reset;
  const char* restore;
  const char* verify;
  const char* diagnose;
  const char* terminal;
  const char* repair;
};

constexpr ProgramMethods kClaudeMethods{
    .status = "GetClaudeCodeConfig",
    .reset = "ResetClaudeCodeConfig",
    .restore = "RestoreClaudeCodeConfig",
    .verify = "VerifyClaudeCodeConfig",
    .diagnose = "DiagnoseClaudeCode",
    .terminal = "OpenTerminalWithClaude",
    .repair = "RepairClaudeCodeEnv",
};
constexpr ProgramMethods kCodexMethods{
    .status = "GetCodexConfig",
    .reset = "ResetCodexConfig",
    .restore = "RestoreCodexConfig",
    .verify = "VerifyCodexConfig",
    .diagnose = "DiagnoseCodex",
    .terminal = "OpenTerminalWithCodex",
    .repair = "RepairCodexEnv",
};

void bindProgram(Registry& r, agentprogram::Program& p, const ProgramMethods& m) {
  r.Bind(m.status, [&p]() { return p.Status(); });
  r.Bind(m.reset, [&p]() { return p.ResetConfig(); });
  r.Bind(m.restore, [&p]() { return p.RestoreConfig(); });
  r.Bind(m.verify, [&p]() { return p.VerifyConfig(); });
  r.Bind(m.diagnose, [&p]() { return p.Diagnose(); });
  r.Bind(m.terminal, [&p]() { return p.OpenTerminal(); });
  r.Bind(m.repair, [&p]() { return p.RepairEnv(); });
}

}  // namespace

void BindCLI(Registry& r, App& app) {
  bindProgram(r, app.claude(), kClaudeMethods);
  bindProgram(r, app.codex(), kCodexMethods);
  // Claude Code only: the environment check and the detector's report.
  r.Bind("CheckClaudeCodeEnv", [&app]() { return app.claude().CheckEnv(); });
  r.Bind("DetectClaudeCode", [&app]() { return app.detector().DetectClaudeCode(); });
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
