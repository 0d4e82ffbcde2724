/*
 * Turns Codex thread items, held as JSON, into session history messages.
 * buildCodexHistoryBatchFromThread walks the turns of a thread that was read back, picks the user,
 * assistant or tool builder by normalized item type, and stamps the items in rising order. Tool
 * items go through codexToolMessageParts, which chooses a name, an input and a result for each
 * type, and codexMarshalToolMessageParts, which renders them as text. Items that yield nothing to
 * show are skipped without an error, and no state is kept between calls.
 */
#include "remote/codex/codex_history.h"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/gotime.h"
#include "base/strings.h"
#include "remote/runtime/transcript_text.h"

namespace veltrix::remote {
namespace {

using json = nlohmann::json;
using protocol::SessionHistoryMessage;

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// The value of a present key (not null), else nullptr.
const json* presentAt(const json& obj, std::string_view key) {
  // A value that is not an object counts as having no keys, so callers can pass in a turn or a
  // read result without checking its shape.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // The pointer refers into obj and is valid only while obj lives unchanged.
  return &*it;
}

// The order of keys is their precedence. A key wins by being present and not null, even with an
// empty string, whereas firstNonBlank moves on past blank text.
const json* firstPresent(const json& obj, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    if (const json* v = presentAt(obj, k)) return v;
  }
  return nullptr;
}

std::string firstNonBlank(const json& obj, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    std::string t = trimmed(getString(obj, k));
    if (!t.empty()) return t;
  }
  return "";
}

// The item's "arguments" when it is an object with at least one key.
const json* nonEmptyArguments(const json& item) {
  const json* args = presentAt(item, "arguments");
  if (args != nullptr && args->is_object() && !args->empty()) return args;
  return nullptr;
}

// Declared ahead because the value and key helpers call each other to descend into nested objects.
std::string coalesceMessageValue(const json& v);
std::string coalesceToolResultValue(const json& v);

std::string coalesceMessageKeys(const json& obj, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    const json* v = presentAt(obj, k);
    if (v == nullptr) continue;
    std::string t = coalesceMessageValue(*v);
    if (!t.empty()) return t;
  }
  return "";
}

// Finds the most readable text in a value. {"error":{"message":"boom"}} has no "message" at the
// top, so the search enters "error" and gives "boom". {"code":5} has none of the keys and comes
// back as its compact JSON, while an empty object or array gives "".
std::string coalesceMessageValue(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return trimmed(v.get_ref<const std::string&>());
  if (v.is_object()) {
    std::string t = coalesceMessageKeys(v, {"message", "error", "details", "detail", "cause"});
    if (!t.empty()) return t;
    t = trimmed(marshalCompactJSON(v));
    return t == "{}" ? "" : t;
  }
  if (v.is_array()) {
    std::string t = trimmed(marshalCompactJSON(v));
    return t == "[]" ? "" : t;
  }
  return trimmed(plainValueText(v));
}

std::string coalesceToolResultKeys(const json& obj, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    const json* v = presentAt(obj, k);
    if (v == nullptr) continue;
    std::string t = coalesceToolResultValue(*v);
    if (!t.empty()) return t;
  }
  return "";
}

// Like coalesceMessageValue, but looks under the keys of tool output and reads arrays element by
// element. An array of two text items "a" and "b" gives the two on separate lines. Elements
// without text are left out as long as another one has some.
std::string coalesceToolResultValue(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return trimmed(v.get_ref<const std::string&>());
  if (v.is_object()) {
    std::string t = coalesceToolResultKeys(
        v, {"text", "content", "contentItems", "structuredContent", "message", "error", "details", "detail"});
    if (!t.empty()) return t;
    t = trimmed(marshalCompactJSON(v));
    return t == "{}" ? "" : t;
  }
  if (v.is_array()) {
    std::vector<std::string> parts;
    for (const auto& element : v) {
      std::string t = trimmed(codexToolResultItemText(&element));
      if (!t.empty()) parts.push_back(std::move(t));
    }
    if (!parts.empty()) return strings::Join(parts, "\n");
    // No element gave text, so the whole array is shown as JSON: [{}] stays "[{}]", and only an
    // empty array becomes "".
    std::string t = trimmed(marshalCompactJSON(v));
    return t == "[]" ? "" : t;
  }
  // Only numbers, booleans and other scalars get here, and the call ends in its plain-text case.
  return coalesceMessageValue(v);
}

