// Requests of the Codex app-server (approvals, questions, elicitations,
// client tool calls) as the permission requests the session relays, and
// the replies each method expects.
#pragma once

#include <string>
#include <string_view>

#include "remote/protocol/protocol.h"

namespace veltrix::remote {

// What a request of the app-server becomes.
struct codexRequestPlan {
  bool known = false;        // one of the methods the session answers
  std::string tool;          // the tool name of the permission request
  std::string inputJSON;     // its input object
  std::string summary;
  // Asks for the user's own input: never answered automatically, and an
  // answer for the session records no standing approval.
  bool interactive = false;
  // Answered at once with this result, without asking (a client tool call
  // the session cannot run).
  std::string immediateResult;
};

codexRequestPlan planCodexServerRequest(std::string_view method, std::string_view paramsJSON);

// The "result" of the reply to `method` for an answer.
std::string buildCodexRequestResult(std::string_view method, std::string_view paramsJSON,
                                    const protocol::PermissionResponsePayload& answer);

// Text for log lines: line breaks written as \n and \r; cut to `limit`
// bytes (never inside a UTF-8 sequence) followed by "..." when longer.
std::string debugPreviewString(std::string_view text, size_t limit);

}  // namespace veltrix::remote
