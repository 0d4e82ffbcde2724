// The control lines of Claude Code's stream-json pipe protocol, and the user
// message line.
//
// Written lines are compact JSON with members in the order declared here;
// tool inputs are written as generic objects (members in ascending key
// order). Decoding ignores members these records do not name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace veltrix::remote {

struct sdkControlRequestPayload {
  std::string Subtype;   // "subtype": "can_use_tool" from the agent, "interrupt" to it
  std::string ToolName;  // "tool_name", omitted when empty
  std::string Input;     // "input": a JSON object as compact text, omitted when empty
  std::string Mode;      // "mode", omitted when empty (live permission-mode changes)
};

struct sdkControlRequest {
  std::string Type;       // "type"
  std::string RequestID;  // "request_id"
  sdkControlRequestPayload Request;

  std::string Marshal() const;
  // Fails when the line is no object or a member has the wrong type.
  static Result<sdkControlRequest> Decode(const nlohmann::json& line);
};

struct sdkPermissionResult {
  std::string Behavior;      // "behavior": "allow" or "deny"
  std::string UpdatedInput;  // "updatedInput": a JSON object as text, omitted when empty
  std::string Message;       // "message", omitted when empty
};

struct sdkControlResponsePayload {
  std::string Subtype;    // "subtype": "success" or "error"
  std::string RequestID;  // "request_id"
  std::optional<sdkPermissionResult> Response;  // "response", omitted when absent
  std::string Error;      // "error", omitted when empty
};

struct sdkControlResponse {
  std::string Type;  // "type"
  sdkControlResponsePayload Response;

  std::string Marshal() const;
  static Result<sdkControlResponse> Decode(const nlohmann::json& line);
};

struct sdkControlCancelRequest {
  std::string Type;       // "type"
  std::string RequestID;  // "request_id"

  static Result<sdkControlCancelRequest> Decode(const nlohmann::json& line);
};

// {"message":{"content":TEXT,"role":"user"},"type":"user"}
std::string buildClaudeUserMessageLine(std::string_view text);

// A JSON object text in the canonical compact form (members sorted, Go's
// escaping, numbers as Go writes float64), or "" when the text is empty,
// null or not an object.
std::string canonicalJSONObject(const nlohmann::json& value);
// True for "", "{}" and "null".
bool isEmptyJSONObjectText(std::string_view text);

}  // namespace veltrix::remote
