// The Codex runtime adapter: Codex sessions are driven through its
// app-server (codex_session.cpp).
#include <set>
#include <string>

#include "base/strings.h"
#include "foundation/applog/applog.h"
#include "remote/codex/codex_rollouts.h"
#include "remote/runtime/adapters.h"
#include "remote/runtime/catalog.h"
#include "remote/runtime/service.h"

namespace veltrix::remote {
namespace {

// Holds no state of its own: the methods that act on a session forward to the Service passed in,
// which is why they can be const and share one instance. PrepareStart alone changes its input,
// settling in cfg which session id is started and whether it is resumed.
class codexAdapter final : public runtimeAdapter {
 public:
  Result<runtimeBootstrap> BootstrapSession(Service& s, const std::shared_ptr<agentInput>& input,
                                            const std::shared_ptr<lineReader>& reader, std::string_view sessionID,
                                            std::string_view runtimeSessionID, std::string_view workingDir,
                                            std::string_view model, std::string_view permissionMode,
                                            std::string_view sandboxMode, bool resume) const override {
    return s.bootstrapCodexSession(input, reader, sessionID, runtimeSessionID, resume, workingDir, model,
                                   permissionMode, sandboxMode);
  }

  std::string_view Kind() const override { return kRuntimeCodex; }

  Result<void> PrepareStart(Service&, Config& cfg, std::string_view workingDir) const override {
    if (codexRuntimeArgsUseResumeSubcommand(cfg.Args)) return {};
    // Kept for the log lines and the fallback test, because cfg.RuntimeSessionID is overwritten
    // further down. The resolver itself gets the untrimmed value.
    const std::string requested(strings::TrimSpace(cfg.RuntimeSessionID));
    const std::set<std::string> taken(cfg.TakenSessionIDs.begin(), cfg.TakenSessionIDs.end());
    auto start = ResolveCodexSessionStart(cfg.RuntimeSessionID, workingDir, cfg.Resume, taken);
    if (!start) {
      applog::Errorf("[Remote] resolve Codex session error: requested={} cwd={} err={}", requested, workingDir,
                     start.error().message());
      // A failed resolve is logged but does not stop the start: cfg keeps the id and resume flag
      // it came with.
      return {};
    }
    // Must be read before cfg.Resume is replaced, since the fallback message depends on both the
    // old and the new value.
    const bool askedResume = cfg.Resume;
    cfg.RuntimeSessionID = start->runtimeSessionID;
    cfg.Resume = start->resume;
    // Adoption is tested first, so it is not also logged as a lost rollout. The second message
    // needs a nonblank requested id, a resume that was asked for, and a result that does not
    // resume; a plain new start logs neither.
    if (start->adopted) {
      applog::Infof("[Remote] adopting recent Codex session: runtime_session={} cwd={} rollout={}",
                    start->runtimeSessionID, workingDir, start->rolloutPath);
    } else if (!requested.empty() && askedResume && !start->resume) {
      applog::Infof("[Remote] requested Codex rollout unavailable, starting detached thread: runtime_session={} cwd={}",
                    start->runtimeSessionID, workingDir);
    }
    return {};
  }

  Result<void> RequestInterrupt(Service& s) const override { return s.requestCodexTurnInterrupt(); }

  Result<void> SendUserInput(Service& s, std::string_view text) const override { return s.startCodexTurn(text); }

  Result<std::shared_ptr<agentProcess>> StartCommand(Service& s, std::string_view, std::string_view workingDir,
                                                     std::string_view, std::string_view, bool) const override {
    // Only the working directory is passed on; the unnamed arguments have no effect here.
    return s.startCodexCommand(workingDir);
  }

  void StartHistorySync(Service&, std::string_view) const override {}

  void StartProcessBridge(Service& s, const std::shared_ptr<agentProcess>& proc,
                          const std::shared_ptr<lineReader>& reader, std::string_view sessionID) const override {
    s.startCodexProcessBridge(proc, reader, sessionID);
  }
};

}  // namespace

const runtimeAdapter& codexRuntimeAdapter() {
  // A function-local static is built once, on the first call, even when threads race, so the
  // returned reference stays the same.
  static const codexAdapter a;
  return a;
}

}  // namespace veltrix::remote