bool isBlank(std::string_view s) { return strings::TrimSpace(s).empty(); }

}  // namespace

json parseCodexParamsObject(std::string_view raw) {
  if (raw.empty()) return nullptr;
  // With exceptions turned off, malformed text gives a discarded value. Empty, malformed and
  // non-object input all end as null, so callers have one case to test.
  json v = json::parse(raw, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return nullptr;
  return v;
}

// Accepts the known types with a capital first letter too: "WebSearch" becomes "webSearch". Only
// the first letter may differ, so "websearch" and unknown types come back trimmed but otherwise
// unchanged.
std::string normalizeCodexItemType(std::string_view text) {
  static constexpr std::array<std::string_view, 9> kTypes = {
      "webSearch",        "fileChange",      "mcpToolCall",      "userMessage",        "agentMessage",
      "dynamicToolCall",  "imageGeneration", "commandExecution", "collabAgentToolCall"};
  std::string_view t = strings::TrimSpace(text);
  for (std::string_view name : kTypes) {
    // Equal, nonzero lengths are what make substr(1) and t[0] below valid.
    if (t.size() != name.size() || t.empty()) continue;
    if (t == name) return std::string(name);
    // Subtracting the distance between the cases gives the capital, 'w' to 'W'. This relies on
    // each name in kTypes starting with a lowercase ASCII letter.
    if (t.substr(1) == name.substr(1) && t[0] == name[0] - ('a' - 'A')) return std::string(name);
  }
  return std::string(t);
}

// Item "m1" with index 2 gives "m1:text:2". A blank item id gives "" so that messages of different
// items never share an id made of the index alone.
std::string codexMessageSourceID(std::string_view itemID, int64_t index) {
  std::string id = trimmed(itemID);
  if (id.empty()) return "";
  return id + ":text:" + std::to_string(index);
}

std::string codexToolCallID(const json& item) { return firstNonBlank(item, {"id", "callId", "toolUseId"}); }

// Drops nulls, blank strings and empty objects, and trims the strings it keeps: {"query":" a
// ","action":{}} becomes {"query":"a"}. Only the top level is cleaned, and false, 0 and empty
// arrays stay. When nothing is left the result is null, not {}, which codexMarshalToolMessageParts
// treats as no input.
json codexCompactMap(const json& object) {
  if (!object.is_object() || object.empty()) return nullptr;
  json out = json::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key().empty()) continue;
    const json& v = it.value();
    if (v.is_null()) continue;
    if (v.is_string()) {
      std::string t = trimmed(v.get_ref<const std::string&>());
      if (!t.empty()) out[it.key()] = std::move(t);
    } else if (v.is_object()) {
      if (!v.empty()) out[it.key()] = v;
    } else {
      out[it.key()] = v;
    }
  }
  if (out.empty()) return nullptr;
  return out;
}

std::string coalesceCodexMessage(std::initializer_list<const json*> values) {
  for (const json* v : values) {
    // Null pointers are allowed, so the result of a failed key lookup can be passed straight in.
    if (v == nullptr) continue;
    std::string t = coalesceMessageValue(*v);
    if (!t.empty()) return t;
  }
  return "";
}

std::string coalesceCodexToolResult(std::initializer_list<const json*> values) {
  for (const json* v : values) {
    if (v == nullptr) continue;
    std::string t = coalesceToolResultValue(*v);
    if (!t.empty()) return t;
  }
  return "";
}

std::string codexToolResultItemText(const json* value) {
  if (value == nullptr || value->is_null()) return "";
  const json& v = *value;
  if (v.is_string()) return trimmed(v.get_ref<const std::string&>());
  if (v.is_array()) return coalesceToolResultValue(v);
  if (v.is_object()) {
    std::string type = trimmed(getString(v, "type"));
    // An item marked as text ends the search here, even when its text is blank. Other objects are
    // first tried for plain strings and then for nested values.
    if (type == "text" || type == "inputText" || type == "outputText") return firstNonBlank(v, {"text", "content"});
    std::string t = firstNonBlank(v, {"text", "content", "message"});
    if (!t.empty()) return t;
    return coalesceToolResultKeys(v, {"content", "contentItems", "structuredContent", "result", "error"});
  }
  return trimmed(plainValueText(v));
}

