// Both agent programs through the one interface the desktop uses: the same
// steps, each program's own answers (Claude Code counts as missing when
// `--version` fails, the Codex CLI as found without a version).
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/agentprogram/agentprogram.h"
#include "services/claudeapp/claudeapp.h"
#include "services/codexapp/codexapp.h"
#include "support/cli_home.h"

namespace veltrix {
namespace {

using namespace std::chrono_literals;

// CliHome supplies the temporary home and the `bin_` folder on PATH; this class adds both
// services, set up alike.
class AgentProgramTest : public testcli::CliHome {
 protected:
  void SetUp() override {
    testcli::CliHome::SetUp();
    claudeapp::Options c;
    c.VersionQueryLimit = 2s;
    // No managed key is available, so both services answer without one.
    c.ConfigValues = []() -> Result<managedruntime::Target> { return Fail("no key"); };
    claude_ = std::make_unique<claudeapp::Service>(std::move(c));
    codexapp::Options x;
    x.VersionQueryLimit = 2s;
    x.ConfigValues = []() -> Result<managedruntime::Target> { return Fail("no key"); };
    codex_ = std::make_unique<codexapp::Service>(std::move(x));
  }
  // Borrowed pointers, valid while the fixture holds the services.
  std::vector<agentprogram::Program*> Programs() { return {claude_.get(), codex_.get()}; }

  std::unique_ptr<claudeapp::Service> claude_;
  std::unique_ptr<codexapp::Service> codex_;
};

TEST_F(AgentProgramTest, FindAndVersionAnswerPerProgram) {
  struct Case {
    const char* name;
    std::string script;  // "" = no program on PATH
    agentprogram::Installation claude, codex;
  };
  const std::vector<Case> cases = {
      {"missing", "", {false, ""}, {false, ""}},
      {"answers", testcli::PrintingProgram("2.1.3 (Claude Code)"), {true, "2.1.3"}, {true, "2.1.3"}},
      {"version fails", testcli::PrintingProgram("boom", 3), {false, ""}, {true, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (agentprogram::Program* p : Programs()) {
      const std::string path = bin_ + "/" + std::string(p->Command());
      // Clears the script of the row before, so that "missing" really finds nothing. Removing a
      // path that does not exist is no error.
      std::filesystem::remove(path);
      if (!c.script.empty()) Program(std::string(p->Command()), c.script);
      const agentprogram::Installation want = p == claude_.get() ? c.claude : c.codex;
      // The path depends only on the file being there. In the "version fails" row both programs
      // still report their path, although Claude Code then answers `installed` false and the Codex
      // CLI true with an empty version.
      EXPECT_EQ(p->FindPath(), c.script.empty() ? "" : path) << p->Command();
      const agentprogram::Installation got = p->InstalledVersion();
      EXPECT_EQ(got.installed, want.installed) << p->Command();
      EXPECT_EQ(got.version, want.version) << p->Command();
    }
  }
}

TEST_F(AgentProgramTest, StatusIsEachProgramsOwnRecord) {
  EXPECT_EQ(claude_->Command(), "claude");
  EXPECT_EQ(codex_->Command(), "codex");
  // The cast calls Status as the desktop does, through the interface. Comparing the JSON shows
  // that it carries the same record as the service's own GetConfig.
  EXPECT_EQ(static_cast<agentprogram::Program&>(*claude_).Status().ToJSON(), claude_->GetConfig().ToJSON());
  EXPECT_EQ(static_cast<agentprogram::Program&>(*codex_).Status().ToJSON(), codex_->GetConfig().ToJSON());
}

}  // namespace
}  // namespace veltrix
