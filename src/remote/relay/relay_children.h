// The pure parts of a relay connection's child sessions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "remote/runtime/service.h"

namespace veltrix::remote {

// The command a child of `parent` starts for the requested runtime
// ("claude" or "codex", case and blanks ignored; empty: the parent's own).
// Fails with "runtime disabled: %s" or "unsupported runtime: %s".
Result<std::string> commandForRequestedRuntime(std::string_view requested, const Config& parent);

// Whether an id to resume is one plain word: empty, or at most 128 bytes
// with no leading "-", no white space or control character, no "/" or "\".
bool validResumeSessionID(std::string_view id);

// Removes the Claude Code transcript of the session; an id that is not one
// plain file-name part removes nothing, and a missing transcript is success.
Result<void> deleteClaudeTranscript(std::string_view sessionID, std::string_view workingDir);

// The mark-stop address of a server URL: its scheme mapped to http or
// https, the path appended to its own; plain http only to loopback.
Result<std::string> markStopURL(std::string_view serverURL);

}  // namespace veltrix::remote
