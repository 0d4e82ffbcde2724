// The import of a Claude Code transcript file into the history service:
// every line becomes history messages (source kind "claude-transcript"),
// pushed in batches of 80 and the rest at the end of the file.
//
// The parser and the syncer belong to one import task and hold no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "remote/protocol/protocol.h"
#include "remote/relay/history_push.h"
#include "remote/runtime/stream_parser.h"

namespace veltrix::remote {

inline constexpr std::string_view kSourceKindClaudeTranscript = "claude-transcript";
// Messages pushed at once while a transcript is read.
inline constexpr size_t kTranscriptBatchSize = 80;

class claudeTranscriptParser {
 public:
  explicit claudeTranscriptParser(toolInputRewriter rewrite = nullptr) : rewriteToolInput_(std::move(rewrite)) {}

  // The messages of one transcript line; none for lines that are not JSON
  // objects, have no type or one without history, or are meta lines.
  std::vector<protocol::SessionHistoryMessage> ParseLine(std::string_view line);

 private:
  using Messages = std::vector<protocol::SessionHistoryMessage>;
  Messages parseAssistant(const std::string& uuid, int64_t time, const nlohmann::json* message);
  Messages parseUser(const std::string& uuid, int64_t time, const nlohmann::json* message);
  Messages parseSystem(const std::string& type, const std::string& uuid, int64_t time, const nlohmann::json& line);

  // Tool calls by call id, completed by their results; never pruned.
  std::map<std::string, protocol::SessionHistoryMessage> pendingTools_;
  toolInputRewriter rewriteToolInput_;
};

claudeTranscriptParser newClaudeTranscriptParser(toolInputRewriter rewrite);

class transcriptSyncer {
 public:
  transcriptSyncer(std::string sessionID, sessionHistoryPusher pusher, toolInputRewriter rewrite);

  // One pass from the stored offset to the end of the session's transcript
  // (found under ~/.claude/projects for the working folder). The offset
  // moves only past pushed lines; an unfinished last line waits for a later
  // pass. After a failure the syncer starts over with the whole file.
  Result<void> Sync(std::string_view workingDir);
  void reset();

  int64_t offset() const { return offset_; }
  const std::string& path() const { return path_; }

 private:
  std::string sessionID_;
  sessionHistoryPusher pusher_;
  std::string path_;
  int64_t offset_ = 0;
  toolInputRewriter rewrite_;
  claudeTranscriptParser parser_;
};

}  // namespace veltrix::remote
