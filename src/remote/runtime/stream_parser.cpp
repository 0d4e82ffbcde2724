#include "remote/runtime/stream_parser.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/gotime.h"
#include "base/strings.h"
#include "remote/runtime/transcript_text.h"

namespace veltrix::remote {
namespace {

using json = nlohmann::json;
using protocol::SessionHistoryMessage;

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// The member `key` of an object, or null.
const json& member(const json& object, std::string_view key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// The line's time: its "timestamp" when readable, else now.
int64_t currentHistoryTimestamp(const json& line) {
  int64_t ms = parseTranscriptTimestamp(getString(line, "timestamp"));
  return ms > 0 ? ms : gotime::NowUnixMilli();
}

SessionHistoryMessage newMessage(std::string sourceID, std::string role, std::string content,
                                 std::string messageType, int64_t timestamp) {
  SessionHistoryMessage m;
  m.SourceID = std::move(sourceID);
  m.SourceKind = std::string(kSourceKindClaudeStream);
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.MessageType = std::move(messageType);
  m.Timestamp = timestamp;
  return m;
}

void append(std::vector<SessionHistoryMessage>& out, std::vector<SessionHistoryMessage> more) {
  for (auto& m : more) out.push_back(std::move(m));
}

}  // namespace

claudeStreamHistoryParser::claudeStreamHistoryParser(toolInputRewriter rewrite)
    : runID_(std::to_string(gotime::UnixNano(gotime::Now()))), rewriteToolInput_(std::move(rewrite)) {}

std::unique_ptr<claudeStreamHistoryParser> newClaudeStreamHistoryParser(toolInputRewriter rewrite) {
  return std::make_unique<claudeStreamHistoryParser>(std::move(rewrite));
}

std::string claudeStreamHistoryParser::nextSourceID(std::string_view kind) {
  ++nextSeq_;
  return fmt::format("stream:{}:{}:{}", runID_, kind, nextSeq_);
}

std::string claudeStreamHistoryParser::rewritten(std::string_view toolName, std::string input) const {
  if (!rewriteToolInput_) return input;
  return rewriteToolInput_(toolName, input);
}

void claudeStreamHistoryParser::resetTurnState() {
  sawStreamingBlocks_ = false;
  emittedTextThisTurn_ = false;
}

std::vector<SessionHistoryMessage> claudeStreamHistoryParser::ParseLine(std::string_view line) {
  auto parsed = gojson::ParseGeneric(line);
  if (!parsed || !parsed->is_object()) return {};
  const json& obj = *parsed;

  const std::string type = getString(obj, "type");
  if (type == "user") return parseUser(obj);
  if (type == "assistant") {
    // The text already came as streamed blocks.
    if (sawStreamingBlocks_) return {};
    return parseAssistant(obj);
  }
  if (type == "system") return parseSystem(obj);
  if (type == "result") {
    Messages out = commitAll();
    if (out.empty() && !emittedTextThisTurn_) {
      std::string text = trimmed(getString(obj, "result"));
      if (!text.empty()) {
        out.push_back(newMessage(nextSourceID("assistant"), "assistant", std::move(text), "text",
                                 currentHistoryTimestamp(obj)));
      }
    }
    resetTurnState();
    return out;
  }
  if (type == "message_stop") return commitAll();
  if (type == "message_delta") {
    const json& delta = member(obj, "delta");
    if (delta.is_object()) {
      auto it = delta.find("stop_reason");
      if (it != delta.end() && !it->is_null()) return commitAll();
    }
    return {};
  }
  if (type == "content_block_start") {
    const json& block = member(obj, "content_block");
    if (!block.is_object()) return {};
    sawStreamingBlocks_ = true;
    const std::string blockType = getString(block, "type");
    if (blockType == "text") {
      currentBlockType_ = "text";
      if (pendingAssistantStamp_ == 0) pendingAssistantStamp_ = currentHistoryTimestamp(obj);
      std::string text = trimmed(getString(block, "text"));
      if (!text.empty()) pendingAssistant_ += text;
      return {};
    }
    if (blockType == "tool_use") {
      // Text before a tool call ends there.
      Messages out = commitAssistant();
      currentBlockType_ = "tool_use";
      pendingToolCallID_ = getString(block, "id");
      pendingToolName_ = getString(block, "name");
      pendingToolInput_.clear();
      pendingToolStamp_ = currentHistoryTimestamp(obj);
      pendingToolSource_ = pendingToolCallID_.empty() ? nextSourceID("tool") : "tool:" + pendingToolCallID_;
      return out;
    }
    return {};
  }
  if (type == "content_block_delta") {
    const json& delta = member(obj, "delta");
    if (delta.is_object()) {
      const std::string deltaType = getString(delta, "type");
      if (deltaType == "text_delta") {
        pendingAssistant_ += getString(delta, "text");
      } else if (deltaType == "input_json_delta") {
        pendingToolInput_ += getString(delta, "partial_json");
      }
    }
    return {};
  }
  if (type == "content_block_stop") {
    Messages out;
    if (currentBlockType_ == "tool_use") out = commitToolCall();
    currentBlockType_.clear();
    return out;
  }
  return {};
}

std::vector<SessionHistoryMessage> claudeStreamHistoryParser::commitAll() {
  Messages out = commitAssistant();
  append(out, commitToolCall());
  return out;
}

std::vector<SessionHistoryMessage> claudeStreamHistoryParser::commitAssistant() {
  std::string text = trimmed(pendingAssistant_);
  int64_t stamp = pendingAssistantStamp_;
  pendingAssistant_.clear();
  pendingAssistantStamp_ = 0;
  if (text.empty()) return {};
  emittedTextThisTurn_ = true;
  Messages out;
  out.push_back(newMessage(nextSourceID("assistant"), "assistant", std::move(text), "text",
                           stamp != 0 ? stamp : gotime::NowUnixMilli()));
  return out;
}

std::vector<SessionHistoryMessage> claudeStreamHistoryParser::commitToolCall() {
  if (pendingToolCallID_.empty() && pendingToolName_.empty() && pendingToolInput_.empty()) {
    pendingToolSource_.clear();
    pendingToolStamp_ = 0;
    return {};
  }
  std::string sourceID = pendingToolSource_.empty() ? nextSourceID("tool") : pendingToolSource_;
  int64_t stamp = pendingToolStamp_ != 0 ? pendingToolStamp_ : gotime::NowUnixMilli();
  std::string name = std::move(pendingToolName_);
  std::string callID = std::move(pendingToolCallID_);
  std::string input = rewritten(name, std::move(pendingToolInput_));
  pendingToolCallID_.clear();
  pendingToolName_.clear();
  pendingToolInput_.clear();
  pendingToolSource_.clear();
  pendingToolStamp_ = 0;

  SessionHistoryMessage m =
      newMessage(std::move(sourceID), "assistant", formatTranscriptToolSummary(name, input), "tool_call", stamp);
  m.ToolName = std::move(name);
  m.ToolCallID = std::move(callID);
  m.ToolInput = std::move(input);
  m.IsToolComplete = false;
  Messages out;
  out.push_back(std::move(m));
  return out;
}

std::vector<SessionHistoryMessage> claudeStreamHistoryParser::parseAssistant(const json& line) {
  const json& message = member(line, "message");
  if (!message.is_object()) return {};
  const std::string role = defaultTranscriptRole(getString(message, "role"), "assistant");
  const std::string uuid = getString(line, "uuid");
  const int64_t stamp = currentHistoryTimestamp(line);

  Messages out;
  const json& content = member(message, "content");
  if (content.is_array()) {
    for (size_t index = 0; index < content.size(); ++index) {
      const json& block = content[index];
      if (!block.is_object()) continue;
      const std::string blockType = getString(block, "type");
      if (blockType == "text") {
        std::string text = trimmed(getString(block, "text"));
        if (text.empty()) continue;
        std::string sourceID = !uuid.empty() ? fmt::format("{}:text:{}", uuid, index) : nextSourceID("assistant");
        out.push_back(newMessage(std::move(sourceID), role, std::move(text), "text", stamp));
        emittedTextThisTurn_ = true;
      } else if (blockType == "tool_use") {
        std::string drawn = nextSourceID("tool");
        const std::string id = getString(block, "id");
        const std::string name = getString(block, "name");
        std::string input = rewritten(name, marshalCompactJSON(member(block, "input")));
        SessionHistoryMessage m = newMessage(id.empty() ? std::move(drawn) : "tool:" + id, role,
                                             formatTranscriptToolSummary(name, input), "tool_call", stamp);
        m.ToolName = name;
        m.ToolCallID = id;
        m.ToolInput = std::move(input);
        m.IsToolComplete = false;
        out.push_back(std::move(m));
      }
    }
    return out;
  }

  std::string text = trimmed(extractTranscriptContent(content));
  if (!text.empty()) {
    out.push_back(newMessage(nextSourceID("assistant"), role, std::move(text), "text", stamp));
    emittedTextThisTurn_ = true;
  }
  return out;
}

std::vector<SessionHistoryMessage> claudeStreamHistoryParser::parseUser(const json& line) {
  const json& message = member(line, "message");
  if (!message.is_object()) return {};
  const std::string role = defaultTranscriptRole(getString(message, "role"), "user");
  const std::string uuid = getString(line, "uuid");
  const int64_t stamp = currentHistoryTimestamp(line);

  std::vector<std::string> texts;
  Messages results;
  const json& content = member(message, "content");
  if (content.is_array()) {
    for (const json& block : content) {
      if (!block.is_object()) continue;
      const std::string blockType = getString(block, "type");
      if (blockType == "text") {
        std::string text = trimmed(extractTranscriptContent(member(block, "text")));
        if (!text.empty()) texts.push_back(std::move(text));
      } else if (blockType == "tool_result") {
        const std::string callID = getString(block, "tool_use_id");
        if (callID.empty()) continue;
        SessionHistoryMessage r = newMessage("tool:" + callID, "assistant", callID, "tool_call", stamp);
        r.ToolCallID = callID;
        r.ToolResult = extractTranscriptContent(member(block, "content"));
        r.IsToolComplete = true;
        results.push_back(std::move(r));
      }
    }
  } else {
    std::string text = trimmed(extractTranscriptContent(content));
    if (!text.empty()) texts.push_back(std::move(text));
  }

  Messages out;
  if (!texts.empty()) {
    transcriptDisplayEntry entry = normalizeTranscriptDisplayEntry(role, trimmed(strings::Join(texts, "\n")));
    if (entry.Shown) {
      std::string messageType = trimmed(entry.MessageType);
      if (messageType.empty()) messageType = "text";
      out.push_back(newMessage(!uuid.empty() ? uuid : nextSourceID("user"), std::move(entry.Role),
                               std::move(entry.Content), std::move(messageType), stamp));
    }
  }
  append(out, std::move(results));
  return out;
}

std::vector<SessionHistoryMessage> claudeStreamHistoryParser::parseSystem(const json& line) {
  const std::string uuid = getString(line, "uuid");
  // A number is drawn for every message made, whether or not the uuid is
  // used as its id.
  auto sourceIDFor = [&]() {
    std::string drawn = nextSourceID("system");
    return strings::TrimSpace(uuid).empty() ? drawn : uuid;
  };

  Messages out;
  if (getString(line, "subtype") == "compact_boundary") {
    out.push_back(newMessage(sourceIDFor(), "system", std::string(kCompactSessionCompleted), "text",
                             currentHistoryTimestamp(line)));
    return out;
  }
  transcriptDisplayEntry entry =
      normalizeTranscriptDisplayEntry("system", trimmed(extractTranscriptEntryContent(line)));
  if (!entry.Shown) return out;
  std::string sourceID = sourceIDFor();
  std::string messageType = trimmed(entry.MessageType);
  if (messageType.empty()) messageType = "text";
  out.push_back(newMessage(std::move(sourceID), std::move(entry.Role), std::move(entry.Content),
                           std::move(messageType), currentHistoryTimestamp(line)));
  return out;
}

std::vector<SessionHistoryMessage> DisplayParser::ParseTextPayload(const protocol::TextPayload& payload) {
  if (!parser) return {};
  return parser->ParseLine(payload.Data);
}

DisplayParser NewDisplayParser() {
  DisplayParser p;
  p.parser = newClaudeStreamHistoryParser(nullptr);
  return p;
}

std::string joinSeenHistoryValues(const std::vector<SessionHistoryMessage>& messages,
                                  const std::function<std::string_view(const SessionHistoryMessage&)>& pick) {
  std::vector<std::string> seen;
  for (const auto& m : messages) {
    std::string value = trimmed(pick(m));
    if (value.empty()) continue;
    bool known = false;
    for (const auto& s : seen) {
      if (s == value) {
        known = true;
        break;
      }
    }
    if (!known) seen.push_back(std::move(value));
  }
  if (seen.empty()) return "-";
  return strings::Join(seen, ",");
}

}  // namespace veltrix::remote
