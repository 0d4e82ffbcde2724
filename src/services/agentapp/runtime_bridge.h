// The real runtime pieces behind the service's seams: a remote::Service per
// start, the Claude Code stream parser per live entry, and the slash-command
// catalogue of the session runtime.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/protocol/protocol.h"
#include "services/agentapp/agentapp.h"

namespace veltrix::agentapp {

std::unique_ptr<AgentRuntime> newRemoteRuntime();
std::unique_ptr<DisplayMessages> newDisplayMessages();
Result<std::vector<protocol::SlashCommandEntry>> listRuntimeSlashCommands(std::string_view runtime,
                                                                          std::string_view workingDir,
                                                                          std::string_view query);

}  // namespace veltrix::agentapp
