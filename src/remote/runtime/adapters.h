// Runtime adapters: everything that differs between the two agents sits
// behind one stateless strategy interface, chosen once from the agent
// program's file name.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/protocol/protocol.h"

namespace veltrix::remote {

class Service;
struct Config;
class agentProcess;
class agentInput;
class lineReader;

// What a bootstrap learned from the agent; the session takes over each
// non-empty text.
struct runtimeBootstrap {
  std::string SessionID;
  std::string RuntimeSessionID;
  std::string Model;
  std::string WorkingDir;
  std::vector<protocol::SessionHistoryMessage> HistoryBatch;
};

class runtimeAdapter {
 public:
  virtual ~runtimeAdapter() = default;

  virtual Result<runtimeBootstrap> BootstrapSession(Service& s, const std::shared_ptr<agentInput>& input,
                                                    const std::shared_ptr<lineReader>& reader,
                                                    std::string_view sessionID, std::string_view runtimeSessionID,
                                                    std::string_view workingDir, std::string_view model,
                                                    std::string_view permissionMode, std::string_view sandboxMode,
                                                    bool resume) const = 0;
  virtual std::string_view Kind() const = 0;
  // May rewrite cfg.SessionID, cfg.RuntimeSessionID and cfg.Resume.
  virtual Result<void> PrepareStart(Service& s, Config& cfg, std::string_view workingDir) const = 0;
  virtual Result<void> RequestInterrupt(Service& s) const = 0;
  virtual Result<void> SendUserInput(Service& s, std::string_view text) const = 0;
  virtual Result<std::shared_ptr<agentProcess>> StartCommand(Service& s, std::string_view sessionID,
                                                             std::string_view workingDir, std::string_view model,
                                                             std::string_view permissionMode, bool resume) const = 0;
  virtual void StartHistorySync(Service& s, std::string_view sessionID) const = 0;
  virtual void StartProcessBridge(Service& s, const std::shared_ptr<agentProcess>& proc,
                                  const std::shared_ptr<lineReader>& reader, std::string_view sessionID) const = 0;
};

// The shared stateless adapters.
const runtimeAdapter& claudeRuntimeAdapter();
const runtimeAdapter& codexRuntimeAdapter();
// The adapter of a runtime kind ("codex" or anything else for Claude Code).
const runtimeAdapter& runtimeAdapterFor(std::string_view kind);

// "codex" when the text, trimmed and lower-cased, contains "codex"; else "claude".
std::string runtimeKindFromString(std::string_view text);
// runtimeKindFromString of the path's base name.
std::string detectRuntime(std::string_view commandPath);

// True when the first positional word of the Codex arguments is "resume".
bool codexRuntimeArgsUseResumeSubcommand(const std::vector<std::string>& args);
// True for the Codex options that take their value in the next argument.
bool codexRuntimeArgConsumesValue(std::string_view arg);

}  // namespace veltrix::remote
