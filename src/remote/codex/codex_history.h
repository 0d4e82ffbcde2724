// Codex conversation items as history messages (source kind
// "codex-stream"), and the rules that turn loosely shaped JSON values into
// display texts. All functions are pure.
//
// Items are generic JSON objects. "Present" means the key exists and its
// value is not null. Source ids: "<item id>:text:<n>" for the n-th text of a
// user item (0 for an agent message), "tool:<call id>" for a tool call.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "remote/protocol/protocol.h"
#include "remote/runtime/stream_parser.h"

namespace veltrix::remote {

inline constexpr std::string_view kSourceKindCodexStream = "codex-stream";

// Replaces a user text before it is recorded (the session's alias rewrite).
using userInputRewriter = std::function<std::string(std::string_view text)>;

// The object the raw JSON text holds; null when the text is empty, not
// JSON or not an object.
nlohmann::json parseCodexParamsObject(std::string_view raw);

// "commandExecution" for "commandExecution" and "CommandExecution" (and so
// for the other item types); any other text trimmed.
std::string normalizeCodexItemType(std::string_view text);

// "<trimmed id>:text:<index>", or "" for a blank id.
std::string codexMessageSourceID(std::string_view itemID, int64_t index);

// The first non-blank of the item's "id", "callId", "toolUseId".
std::string codexToolCallID(const nlohmann::json& item);

// The object without null values, blank strings and empty objects (strings
// trimmed); null when nothing is left.
nlohmann::json codexCompactMap(const nlohmann::json& object);

// The first usable display text among the values (null pointers and null
// values are skipped); "" when none is usable.
std::string coalesceCodexMessage(std::initializer_list<const nlohmann::json*> values);
std::string coalesceCodexToolResult(std::initializer_list<const nlohmann::json*> values);
std::string codexToolResultItemText(const nlohmann::json* value);

struct codexToolParts {
  std::string toolName;
  std::string input;   // compact JSON text, or ""
  std::string result;  // display text, or ""
};

// The tool name, input and result of a tool-like item; all empty for an
// item that is not a tool call.
codexToolParts codexToolMessageParts(const nlohmann::json& item);
codexToolParts codexMarshalToolMessageParts(std::string_view toolName, const nlohmann::json* input,
                                            const nlohmann::json* result);

// The tool-call message of an item; every field empty when the item is not
// a tool call. `rewrite` may be empty.
protocol::SessionHistoryMessage codexToolCallMessage(const nlohmann::json& item, int64_t timestampMs,
                                                     const toolInputRewriter& rewrite, bool complete);
// One message per text of a user item's "content". `rewrite` may be empty.
std::vector<protocol::SessionHistoryMessage> codexUserMessages(const nlohmann::json& item, int64_t timestampMs,
                                                               const userInputRewriter& rewrite);
// The agent message of an item: none or one.
std::vector<protocol::SessionHistoryMessage> codexAssistantMessages(const nlohmann::json& item, int64_t timestampMs);

// Every message of a thread read result ({"thread": {"createdAt", "turns":
// [{"items": [...]}]}}), in the thread's order; the k-th item carries the
// thread's creation time plus k milliseconds (the current time as base when
// the thread has no creation time).
std::vector<protocol::SessionHistoryMessage> buildCodexHistoryBatchFromThread(const nlohmann::json& readResult,
                                                                              const userInputRewriter& rewriteUser,
                                                                              const toolInputRewriter& rewriteTool);

}  // namespace veltrix::remote
