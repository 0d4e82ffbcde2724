/*
 * Adapts the session runtime's service, stream parser and slash-command catalogue to the agent
 * service's own interfaces. The two adapter classes stay private here, so callers get them only
 * through the factories below and see just the abstract types. Each adapter owns its service or
 * parser by value, which ties that state to the adapter's lifetime. Calls are forwarded unchanged,
 * except that a start translates its settings both ways.
 */
#include "services/agentapp/runtime_bridge.h"

#include "remote/runtime/service.h"
#include "remote/runtime/slash_catalog.h"
#include "remote/runtime/stream_parser.h"

namespace veltrix::agentapp {
namespace {

// A runtime session of the session runtime in local mode.
class remoteRuntime : public AgentRuntime {
 public:
  Result<std::string> StartLocal(StartConfig& config, MessageSink sink) override {
    remote::Config cfg;
    cfg.Command = config.Command;
    cfg.SessionID = config.SessionID;
    cfg.RuntimeSessionID = config.RuntimeSessionID;
    cfg.WorkingDir = config.WorkingDir;
    cfg.Model = config.Model;
    cfg.PermissionMode = config.PermissionMode;
    cfg.SandboxMode = config.SandboxMode;
    cfg.Resume = config.Resume;
    cfg.TakenSessionIDs = config.TakenSessionIDs;
    // The settings go in by pointer because the call may change them, and `sink` is moved away, so
    // it cannot be used after this line.
    auto id = service_.StartLocal(&cfg, std::move(sink));
    // What the runtime ran with, also after a failed start.
    config.SessionID = cfg.SessionID;
    config.RuntimeSessionID = cfg.RuntimeSessionID;
    config.Model = cfg.Model;
    config.WorkingDir = cfg.WorkingDir;
    return id;
  }
  Result<void> SendInput(std::string_view text) override { return service_.SendInput(text); }
  Result<void> Interrupt() override { return service_.Interrupt(); }
  Result<void> RespondPermission(const protocol::PermissionResponsePayload& answer) override {
    return service_.RespondPermission(answer);
  }
  Result<void> ApplySessionConfig(const protocol::SessionConfigPayload& settings) override {
    return service_.ApplySessionConfig(settings);
  }
  // The interface returns nothing here, so a failed stop is dropped and the caller cannot learn of
  // it.
  void StopWithReason(std::string_view reason) override { (void)service_.StopWithReason(reason); }

 private:
  remote::Service service_;
};

// The runtime's Claude Code stream parser, without tool-input rewriting.
class streamDisplayMessages : public DisplayMessages {
 public:
  std::vector<protocol::SessionHistoryMessage> ParseTextPayload(const protocol::TextPayload& payload) override {
    return parser_.ParseTextPayload(payload);
  }
  std::vector<protocol::SessionHistoryMessage> EndTurn() override { return parser_.EndTurn(); }

 private:
  // Payloads and the end of the turn must reach the same object, since EndTurn acts on this one
  // parser.
  remote::DisplayParser parser_ = remote::NewDisplayParser();
};

}  // namespace

std::unique_ptr<AgentRuntime> newRemoteRuntime() { return std::make_unique<remoteRuntime>(); }
std::unique_ptr<DisplayMessages> newDisplayMessages() { return std::make_unique<streamDisplayMessages>(); }

Result<std::vector<protocol::SlashCommandEntry>> listRuntimeSlashCommands(std::string_view runtime,
                                                                          std::string_view workingDir,
                                                                          std::string_view query) {
  return remote::ListSlashCommandsForRuntime(runtime, workingDir, query);
}

}  // namespace veltrix::agentapp
