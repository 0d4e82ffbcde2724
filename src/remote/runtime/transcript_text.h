// Transcript text normalisation and the small readers of generic JSON values
// that every history producer uses. All functions are pure.
//
// A generic JSON value is what a tolerant decoder yields for arbitrary input
// (gojson::ParseGeneric): objects, lists, strings, numbers as doubles, true,
// false and null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace veltrix::remote {

// The notice that replaces the output of a compaction command.
inline constexpr std::string_view kCompactSessionCompleted = "Compact session completed";
// The opening sentence of a continuation summary.
inline constexpr std::string_view kContinuationSummaryPrefix =
    "This session is being continued from a previous conversation that ran out of context.";

// How one transcript or stream text is shown.
struct transcriptDisplayEntry {
  std::string Role;
  std::string Content;
  std::string MessageType;  // "text" or "command_input"
  bool Shown = false;

  bool operator==(const transcriptDisplayEntry&) const = default;
};

// Classifies a text: a command invocation, local command output, Claude
// Code's bookkeeping (not shown), a continuation summary, or plain text of
// `defaultRole`.
transcriptDisplayEntry normalizeTranscriptDisplayEntry(std::string_view defaultRole, std::string_view text);

// The slash command a text invokes ("/model"), or "".
std::string extractTranscriptCommandInvocation(std::string_view text);

// ("Compact session completed", true) for the output of a compaction
// ("compacted", alone or followed by a blank), else ("", false).
std::pair<std::string, bool> normalizeCompactCommandStdout(std::string_view text);

// True when local command output is blank.
bool shouldIgnoreLocalCommandStdout(std::string_view text);

// True when the text carries one of Claude Code's bookkeeping tags.
bool shouldIgnoreTranscriptArtifact(std::string_view text);

// The text between the first "<tag>" and the first "</tag>" after it, or "".
std::string extractFirstTranscriptTag(std::string_view text, std::string_view tag);

// Terminal colour sequences removed, then surrounding white space.
std::string cleanTranscriptTaggedText(std::string_view text);

// The text of a key of a generic JSON object: strings unchanged, numbers in
// Go's %v form ("7", "1.234567e+06", "1.5e-05"), true/false; "" when the
// value is not an object, or the key is missing or null.
std::string getString(const nlohmann::json& object, std::string_view key);

// The plain text form of a generic value (Go's %v): strings unchanged,
// numbers as "7" or "1.5e-05", true/false; "" for null.
std::string plainValueText(const nlohmann::json& value);

// Compact JSON with sorted object keys and <, >, & escaped; "" for null.
std::string marshalCompactJSON(const nlohmann::json& value);

// Display text of a message content value.
std::string extractTranscriptContent(const nlohmann::json& value);

// Display text of a whole stream line or transcript entry.
std::string extractTranscriptEntryContent(const nlohmann::json& entry);

// "user", "assistant" or "system" (lower-cased and trimmed) when the role is
// one of them, else `fallback` unchanged.
std::string defaultTranscriptRole(std::string_view role, std::string_view fallback);

// Unix milliseconds of an RFC 3339 time; the current time when the text is
// empty or unreadable (never a failure, never 0 for bad input).
int64_t parseTranscriptTimestamp(std::string_view text);

// One-line summary of a tool call for display.
std::string formatTranscriptToolSummary(std::string_view toolName, std::string_view inputJSON);

// The outcomes of a tool call that did not run through, as the stored
// message carries them ("" for a call that ran).
inline constexpr std::string_view kToolOutcomeDeclined = "declined";
inline constexpr std::string_view kToolOutcomeCancelled = "cancelled";
inline constexpr std::string_view kToolOutcomeFailed = "failed";

// The outcome of a tool call from its result: the outcome the result names
// when it is one of the three (the live Codex translation names it); else,
// for an error result, "declined" when its text is a refusal (the user's or
// a permission rule's), "cancelled" when it says the call was interrupted or
// not run, and "failed" otherwise; "" for a result that is not an error.
std::string toolResultOutcome(std::string_view named, bool isError, std::string_view resultText);

// The outcome Claude Code's stream line states for a call in its
// "tool_result_meta" list (the transcript file has none): "declined" for a
// permission decision "reject", "cancelled" for a call rejected without one
// (non_execution_kind "user-rejected": the request was withdrawn, as by an
// interrupt); "" when the list says neither.
std::string claudeToolResultMetaOutcome(const nlohmann::json& meta, std::string_view callID);

}  // namespace veltrix::remote