codexToolParts codexMarshalToolMessageParts(std::string_view toolName, const json* input, const json* result) {
  codexToolParts parts;
  parts.toolName = trimmed(toolName);
  // Without a name all parts stay empty, which codexToolCallMessage takes to mean that there is no
  // message.
  if (parts.toolName.empty()) return {};
  if (input != nullptr && !input->is_null() && !(input->is_object() && input->empty())) {
    // A string is taken as it is, since serializing it would add quotes and escapes.
    if (input->is_string()) {
      parts.input = trimmed(input->get_ref<const std::string&>());
    } else {
      parts.input = trimmed(marshalCompactJSON(*input));
    }
    if (parts.input == "{}" || parts.input == "[]") parts.input.clear();
  }
  parts.result = coalesceCodexToolResult({result});
  return parts;
}

// Each branch builds its input in a local JSON value and passes its address on. That is sound
// because codexMarshalToolMessageParts copies everything into strings before it returns. The order
// of the result keys decides what is shown when an item has several of them.
codexToolParts codexToolMessageParts(const json& item) {
  if (!item.is_object()) return {};
  const std::string type = normalizeCodexItemType(getString(item, "type"));
  auto compacted = [](json obj) { return codexCompactMap(obj); };
  auto withValue = [&item](json& obj, const char* key, const char* from) {
    if (const json* v = presentAt(item, from)) obj[key] = *v;
  };
  if (type == "webSearch") {
    json in = {{"query", getString(item, "query")}};
    withValue(in, "action", "action");
    json c = compacted(std::move(in));
    return codexMarshalToolMessageParts("WebSearch", &c, firstPresent(item, {"result", "content", "error"}));
  }
  if (type == "fileChange") {
    json in = {{"file_path", firstNonBlank(item, {"filePath", "path"})},
               {"unified_diff", firstNonBlank(item, {"unifiedDiff", "unified_diff"})}};
    withValue(in, "changes", "changes");
    json c = compacted(std::move(in));
    // "error" comes last, so it becomes the result only when the item carries neither changes nor
    // a diff.
    return codexMarshalToolMessageParts("Write", &c,
                                        firstPresent(item, {"changes", "unifiedDiff", "unified_diff", "error"}));
  }
  if (type == "mcpToolCall") {
    std::string name = firstNonBlank(item, {"toolName", "name"});
    if (name.empty()) name = "McpTool";
    json in = {{"server_name", getString(item, "serverName")}};
    // Arguments that are empty or not an object are left out of the input.
    if (const json* args = nonEmptyArguments(item)) in["arguments"] = *args;
    json c = compacted(std::move(in));
    return codexMarshalToolMessageParts(
        name, &c, firstPresent(item, {"result", "content", "contentItems", "structuredContent", "error"}));
  }
  if (type == "dynamicToolCall") {
    std::string name = firstNonBlank(item, {"toolName", "displayName", "name"});
    if (name.empty()) name = "DynamicTool";
    json in = {{"input_text", getString(item, "inputText")}};
    if (const json* args = nonEmptyArguments(item)) in["arguments"] = *args;
    withValue(in, "input_image", "inputImage");
    json c = compacted(std::move(in));
    return codexMarshalToolMessageParts(
        name, &c, firstPresent(item, {"contentItems", "content", "structuredContent", "result", "error"}));
  }
  if (type == "imageGeneration") {
    // "prompt" prefers the revised text and falls back to the original. With a revised "a red cat"
    // and an original "cat", both fields hold "a red cat"; with only the original, compaction
    // removes the blank revised_prompt.
    json in = {{"prompt", firstNonBlank(item, {"revisedPrompt", "revised_prompt", "prompt"})},
               {"revised_prompt", firstNonBlank(item, {"revisedPrompt", "revised_prompt"})}};
    json c = compacted(std::move(in));
    json saved = codexCompactMap(json{{"saved_path", firstNonBlank(item, {"savedPath", "saved_path"})}});
    // The saved path is wrapped in an object without any of the keys the result search knows, so
    // it is shown as JSON, such as {"saved_path":"/x.png"}. A blank path compacts to null and
    // leaves the result empty.
    return codexMarshalToolMessageParts("ImageGeneration", &c, saved.is_null() ? nullptr : &saved);
  }
  if (type == "commandExecution") {
    // Not compacted, so command and cwd both appear in the input even when blank.
    json in = {{"command", getString(item, "command")}, {"cwd", getString(item, "cwd")}};
    return codexMarshalToolMessageParts("Bash", &in, presentAt(item, "aggregatedOutput"));
  }
  if (type == "collabAgentToolCall") {
    json in = {{"agent_nickname", getString(item, "agentNickname")},
               {"agent_role", getString(item, "agentRole")},
               {"prompt", firstNonBlank(item, {"prompt", "userPrompt"})}};
    json c = compacted(std::move(in));
    return codexMarshalToolMessageParts("Task", &c,
                                        firstPresent(item, {"result", "lastAgentMessage", "content", "error"}));
  }
  std::string name = firstNonBlank(item, {"toolName", "tool", "name"});
  const json* args = nonEmptyArguments(item);
  // An item of another type counts as a tool call only with both a name and nonempty arguments;
  // otherwise the empty parts make it disappear from the history.
  if (name.empty() || args == nullptr) return {};
  return codexMarshalToolMessageParts(
      name, args, firstPresent(item, {"contentItems", "content", "structuredContent", "result", "error"}));
}

