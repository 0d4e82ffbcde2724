// The Claude Code runtime adapter and the choice between the adapters (the
// Codex one is in remote/codex).
#include "remote/runtime/adapters.h"

#include <set>
#include <utility>

#include "base/fs.h"
#include "base/strings.h"
#include "foundation/applog/applog.h"
#include "remote/runtime/agent_process.h"
#include "remote/runtime/catalog.h"
#include "remote/runtime/claude_sessions.h"
#include "remote/runtime/service.h"

namespace veltrix::remote {
namespace {

// Holds no fields: each call works on the Service or Config it is given, which lets one const
// instance serve every session.
class claudeAdapter final : public runtimeAdapter {
 public:
  Result<runtimeBootstrap> BootstrapSession(Service&, const std::shared_ptr<agentInput>&,
                                            const std::shared_ptr<lineReader>&, std::string_view, std::string_view,
                                            std::string_view, std::string_view, std::string_view, std::string_view,
                                            bool) const override {
    // Claude Code needs no handshake here. The empty result replaces nothing, because a session
    // takes over only non-empty texts.
    return runtimeBootstrap{};
  }

  std::string_view Kind() const override { return kRuntimeClaude; }

  // Settles which session to start and whether to resume it, writing the outcome back into cfg. A
  // management start is left as it is.
  Result<void> PrepareStart(Service&, Config& cfg, std::string_view workingDir) const override {
    if (cfg.Management) return {};
    // Copied now because cfg.SessionID is overwritten below, while the log lines still need the id
    // that was asked for.
    std::string requested(strings::TrimSpace(cfg.SessionID));
    const claudeTakenSessions taken(cfg.TakenSessionIDs.begin(), cfg.TakenSessionIDs.end());
    ClaudeSessionStart start = resolveClaudeSessionStart(cfg.SessionID, workingDir, cfg.Resume, taken);
    if (start.failure) {
      applog::Errorf("[Remote] resolve Claude session error: requested={} cwd={} err={}", requested, workingDir,
                     start.failure->message());
      // A failed lookup does not stop the start: it is logged, and cfg keeps the session id and
      // resume flag it came with.
      return {};
    }
    // Kept for the same reason as the requested id: the last log case compares what was asked with
    // what was decided, after cfg.Resume has changed.
    const bool askedResume = cfg.Resume;
    cfg.SessionID = start.sessionID;
    cfg.Resume = start.resume;
    // Remapped is tested before adopted, so a start with both marks is logged once, as a remap.
    if (start.remapped) {
      applog::Infof("[Remote] remapped requested Claude session: requested={} adopted={} cwd={} transcript={}",
                    requested, start.sessionID, workingDir, start.transcriptPath);
    } else if (start.adopted) {
      applog::Infof("[Remote] adopting recent Claude session: session={} cwd={} transcript={}", start.sessionID,
                    workingDir, start.transcriptPath);
    } else if (!requested.empty() && askedResume && !start.resume) {
      applog::Infof("[Remote] requested resume transcript unavailable, starting detached proxy: session={} cwd={}",
                    start.sessionID, workingDir);
    }
    return {};
  }

  Result<void> RequestInterrupt(Service& s) const override { return s.requestClaudeInterrupt(); }

  Result<void> SendUserInput(Service& s, std::string_view text) const override {
    return s.writeClaudeUserMessage(text);
  }

  Result<std::shared_ptr<agentProcess>> StartCommand(Service& s, std::string_view sessionID,
                                                     std::string_view workingDir, std::string_view model,
                                                     std::string_view permissionMode, bool resume) const override {
    return s.startClaudeCommand(sessionID, workingDir, model, permissionMode, resume);
  }

  // Transcript import belongs to the relay's start, which local mode never runs.
  void StartHistorySync(Service& s, std::string_view sessionID) const override { s.startTranscriptSync(sessionID); }

  void StartProcessBridge(Service& s, const std::shared_ptr<agentProcess>& proc,
                          const std::shared_ptr<lineReader>& reader, std::string_view sessionID) const override {
    s.startClaudeProcessBridge(proc, reader, sessionID);
  }
};

}  // namespace

const runtimeAdapter& claudeRuntimeAdapter() {
  // Built on the first call and kept for the rest of the program, so callers may hold on to the
  // reference; the language makes this first construction thread-safe.
  static const claudeAdapter a;
  return a;
}

const runtimeAdapter& runtimeAdapterFor(std::string_view kind) {
  // Only an exact match of the Codex kind selects Codex. Free text has to go through
  // runtimeKindFromString first, since "Codex" with a capital would land on Claude Code here.
  return kind == kRuntimeCodex ? codexRuntimeAdapter() : claudeRuntimeAdapter();
}

std::string runtimeKindFromString(std::string_view text) {
  std::string lower = strings::ToLower(strings::TrimSpace(text));
  return lower.find("codex") != std::string::npos ? std::string(kRuntimeCodex) : std::string(kRuntimeClaude);
}

std::string detectRuntime(std::string_view commandPath) {
  if (commandPath.empty()) return std::string(kRuntimeClaude);
  // Only the file name is judged, so a folder name cannot decide: "/opt/codex/bin/claude" is
  // Claude Code, while "/usr/bin/Codex-cli" is Codex.
  return runtimeKindFromString(fs::Base(commandPath));
}

bool codexRuntimeArgConsumesValue(std::string_view arg) {
  static const char* const kOptions[] = {
      "-C",       "-a",      "-c",       "-i",        "-m",        "-p",
      "-s",       "--cd",    "--image",  "--model",   "--config",  "--enable",
      "--remote", "--disable", "--profile", "--sandbox", "--ask-for-approval", "--remote-auth-token-env",
  };
  // The whole word must match. "--model" takes the next argument, but "--model=x" already carries
  // its value and gives false.
  std::string_view a = strings::TrimSpace(arg);
  for (const char* o : kOptions) {
    if (a == o) return true;
  }
  return false;
}

// Looks for the first word that is neither an option nor an option's value. For "-m resume resume"
// the first "resume" is the value of -m and the second gives true; for "exec resume" the word
// "exec" decides, so the result is false.
bool codexRuntimeArgsUseResumeSubcommand(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = strings::TrimSpace(args[i]);
    if (a.empty()) continue;
    if (codexRuntimeArgConsumesValue(a)) {
      // Together with the loop's own step this jumps over the value, which might itself read
      // "resume".
      ++i;  // its value
      continue;
    }
    // Any other option stands alone, including the "--name=value" form.
    if (a[0] == '-') continue;
    return a == "resume";
  }
  return false;
}

}  // namespace veltrix::remote
