// History messages from Claude Code's stream-json output.
//
// The stream parser reads one stream line at a time (Claude Code's own, or
// the same shapes written by the Codex driver) and returns the history
// messages each line completes. Text and tool input that arrive in pieces
// ("content_block_start", "content_block_delta", ...) are collected across
// lines and committed as one message at the end of the streamed message.
//
// Source ids: "stream:<run id>:<kind>:<n>" drawn from one counter per
// parser; "<uuid>:text:<index>" for a text block of an assistant line with a
// uuid; "tool:<call id>" for a tool call and for its result; the line's uuid
// for user and system lines that carry one. Records with the same source id
// describe the same message, so a consumer merging by source id completes a
// tool call when its result arrives.
//
// A parser holds no lock; calls that can overlap must be serialised by its
// owner.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "remote/protocol/protocol.h"

namespace veltrix::remote {

inline constexpr std::string_view kSourceKindClaudeStream = "claude-stream";

// What the output reader needs of one stream line: whether it is one JSON
// object (by the rules of gojson::Parse) and its "type" when that is a
// string. The line is read once per thread: a stream parser given the same
// line next on the same thread (the history batcher, or the display parser
// fed from the session's sink) walks what was read instead of parsing the
// line again.
struct streamLineClass {
  bool object = false;
  std::string type;
};
streamLineClass classifyStreamLine(std::string_view line);

// Given a tool name and the input as JSON text, returns the input to record
// (the session's rewrite returns the input a permission answer substituted).
using toolInputRewriter = std::function<std::string(std::string_view toolName, std::string_view inputJSON)>;

class claudeStreamHistoryParser {
 public:
  // A fresh run id (Unix nanoseconds now), counter 0, no pending state.
  // `rewrite` may be empty.
  explicit claudeStreamHistoryParser(toolInputRewriter rewrite = nullptr);

  // The messages one line completes, in order (none for lines that are not
  // JSON objects or of a type without history).
  std::vector<protocol::SessionHistoryMessage> ParseLine(std::string_view line);

  // Ends the turn as a "result" line does: the open text and tool call are
  // committed and the turn state starts afresh.
  std::vector<protocol::SessionHistoryMessage> EndTurn();

  const std::string& runID() const { return runID_; }

 private:
  using Messages = std::vector<protocol::SessionHistoryMessage>;

  Messages parseTree(std::string_view line);
  // Reads the line already read on this thread; false when its shape needs
  // the tree (then nothing was changed).
  bool parseRead(std::string_view type, Messages& out);
  bool parseReadAssistant(Messages& out);
  bool parseReadUser(Messages& out);
  Messages parseUser(const nlohmann::json& line);
  Messages parseAssistant(const nlohmann::json& line);
  Messages parseSystem(const nlohmann::json& line);
  Messages commitAssistant();
  Messages commitToolCall();
  Messages commitAll();
  void resetTurnState();
  std::string nextSourceID(std::string_view kind);
  std::string rewritten(std::string_view toolName, std::string input) const;

  std::string runID_;
  int64_t nextSeq_ = 0;
  std::string pendingAssistant_;
  int64_t pendingAssistantStamp_ = 0;
  std::string currentBlockType_;
  std::string pendingToolCallID_;
  std::string pendingToolName_;
  std::string pendingToolInput_;
  int64_t pendingToolStamp_ = 0;
  std::string pendingToolSource_;
  toolInputRewriter rewriteToolInput_;
  bool sawStreamingBlocks_ = false;
  bool emittedTextThisTurn_ = false;
};

std::unique_ptr<claudeStreamHistoryParser> newClaudeStreamHistoryParser(toolInputRewriter rewrite);

// The desktop's parser of one live agent session: every "text" message of
// the session goes through it. Movable; not safe for concurrent calls.
class DisplayParser {
 public:
  // ParseLine of the payload's data; its thinking flag is not used. A
  // parser-less DisplayParser (default-constructed) yields nothing.
  std::vector<protocol::SessionHistoryMessage> ParseTextPayload(const protocol::TextPayload& payload);
  // EndTurn of the stream parser; nothing without one.
  std::vector<protocol::SessionHistoryMessage> EndTurn();

  std::unique_ptr<claudeStreamHistoryParser> parser;
};

// A display parser holding a stream parser without rewrite.
DisplayParser NewDisplayParser();

// For log lines: the distinct non-blank values `pick` takes from the
// messages (trimmed), in first-seen order, joined by ","; "-" when none.
std::string joinSeenHistoryValues(const std::vector<protocol::SessionHistoryMessage>& messages,
                                  const std::function<std::string_view(const protocol::SessionHistoryMessage&)>& pick);

}  // namespace veltrix::remote
