// Codex app-server notifications as Claude Code stream-json lines, so that
// a Codex session reads to every consumer (the display parser, the relay)
// like a Claude Code one: streamed text, tool calls with input and result,
// command output, plans, progress and reasoning notes.
//
// Every line is one compact JSON object with its keys in ascending order
// (the bytes marshalCompactJSON writes). The readers below pull display
// texts, statuses and thread ids out of notification parameters; they and
// the display-line builders are pure.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "remote/protocol/protocol.h"

namespace veltrix::remote {

// The translation state of one app-server connection. Used by the one read
// loop of its process; holds no lock.
class codexLiveAdapter {
 public:
  // The stream lines of one notification, in order; never fails. `params`
  // is the raw parameters text; anything but an object counts as empty.
  std::vector<std::string> TranslateNotification(std::string_view method, std::string_view params);
  // The same for parameters the caller already parsed (an object or null).
  std::vector<std::string> TranslateParsed(std::string_view method, const nlohmann::json& params);

  std::vector<std::string> emitUserItem(const nlohmann::json& item);
  std::vector<std::string> appendToolOutputDelta(std::string_view itemID, std::string_view chunk);
  std::vector<std::string> flushToolOutput(std::string_view key);
  std::vector<std::string> emitSystemLine(std::string_view key, std::string_view line);

 private:
  std::set<std::string, std::less<>> streamedMessages_;
  std::set<std::string, std::less<>> startedTools_;
  std::map<std::string, std::string, std::less<>> pendingOutput_;
  std::map<std::string, std::string, std::less<>> systemLineTexts_;
  std::set<std::string, std::less<>> shownUserItems_;
};

// Display lines of one history message (a tool call, a user text or an
// assistant text).
std::vector<std::string> codexHistoryMessageDisplayLines(const protocol::SessionHistoryMessage& m);
std::vector<std::string> codexToolCallDisplayLines(bool start, bool result, const protocol::SessionHistoryMessage& m);
// The identity of a history message: its source id, else the
// "role|type|call|content|timestamp" text.
std::string codexHistoryMessageKey(const protocol::SessionHistoryMessage& m);

// {"content":TEXT,"type":"system"}, "" for a blank text.
std::string codexSystemLine(std::string_view text);
// The local command output line of a text, "" for a blank text.
std::string codexSystemLocalCommandLine(std::string_view text);

// Readers over notification parameters (an object; anything else reads as
// empty). Each returns "" when nothing is found.
std::string codexNotificationDeltaText(const nlohmann::json& params);
std::string codexNotificationChunkText(const nlohmann::json* value);
std::string codexNotificationTerminalInteractionText(const nlohmann::json& params);
std::string codexNotificationProgressText(const nlohmann::json& params);
std::string codexNotificationPlanText(const nlohmann::json& params);
std::string codexNotificationReasoningSummaryText(const nlohmann::json& params);
std::string codexNotificationThreadID(const nlohmann::json& params);
std::string codexThreadStatusType(const nlohmann::json& params);
std::string codexTurnStatusFromParams(const nlohmann::json& params);
std::string codexThreadStatusMessage(const nlohmann::json& params);
std::string codexTaskCompletionMessage(const nlohmann::json& params);
std::string codexTurnErrorMessage(const nlohmann::json& params);
std::string codexNotificationErrorMessage(const nlohmann::json& params);

}  // namespace veltrix::remote