SessionHistoryMessage codexToolCallMessage(const json& item, int64_t timestampMs, const toolInputRewriter& rewrite,
                                           bool complete) {
  codexToolParts parts = codexToolMessageParts(item);
  if (isBlank(parts.toolName)) return {};
  // Rewriting comes before the summary is built, so Content and ToolInput describe the same input.
  if (rewrite) parts.input = rewrite(parts.toolName, parts.input);
  const std::string call = codexToolCallID(item);
  SessionHistoryMessage m;
  // Call id "c1" gives "tool:c1". Without an id the source stays empty, and
  // buildCodexHistoryBatchFromThread then drops the message.
  m.SourceID = call.empty() ? "" : "tool:" + call;
  m.SourceKind = std::string(kSourceKindCodexStream);
  m.Role = "assistant";
  // Has to run before parts.input is moved into ToolInput below.
  m.Content = formatTranscriptToolSummary(parts.toolName, parts.input);
  m.MessageType = "tool_call";
  m.ToolName = parts.toolName;
  m.ToolCallID = call;
  m.ToolInput = std::move(parts.input);
  m.ToolResult = std::move(parts.result);
  m.IsToolComplete = complete;
  m.Timestamp = timestampMs;
  // The status is read only for finished calls; other status texts leave ToolOutcome at its
  // default.
  if (complete) {
    // A command, a file change or a tool call that did not run through.
    const std::string status = trimmed(getString(item, "status"));
    if (status == "declined") m.ToolOutcome = std::string(kToolOutcomeDeclined);
    if (status == "failed") m.ToolOutcome = std::string(kToolOutcomeFailed);
    if (status == "interrupted" || status == "cancelled") m.ToolOutcome = std::string(kToolOutcomeCancelled);
  }
  return m;
}

std::vector<SessionHistoryMessage> codexUserMessages(const json& item, int64_t timestampMs,
                                                     const userInputRewriter& rewrite) {
  std::vector<SessionHistoryMessage> out;
  const json* content = presentAt(item, "content");
  if (content == nullptr || !content->is_array()) return out;
  const std::string itemID = getString(item, "id");
  int64_t index = -1;
  for (const auto& element : *content) {
    // Counts skipped elements too, so the index is the position in the content array. An image at
    // 0 followed by text at 1 gives a source id ending in ":text:1", whether or not the image is
    // skipped.
    ++index;
    if (!element.is_object()) continue;
    std::string text = trimmed(getString(element, "text"));
    if (text.empty()) continue;
    if (rewrite) {
      // A rewriter can suppress an element by returning blank text.
      text = trimmed(rewrite(text));
      if (text.empty()) continue;
    }
    SessionHistoryMessage m;
    m.SourceID = codexMessageSourceID(itemID, index);
    m.SourceKind = std::string(kSourceKindCodexStream);
    m.Role = "user";
    // Decided on the rewritten text, so an expanded prompt turned back into a typed "/" line
    // counts as a command. It must precede the move of text.
    m.MessageType = strings::HasPrefix(text, "/") ? "command_input" : "text";
    m.Content = std::move(text);
    m.Timestamp = timestampMs;
    out.push_back(std::move(m));
  }
  return out;
}

