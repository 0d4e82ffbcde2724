/*
 * Checks the rules that turn a request to change a session's settings into a decision: which
 * permission and sandbox modes result, what differs from the current state, and whether the
 * session must restart. Permission names are normalised before they are compared, and a move to or
 * from "dontAsk" can require a restart. EvaluateSessionConfig combines this with the folder, model
 * and sandbox. The tests are tables of inputs and expected results without shared state, so a row
 * can be added or removed on its own.
 */
#include "remote/runtime/settings.h"

#include <gtest/gtest.h>

namespace veltrix::remote {
namespace {

// Matching is case-sensitive after trimming: " plan " is accepted, but "PLAN" and "Bypass" fall
// back to "default", as does an unlisted word such as "accept". A misspelt mode therefore does not
// end up as "bypassPermissions".
TEST(SessionSettings, NormalizePermissionMode) {
  struct {
    const char* input;
    const char* want;
  } cases[] = {
      {"deny", "dontAsk"},
      {"reject", "dontAsk"},
      {"dontAsk", "dontAsk"},
      {"plan", "plan"},
      {" plan ", "plan"},
      {"acceptEdits", "acceptEdits"},
      {"bypass", "bypassPermissions"},
      {"bypassPermissions", "bypassPermissions"},
      {"alwaysAccept", "bypassPermissions"},
      {"always-accept", "bypassPermissions"},
      {"always_accept", "bypassPermissions"},
      {"", "default"},
      {"default", "default"},
      {"accept", "default"},
      {"Accept", "default"},
      {"Bypass", "default"},
      {"PLAN", "default"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizePermissionMode(c.input), c.want) << "[" << c.input << "]";
}

// For claude a restart is needed when either side normalises to "dontAsk"; the codex rows expect
// none. So "default" to "dontAsk" needs one, while "plan" to "bypassPermissions" does not. An
// empty runtime follows the claude rule.
TEST(SessionSettings, RequiresPermissionModeRestart) {
  struct {
    const char* runtime;
    const char* current;
    const char* target;
    bool want;
  } cases[] = {
      {"claude", "default", "acceptEdits", false},
      {"claude", "plan", "bypassPermissions", false},
      {"claude", "default", "dontAsk", true},
      {"claude", "dontAsk", "default", true},
      {"claude", "deny", "reject", true},  // both "dontAsk": callers only ask when the mode changed
      {"claude", "accept", "plan", false},
      {"codex", "default", "dontAsk", false},
      {"codex", "dontAsk", "plan", false},
      {"", "default", "deny", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requiresPermissionModeRestart(c.runtime, c.current, c.target), c.want)
        << c.runtime << " " << c.current << " -> " << c.target;
  }
}

// One row of the decision table. Rows are filled by position and many neighbouring fields share a
// type, so swapping two fields here still compiles but changes what the rows mean. The inputs
// after name stand in the order in which EvaluateSessionConfig takes them.
struct evalCase {
  const char* name;
  const char* runtime;
  const char* currentDir;
  const char* currentModel;
  const char* currentPermission;
  const char* currentSandbox;
  const char* dir;
  const char* model;
  bool applyModel;
  const char* permission;
  const char* sandbox;
  bool restart;
  // expected
  const char* targetPermission;
  // Empty for claude even when a sandbox is asked for; codex gets "workspace-write" when neither
  // side names one.
  const char* targetSandbox;
  // Compares normalised modes: asking for "reject" while in "dontAsk" is no change, so no restart
  // follows either.
  bool permissionChanged;
  bool permissionNeedsRestart;
  bool sandboxChanged;
  // Depends on applyModel. With it, an empty model also counts as a change from "m"; without it, a
  // different model is ignored.
  bool modelChanged;
  // A text comparison after trimming, in which an empty folder means no change. "/w/" therefore
  // differs from "/w" and leads to a restart.
  bool dirChanged;
  bool wantRestart;
  // True when the restart comes from the model or the permission mode alone. The restart flag or a
  // new folder makes it a fresh start, even if the model changed too.
  bool wantResume;
};

TEST(SessionSettings, EvaluateSessionConfigDecisionTable) {
  // Take "folder and dontAsk: fresh": "deny" becomes "dontAsk", which differs from "default" and
  // needs a restart, and "/v" differs from "/w". Both reasons lead to a restart, but the new
  // folder rules out resuming.
  const evalCase cases[] = {
      // name, runtime, cur dir, cur model, cur perm, cur sandbox, dir, model, apply, perm, sandbox, restart,
      // => target perm, target sandbox, permChanged, permRestart, sandboxChanged, modelChanged, dirChanged,
      //    restart, resume
      {"nothing differs", "claude", "/w", "m", "default", "", "", "", false, "", "", false,
       "default", "", false, false, false, false, false, false, false},
      {"claude live permission switch", "claude", "/w", "m", "default", "", "", "", false, "acceptEdits", "", false,
       "acceptEdits", "", true, false, false, false, false, false, false},
      {"claude to dontAsk restarts resuming", "claude", "/w", "m", "default", "", "", "", false, "deny", "", false,
       "dontAsk", "", true, true, false, false, false, true, true},
      {"claude from dontAsk restarts resuming", "claude", "/w", "m", "dontAsk", "", "", "", false, "plan", "", false,
       "plan", "", true, true, false, false, false, true, true},
      {"claude dontAsk asked for reject", "claude", "/w", "m", "dontAsk", "", "", "", false, "reject", "", false,
       "dontAsk", "", false, false, false, false, false, false, false},
      {"codex to dontAsk no restart", "codex", "/w", "m", "default", "workspace-write", "", "", false, "dontAsk", "",
       false, "dontAsk", "workspace-write", true, false, false, false, false, false, false},
      {"codex plan is default", "codex", "/w", "m", "default", "workspace-write", "", "", false, "plan", "", false,
       "default", "workspace-write", false, false, false, false, false, false, false},
      {"claude sandbox has no effect", "claude", "/w", "m", "default", "", "", "", false, "", "read-only", false,
       "default", "", false, false, false, false, false, false, false},
      {"codex sandbox stored", "codex", "/w", "m", "default", "workspace-write", "", "", false, "", "read-only", false,
       "default", "read-only", false, false, true, false, false, false, false},
      {"model with apply restarts resuming", "claude", "/w", "m", "default", "", "", " x ", true, "", "", false,
       "default", "", false, false, false, true, false, true, true},
      {"codex model with apply restarts resuming", "codex", "/w", "m", "default", "", "", "x", true, "", "", false,
       "default", "workspace-write", false, false, false, true, false, true, true},
      {"empty model with apply", "claude", "/w", "m", "default", "", "", "", true, "", "", false,
       "default", "", false, false, false, true, false, true, true},
      {"model without apply", "claude", "/w", "y", "default", "", "", "x", false, "", "", false,
       "default", "", false, false, false, false, false, false, false},
      {"alias is not resolved", "claude", "/w", "claude-sonnet-4-6", "default", "", "", "sonnet", true, "", "", false,
       "default", "", false, false, false, true, false, true, true},
      {"same folder", "claude", "/w", "m", "default", "", " /w ", "", false, "", "", false,
       "default", "", false, false, false, false, false, false, false},
      {"same folder with slash", "claude", "/w", "m", "default", "", "/w/", "", false, "", "", false,
       "default", "", false, false, false, false, true, true, false},
      {"restart flag", "claude", "/w", "m", "default", "", "", "", false, "", "", true,
       "default", "", false, false, false, false, false, true, false},
      {"restart and model: fresh", "claude", "/w", "m", "default", "", "", "n", true, "", "", true,
       "default", "", false, false, false, true, false, true, false},
      {"folder and dontAsk: fresh", "claude", "/w", "m", "default", "", "/v", "", false, "deny", "", false,
       "dontAsk", "", true, true, false, false, true, true, false},
      {"runtime containing codex in any case", " My-CODEX-CLI ", "/w", "m", "plan", "", "", "", false, "acceptEdits",
       "", false, "default", "workspace-write", false, false, false, false, false, false, false},
      {"current modes normalised", "claude", "/w", "m", "", "ignored", "", "", false, "default", "", false,
       "default", "", false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    auto got = EvaluateSessionConfig(c.runtime, c.currentDir, c.currentModel, c.currentPermission, c.currentSandbox,
                                     c.dir, c.model, c.applyModel, c.permission, c.sandbox, c.restart);
    EXPECT_EQ(got.TargetPermissionMode, c.targetPermission) << c.name;
    EXPECT_EQ(got.TargetSandboxMode, c.targetSandbox) << c.name;
    EXPECT_EQ(got.PermissionChanged, c.permissionChanged) << c.name;
    EXPECT_EQ(got.PermissionNeedsRestart, c.permissionNeedsRestart) << c.name;
    EXPECT_EQ(got.SandboxChanged, c.sandboxChanged) << c.name;
    // Expected false in every row, even in "codex sandbox stored", where the sandbox does change:
    // the new mode is reported without a restart.
    EXPECT_FALSE(got.SandboxNeedsRestart) << c.name;
    EXPECT_EQ(got.ModelChanged, c.modelChanged) << c.name;
    EXPECT_EQ(got.WorkingDirChanged, c.dirChanged) << c.name;
    EXPECT_EQ(got.Restart, c.wantRestart) << c.name;
    EXPECT_EQ(got.Resume, c.wantResume) << c.name;
    EXPECT_EQ(got.ApplyModel, c.applyModel) << c.name;
  }
}

// With applyModel set, both model names become "m", so a difference in spaces alone causes neither
// a model change nor a restart.
TEST(SessionSettings, EvaluateSessionConfigTrimsTheModel) {
  auto got = EvaluateSessionConfig("claude", "/w", " m ", "default", "", "", "  m  ", true, "", "", false);
  EXPECT_EQ(got.TargetModel, "m");
  EXPECT_FALSE(got.ModelChanged);  // current model is trimmed too
  EXPECT_FALSE(got.Restart);
}

}  // namespace
}  // namespace veltrix::remote
