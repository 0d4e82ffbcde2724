/*
 * Translates each app-server notification into Claude Code style JSON lines, and history messages
 * into the same line shapes. TranslateParsed picks a branch by method name, the readers pull
 * display text out of loosely shaped parameters, and the line builders write the JSON by hand. The
 * adapter's sets and maps carry state between notifications: which messages were streamed, which
 * tool calls were opened, which output is still an unfinished line and which notes were shown.
 * Notifications must therefore reach one adapter in arrival order, since a completion emits
 * different lines depending on what came before it.
 */
#include "remote/codex/codex_live.h"

#include <fmt/format.h>

#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/gotime.h"
#include "base/strings.h"
#include "remote/codex/codex_history.h"
#include "remote/runtime/transcript_text.h"

namespace veltrix::remote {
namespace {

using json = nlohmann::json;
using protocol::SessionHistoryMessage;
using Lines = std::vector<std::string>;

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// One shared static object, so objectAt can return a reference even when there is no child to
// refer to.
const json& emptyObject() {
  static const json empty = json::object();
  return empty;
}

// The child object under the key; an empty object when missing or not an
// object.
const json& objectAt(const json& obj, std::string_view key) {
  // The result refers into `obj` or to the static empty object, so the caller must keep `obj`
  // alive while using it. Nested reads can be chained without checks, because a missing level
  // simply reads as empty.
  if (!obj.is_object()) return emptyObject();
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? *it : emptyObject();
}

// Returns a pointer into `obj`, valid only while `obj` lives. A missing key and a null value both
// give a null pointer, which the coalesce functions skip.
const json* presentAt(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// The order of the keys is their priority: the first one that yields text wins and the rest are
// not read.
std::string coalesceKeys(const json& obj, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    std::string t = coalesceCodexMessage({presentAt(obj, k)});
    if (!t.empty()) return t;
  }
  return "";
}

// ---- Line builders (keys ascending, as marshalCompactJSON writes them) ----

std::string textBlockStartLine() { return R"({"content_block":{"text":"","type":"text"},"type":"content_block_start"})"; }

// Only the text passes through AppendQuoted, which adds the quotes and escapes. The fixed pieces
// must stay valid JSON around it and keep "delta" before "type" to hold the ascending key order.
std::string textDeltaLine(std::string_view text) {
  std::string out = R"({"delta":{"text":)";
  gojson::AppendQuoted(out, text);
  out += R"(,"type":"text_delta"},"type":"content_block_delta"})";
  return out;
}

std::string messageStopLine() { return R"({"type":"message_stop"})"; }

std::string blockStopLine() { return R"({"type":"content_block_stop"})"; }

// Carries a whole answer in one line, for a message that had no streamed deltas; the item id
// becomes the "uuid".
std::string assistantMessageLine(std::string_view text, std::string_view item) {
  std::string out = R"({"message":{"content":[{"text":)";
  gojson::AppendQuoted(out, text);
  out += R"(,"type":"text"}],"role":"assistant"},"type":"assistant","uuid":)";
  gojson::AppendQuoted(out, item);
  out += '}';
  return out;
}

std::string toolBlockStartLine(std::string_view call, std::string_view tool) {
  std::string out = R"({"content_block":{"id":)";
  gojson::AppendQuoted(out, call);
  out += R"(,"name":)";
  gojson::AppendQuoted(out, tool);
  out += R"(,"type":"tool_use"},"type":"content_block_start"})";
  return out;
}

// The tool input is itself JSON text, but it is sent as a quoted string under "partial_json", not
// as a nested object.
std::string toolInputDeltaLine(std::string_view input) {
  std::string out = R"({"delta":{"partial_json":)";
  gojson::AppendQuoted(out, input);
  out += R"(,"type":"input_json_delta"},"type":"content_block_delta"})";
  return out;
}

// A result whose call did not run through is an error result naming its
// outcome ("declined", "cancelled", "failed").
std::string toolResultLine(std::string_view result, std::string_view call, std::string_view outcome) {
  std::string out = R"({"message":{"content":[{"content":)";
  gojson::AppendQuoted(out, result);
  // The optional keys are inserted exactly here because "is_error" and "outcome" sort between
  // "content" and "tool_use_id"; moving them would break the ascending key order.
  if (!outcome.empty()) {
    out += R"(,"is_error":true,"outcome":)";
    gojson::AppendQuoted(out, outcome);
  }
  out += R"(,"tool_use_id":)";
  gojson::AppendQuoted(out, call);
  out += R"(,"type":"tool_result"}],"role":"user"},"type":"user"})";
  return out;
}

std::string userTextLine(std::string_view text) {
  std::string out = R"({"message":{"content":)";
  gojson::AppendQuoted(out, text);
  out += R"(,"role":"user"},"type":"user"})";
  return out;
}

// Moves the strings out of `from`, which should not be read afterwards.
void append(Lines& to, Lines&& from) {
  for (auto& l : from) to.push_back(std::move(l));
}

}  // namespace

std::string codexSystemLine(std::string_view text) {
  // The blank check comes first so that callers get "" instead of a line with empty content;
  // emitSystemLine relies on this to drop it.
  std::string t = trimmed(text);
  if (t.empty()) return "";
  std::string out = R"({"content":)";
  gojson::AppendQuoted(out, t);
  out += R"(,"type":"system"})";
  return out;
}

std::string codexSystemLocalCommandLine(std::string_view text) {
  std::string t = trimmed(text);
  if (t.empty()) return "";
  std::string out = R"({"content":)";
  // The tags are added before quoting, so the text and its wrapper are escaped together as one
  // JSON string.
  gojson::AppendQuoted(out, "<local-command-stdout>" + t + "</local-command-stdout>");
  out += R"(,"subtype":"local_command","type":"system"})";
  return out;
}

// ---- Readers ----

std::string codexNotificationChunkText(const json* value) {
  if (value == nullptr || value->is_null()) return "";
  if (value->is_string()) {
    const std::string& s = value->get_ref<const std::string&>();
    // Returned untrimmed, because a chunk is a fragment: appendToolOutputDelta needs its line
    // breaks and the spaces at its edges to join it to its neighbours. Only the blank test uses
    // the trimmed form.
    return strings::TrimSpace(s).empty() ? "" : s;
  }
  if (value->is_object()) {
    // Unwraps nested objects by recursion, so {"delta":{"text":"a\n"}} yields "a\n". An object
    // with none of these keys gives "", which lets the caller try its next key.
    for (std::string_view k : {"delta", "text", "content", "message", "output", "chunk"}) {
      std::string t = codexNotificationChunkText(presentAt(*value, k));
      if (!t.empty()) return t;
    }
    return "";
  }
  std::string t = coalesceCodexMessage({value});
  return strings::TrimSpace(t).empty() ? "" : t;
}

std::string codexNotificationDeltaText(const json& params) {
  // Takes one source per notification: the first key with text wins and later ones are not
  // appended to it.
  for (std::string_view k : {"delta", "output", "text", "content", "chunk", "stdout", "stderr"}) {
    std::string t = codexNotificationChunkText(presentAt(params, k));
    if (!t.empty()) return t;
  }
  return "";
}

std::string codexNotificationTerminalInteractionText(const json& params) {
  return trimmed(coalesceKeys(params, {"message", "text", "content", "prompt", "question", "details", "detail", "event"}));
}

std::string codexNotificationProgressText(const json& params) {
  return trimmed(coalesceKeys(params, {"message", "progress", "status", "text", "content", "details", "detail"}));
}

std::string codexNotificationReasoningSummaryText(const json& params) {
  // The first key that is present decides alone. If its value gives no text the result is "",
  // without trying the keys after it.
  for (std::string_view k : {"part", "summary", "text", "content", "delta"}) {
    const json* v = presentAt(params, k);
    if (v == nullptr) continue;
    std::string t = trimmed(coalesceCodexToolResult({v}));
    return t.empty() ? "" : "Reasoning: " + t;
  }
  return "";
}

std::string codexNotificationPlanText(const json& params) {
  const json* plan = presentAt(params, "plan");
  // Without a list of steps there can still be a note worth showing, so the explanation or message
  // stands in for the plan.
  if (plan == nullptr || !plan->is_array() || plan->empty()) {
    return trimmed(coalesceKeys(params, {"explanation", "message"}));
  }
  std::vector<std::string> lines;
  std::string explanation = trimmed(coalesceKeys(params, {"explanation"}));
  if (!explanation.empty()) lines.push_back(std::move(explanation));
  // Each step becomes one "- " line, and a step without a label is left out. For example,
  // explanation "Go", then {"step":"Build","status":"done"} and "Test", gives "Go", "- [done]
  // Build" and "- Test" on three lines.
  for (const auto& step : *plan) {
    if (step.is_string()) {
      std::string t = trimmed(step.get_ref<const std::string&>());
      if (!t.empty()) lines.push_back("- " + t);
    } else if (step.is_object()) {
      std::string label;
      for (std::string_view k : {"step", "title", "text"}) {
        label = trimmed(getString(step, k));
        if (!label.empty()) break;
      }
      if (label.empty()) continue;
      std::string status = trimmed(getString(step, "status"));
      lines.push_back(status.empty() ? "- " + label : fmt::format("- [{}] {}", status, label));
    }
  }
  return trimmed(strings::Join(lines, "\n"));
}

std::string codexNotificationThreadID(const json& params) {
  if (!params.is_object()) return "";
  // The flat "threadId" takes priority; the nested "thread" object is read only when that is
  // blank.
  std::string id = trimmed(getString(params, "threadId"));
  if (!id.empty()) return id;
  return trimmed(getString(objectAt(params, "thread"), "id"));
}

// Expects "status" to be an object; a plain string there reads as "", because objectAt replaces it
// with an empty object.
std::string codexThreadStatusType(const json& params) { return trimmed(getString(objectAt(params, "status"), "type")); }

std::string codexTurnStatusFromParams(const json& params) { return getString(objectAt(params, "turn"), "status"); }

std::string codexThreadStatusMessage(const json& params) {
  return coalesceKeys(objectAt(params, "status"), {"message", "error", "details", "detail"});
}

std::string codexTaskCompletionMessage(const json& params) {
  return coalesceKeys(objectAt(params, "msg"), {"error", "message", "details", "detail"});
}

std::string codexTurnErrorMessage(const json& params) {
  return coalesceKeys(objectAt(params, "turn"), {"error", "message", "details", "detail"});
}

std::string codexNotificationErrorMessage(const json& params) {
  // The nested "error" object is searched first, and the top level only when it yields nothing.
  std::string t =
      coalesceKeys(objectAt(params, "error"), {"message", "additionalDetails", "details", "detail", "codexErrorInfo"});
  if (!t.empty()) return t;
  return coalesceKeys(params, {"message", "additionalDetails"});
}

// ---- Display lines of history messages ----

std::vector<std::string> codexToolCallDisplayLines(bool start, bool result, const SessionHistoryMessage& m) {
  Lines out;
  const std::string tool = trimmed(m.ToolName);
  std::string call = trimmed(m.ToolCallID);
  // The start line and the result line must carry the same id for a consumer to pair them, so the
  // fallback to the source id is settled once, before either is built.
  if (call.empty()) call = trimmed(m.SourceID);
  if (tool.empty() || call.empty()) return out;
  if (start) {
    out.push_back(toolBlockStartLine(call, tool));
    std::string input = trimmed(m.ToolInput);
    // A call without input still gets its start and stop lines; only the delta between them is
    // left out.
    if (!input.empty()) out.push_back(toolInputDeltaLine(input));
    out.push_back(blockStopLine());
  }
  // Written even when the result text is empty, so that a completed call is still closed. A blank
  // outcome leaves out the error fields.
  if (result) out.push_back(toolResultLine(trimmed(m.ToolResult), call, trimmed(m.ToolOutcome)));
  return out;
}

std::vector<std::string> codexHistoryMessageDisplayLines(const SessionHistoryMessage& m) {
  // A stored call always gets its opening lines, but a result line only if it is complete.
  if (strings::TrimSpace(m.MessageType) == "tool_call") return codexToolCallDisplayLines(true, m.IsToolComplete, m);
  Lines out;
  const std::string text = trimmed(m.Content);
  if (text.empty()) return out;
  if (strings::TrimSpace(m.Role) == "user") {
    out.push_back(userTextLine(text));
    return out;
  }
  // Any role other than "user" is shown as an assistant text, using the same start, delta and stop
  // sequence as a live streamed answer.
  out.push_back(textBlockStartLine());
  out.push_back(textDeltaLine(text));
  out.push_back(messageStopLine());
  return out;
}

std::string codexHistoryMessageKey(const SessionHistoryMessage& m) {
  std::string id = trimmed(m.SourceID);
  if (!id.empty()) return id;
  // Without a source id, two messages count as the same only if all five fields match, including
  // the timestamp.
  return trimmed(fmt::format("{}|{}|{}|{}|{}", m.Role, m.MessageType, m.ToolCallID, m.Content, m.Timestamp));
}

// ---- The adapter ----

std::vector<std::string> codexLiveAdapter::TranslateNotification(std::string_view method, std::string_view params) {
  return TranslateParsed(method, parseCodexParamsObject(params));
}

std::vector<std::string> codexLiveAdapter::TranslateParsed(std::string_view method, const json& params) {
  Lines out;
  if (method == "item/agentMessage/delta") {
    // The hot path of a streaming answer: one small notification per token.
    const std::string item = trimmed(getString(params, "itemId"));
    // Not trimmed, since a token's leading space separates it from the previous word. A delta of
    // only spaces is passed on too.
    const std::string text = getString(params, "delta");
    if (item.empty() || text.empty()) return out;
    // insert reports true only for the first delta of an item, so the block is opened once and
    // later deltas just extend it.
    if (streamedMessages_.insert(item).second) out.push_back(textBlockStartLine());
    out.push_back(textDeltaLine(text));
    return out;
  }
  if (method == "item/started" || method == "item/completed") {
    const bool completed = method == "item/completed";
    const json& item = objectAt(params, "item");
    const std::string type = normalizeCodexItemType(getString(item, "type"));
    // Handled for both started and completed, as either may be the first to carry the text;
    // emitUserItem keeps the second from repeating it.
    if (type == "userMessage") return emitUserItem(item);
    if (completed && type == "agentMessage") {
      const std::string id = trimmed(getString(item, "id"));
      // The text of a streamed message has already been sent, so completion only adds the stop
      // line; sending the full text as well would show the answer twice. Erasing the id also keeps
      // the set from growing over a long session.
      if (auto it = streamedMessages_.find(id); it != streamedMessages_.end()) {
        streamedMessages_.erase(it);
        out.push_back(messageStopLine());
        return out;
      }
      const std::string text = trimmed(getString(item, "text"));
      if (!text.empty()) out.push_back(assistantMessageLine(text, id));
      return out;
    }
    SessionHistoryMessage m = codexToolCallMessage(item, gotime::NowUnixMilli(), nullptr, completed);
    // An item that is not a tool call comes back with every field empty, so a blank source id ends
    // the handling here.
    if (strings::TrimSpace(m.SourceID).empty()) return out;
    std::string key = trimmed(m.ToolCallID);
    if (key.empty()) key = trimmed(m.SourceID);
    if (!completed) {
      startedTools_.insert(key);
      return codexToolCallDisplayLines(true, false, m);
    }
    // Left-over output goes out before the result line, so the last unfinished line of a command
    // still appears ahead of its result.
    out = flushToolOutput(key);
    auto started = startedTools_.find(key);
    const bool seenStart = started != startedTools_.end();
    if (seenStart) startedTools_.erase(started);
    // If no start was seen for this call, the opening lines are produced now, so that the result
    // never refers to an unannounced call.
    append(out, codexToolCallDisplayLines(!seenStart, true, m));
    return out;
  }
  if (method == "turn/plan/updated") {
    std::string text = codexNotificationPlanText(params);
    // All plan updates share one key, so an update is dropped when its text equals the plan shown
    // last.
    if (!text.empty()) return emitSystemLine("turn-plan", codexSystemLine(text));
    return out;
  }
  if (method == "item/mcpToolCall/progress") {
    std::string text = codexNotificationProgressText(params);
    if (!text.empty()) {
      return emitSystemLine("mcp-progress:" + trimmed(getString(params, "itemId")), codexSystemLine(text));
    }
    return out;
  }
  if (method == "item/reasoning/summaryPartAdded") {
    std::string text = codexNotificationReasoningSummaryText(params);
    if (!text.empty()) {
      // The text is part of the key, so each distinct summary of an item is shown once, even if
      // other summaries came in between. With the item id alone, only immediate repeats would be
      // caught.
      return emitSystemLine("reasoning-summary:" + trimmed(getString(params, "itemId")) + ":" + text,
                            codexSystemLine(text));
    }
    return out;
  }
  if (method == "item/commandExecution/outputDelta" || method == "item/fileChange/outputDelta") {
    const std::string item = trimmed(getString(params, "itemId"));
    const std::string chunk = codexNotificationDeltaText(params);
    if (!item.empty() && !chunk.empty()) return appendToolOutputDelta(item, chunk);
    return out;
  }
  if (method == "item/commandExecution/terminalInteraction") {
    std::string text = codexNotificationTerminalInteractionText(params);
    if (!text.empty()) out.push_back(codexSystemLocalCommandLine(text));
    return out;
  }
  return out;
}

std::vector<std::string> codexLiveAdapter::emitUserItem(const json& item) {
  Lines out;
  for (const auto& m : codexUserMessages(item, gotime::NowUnixMilli(), nullptr)) {
    // The key is remembered across calls, so a text already shown for the started item is skipped
    // when the item completes.
    if (!shownUserItems_.insert(codexHistoryMessageKey(m)).second) continue;
    append(out, codexHistoryMessageDisplayLines(m));
  }
  return out;
}

std::vector<std::string> codexLiveAdapter::appendToolOutputDelta(std::string_view itemID, std::string_view chunk) {
  Lines out;
  const std::string id = trimmed(itemID);
  const std::string normalised = strings::ReplaceAll(chunk, "\r\n", "\n");
  if (id.empty() || normalised.empty()) return out;
  std::string& pending = pendingOutput_[id];
  // Takes the unfinished tail out of the map and extends it. The reference `pending` stays valid
  // because nothing else touches the map before the new tail is stored at the end.
  std::string buffer = std::move(pending);
  buffer += normalised;
  size_t from = 0;
  // Emits each finished line and keeps the rest. With "ab" pending, the chunk "c\nde" gives the
  // line "abc" and leaves "de" pending.
  for (size_t nl = buffer.find('\n', from); nl != std::string::npos; nl = buffer.find('\n', from)) {
    // A "\r\n" split across two chunks escapes the replacement above, so the "\r" left at the end
    // of the line is cut here.
    std::string_view line = strings::TrimRight(std::string_view(buffer).substr(from, nl - from), "\r");
    std::string l = codexSystemLocalCommandLine(line);
    if (!l.empty()) out.push_back(std::move(l));
    from = nl + 1;
  }
  pending = buffer.substr(from);
  return out;
}

std::vector<std::string> codexLiveAdapter::flushToolOutput(std::string_view key) {
  Lines out;
  const std::string k = trimmed(key);
  if (k.empty()) return out;
  auto it = pendingOutput_.find(k);
  if (it == pendingOutput_.end()) return out;
  // The tail never received its line break, so this is its last chance to be shown. The entry is
  // erased either way, and a second flush of the same key gives nothing.
  std::string l = codexSystemLocalCommandLine(strings::TrimRight(strings::TrimSpace(it->second), "\r"));
  if (!l.empty()) out.push_back(std::move(l));
  pendingOutput_.erase(it);
  return out;
}

std::vector<std::string> codexLiveAdapter::emitSystemLine(std::string_view key, std::string_view line) {
  Lines out;
  const std::string k = trimmed(key);
  const std::string l = trimmed(line);
  if (k.empty() || l.empty()) return out;
  auto it = systemLineTexts_.find(k);
  // Compares only with the last line under this key: A, A, B, A is emitted as A, B, A.
  if (it != systemLineTexts_.end() && it->second == l) return out;
  systemLineTexts_[k] = l;
  out.push_back(l);
  return out;
}

}  // namespace veltrix::remote