// Gives at most one message. The item's own "text" wins; otherwise the first nonblank text in
// "content" is used and later elements are ignored. The index in the source id is therefore always
// 0.
std::vector<SessionHistoryMessage> codexAssistantMessages(const json& item, int64_t timestampMs) {
  std::vector<SessionHistoryMessage> out;
  std::string text = trimmed(getString(item, "text"));
  if (text.empty()) {
    const json* content = presentAt(item, "content");
    if (content != nullptr && content->is_array()) {
      for (const auto& element : *content) {
        if (!element.is_object()) continue;
        text = trimmed(getString(element, "text"));
        if (!text.empty()) break;
      }
    }
  }
  if (text.empty()) return out;
  SessionHistoryMessage m;
  m.SourceID = codexMessageSourceID(getString(item, "id"), 0);
  m.SourceKind = std::string(kSourceKindCodexStream);
  m.Role = "assistant";
  m.Content = std::move(text);
  m.MessageType = "text";
  m.Timestamp = timestampMs;
  out.push_back(std::move(m));
  return out;
}

namespace {

// The thread's creation time in whole seconds, or 0 when it is missing or is
// no time the stamps can start from: at most half of what an int64 holds in
// milliseconds, so that the stamp of every item after it still fits.
int64_t createdAtSeconds(const json& thread) {
  // This is 4611686018427387 seconds; times 1000 it fills about half of the int64 range.
  constexpr int64_t kLatest = std::numeric_limits<int64_t>::max() / 2000;
  const json* created = presentAt(thread, "createdAt");
  if (created == nullptr) return 0;
  // Tested before the signed case because is_number_integer is also true for unsigned values, and
  // one above the int64 maximum would not survive the signed read.
  if (created->is_number_unsigned()) {
    const uint64_t v = created->get<uint64_t>();
    return v <= static_cast<uint64_t>(kLatest) ? static_cast<int64_t>(v) : 0;
  }
  if (created->is_number_integer()) {
    const int64_t v = created->get<int64_t>();
    return v > 0 && v <= kLatest ? v : 0;
  }
  if (created->is_number_float()) {
    // NaN fails both comparisons.
    const double v = created->get<double>();
    // The range is checked before the cast, since converting a double that does not fit is
    // undefined. Fractions are cut off: 1.9 gives 1, and 0.5 counts as missing.
    return v >= 1 && v <= static_cast<double>(kLatest) ? static_cast<int64_t>(v) : 0;
  }
  return 0;
}

}  // namespace

std::vector<SessionHistoryMessage> buildCodexHistoryBatchFromThread(const json& readResult,
                                                                    const userInputRewriter& rewriteUser,
                                                                    const toolInputRewriter& rewriteTool) {
  std::vector<SessionHistoryMessage> out;
  const json* thread = presentAt(readResult, "thread");
  if (thread == nullptr || !thread->is_object()) return out;
  int64_t base = createdAtSeconds(*thread);
  // Seconds become milliseconds, 1700000000 to 1700000000000. Without a usable creation time the
  // current time is the base, so the stamps then differ from one read to the next.
  base = base > 0 ? base * 1000 : gotime::NowUnixMilli();
  const json* turns = presentAt(*thread, "turns");
  if (turns == nullptr || !turns->is_array()) return out;
  int64_t stamp = base;
  for (const auto& turn : *turns) {
    const json* items = presentAt(turn, "items");
    if (items == nullptr || !items->is_array()) continue;
    for (const auto& item : *items) {
      // Advances for each item, including skipped ones, and runs on across turns. From base
      // 1700000000000 the third item gets 1700000000003, which keeps thread order when sorting by
      // time. Messages split from one user item share a stamp.
      ++stamp;
      if (!item.is_object()) continue;
      const std::string type = normalizeCodexItemType(getString(item, "type"));
      if (type == "userMessage") {
        for (auto& m : codexUserMessages(item, stamp, rewriteUser)) out.push_back(std::move(m));
      } else if (type == "agentMessage") {
        for (auto& m : codexAssistantMessages(item, stamp)) out.push_back(std::move(m));
      } else {
        // Items read back from the thread are passed as complete, so their status is turned into
        // an outcome.
        SessionHistoryMessage m = codexToolCallMessage(item, stamp, rewriteTool, true);
        // An empty source id means that the item was no tool call or had no call id.
        if (!m.SourceID.empty()) out.push_back(std::move(m));
      }
    }
  }
  return out;
}

}  // namespace veltrix::remote
