/*
 * Turns raw transcript text and loosely typed JSON into the strings, roles and outcomes that
 * history messages carry. JSON is read through tolerant lookups: a missing key, a null or a value
 * of the wrong shape ends as an empty string, and callers treat empty as "try the next source".
 * Texts pass through a fixed sequence of checks in which the first match decides how they are
 * shown, so the order of those checks is part of the behaviour. Tool calls get a one-line summary
 * from their input and an outcome from their result. Between calls nothing is kept but a compiled
 * pattern and a shared null value, both constant.
 */
#include "remote/runtime/transcript_text.h"

#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/gojson.h"
#include "base/gotime.h"
#include "base/strings.h"
#include "remote/runtime/ascii_match.h"

namespace veltrix::remote {
namespace {

using json = nlohmann::json;

// These two serve only to detect a closed pair. The text itself is taken out by passing the bare
// tag name to extractFirstTranscriptTag, so the spelling there must stay in step with these.
constexpr std::string_view kLocalCommandStdoutOpen = "<local-command-stdout>";
constexpr std::string_view kLocalCommandStdoutClose = "</local-command-stdout>";

// Terminal colour sequences: escape, "[", digits and semicolons, one letter.
const RE2& terminalControlPattern() {
  // Compiled once, on first use, and then shared. With it "\x1b[1;31mred\x1b[0m" is reduced to
  // "red".
  static const RE2 pattern("\\x1b\\[[0-9;]*[A-Za-z]");
  return pattern;
}

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// Go's %v of a generic value.
void appendDefaultText(std::string& out, const json& v, bool nested) {
  switch (v.type()) {
    case json::value_t::null:
      if (nested) out += "<nil>";
      return;
    case json::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // Integers go through double as well, so 7 and 7.0 give the same text however the parser
      // stored them.
      out += strings::FormatV(v.get<double>());
      return;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ' ';
        first = false;
        appendDefaultText(out, item, true);
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      out += "map[";
      bool first = true;
      // The default nlohmann object is an ordered map, so keys come out sorted, as Go prints maps.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key();
        out += ':';
        appendDefaultText(out, it.value(), true);
      }
      out += ']';
      return;
    }
    default:
      return;
  }
}

std::string defaultText(const json& v) {
  std::string out;
  appendDefaultText(out, v, false);
  return out;
}

// Generic values hold numbers as doubles; an integer beyond 2^53 (from a
// parse that kept integers) is turned into its double so the text matches.
bool hasWideInteger(const json& v) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  // is_number_integer is also true for unsigned values, so both integer kinds are covered; values
  // already held as doubles need no conversion.
  if (v.is_number_integer()) {
    return std::fabs(v.get<double>()) > kExact;
  }
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (hasWideInteger(item)) return true;
    }
  }
  return false;
}

// The result points into `object` and is valid only while that value lives and is not changed. A
// key that is present with null gives a non-null pointer to a JSON null, so callers that care must
// check for both.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  if (it == object.end()) return nullptr;
  return &*it;
}

const json& memberOrNull(const json& object, std::string_view key) {
  // The static gives the returned reference something to refer to when the key is missing; a local
  // null would dangle.
  static const json kNull;
  const json* v = member(object, key);
  return v ? *v : kNull;
}

}  // namespace

transcriptDisplayEntry normalizeTranscriptDisplayEntry(std::string_view defaultRole, std::string_view text) {
  std::string_view t = strings::TrimSpace(text);
  if (t.empty()) return {};

  // Must run before the artifact check below, which hides any text holding "<command-name>" or
  // "<command-message>"; the other way round no command would be shown.
  std::string invocation = extractTranscriptCommandInvocation(t);
  if (!invocation.empty()) return {"user", invocation, "command_input", true};

  size_t open = t.find(kLocalCommandStdoutOpen);
  // The closing tag is searched for only after the opening one. Without a proper pair the text
  // falls through and is judged like any other.
  if (open != std::string_view::npos &&
      t.find(kLocalCommandStdoutClose, open + kLocalCommandStdoutOpen.size()) != std::string_view::npos) {
    std::string output = cleanTranscriptTaggedText(extractFirstTranscriptTag(t, "local-command-stdout"));
    if (auto [notice, compacted] = normalizeCompactCommandStdout(output); compacted) {
      return {"system", notice, "text", true};
    }
    if (shouldIgnoreLocalCommandStdout(output)) return {};
    return {"system", output, "text", true};
  }

  // Reached by texts whose command tags gave no usable name, such as an empty or unclosed
  // "<command-name>". A text with a caveat tag and a closed output pair has already returned above
  // with its output.
  if (shouldIgnoreTranscriptArtifact(t)) return {};

  if (strings::HasPrefix(t, kContinuationSummaryPrefix)) return {"system", std::string(t), "text", true};

  return {std::string(defaultRole), std::string(t), "text", true};
}

// The name tag wins and is returned as written; only the message tag, used when the name is blank,
// gets a leading slash. So a message of "compact" becomes "/compact".
std::string extractTranscriptCommandInvocation(std::string_view text) {
  std::string name = cleanTranscriptTaggedText(extractFirstTranscriptTag(text, "command-name"));
  if (name.empty()) {
    std::string message = cleanTranscriptTaggedText(extractFirstTranscriptTag(text, "command-message"));
    if (!message.empty() && !strings::HasPrefix(message, "/")) message.insert(0, "/");
    name = std::move(message);
  }
  return trimmed(name);
}

std::pair<std::string, bool> normalizeCompactCommandStdout(std::string_view text) {
  std::string lowered = trimmed(lowerForASCIIMatch(text));
  // The blank after the word keeps longer words out: "compacted 12 messages" matches,
  // "compactedness" does not.
  if (lowered == "compacted" || strings::HasPrefix(lowered, "compacted ")) {
    return {std::string(kCompactSessionCompleted), true};
  }
  return {"", false};
}

bool shouldIgnoreLocalCommandStdout(std::string_view text) { return strings::TrimSpace(text).empty(); }

bool shouldIgnoreTranscriptArtifact(std::string_view text) {
  for (std::string_view marker : {"<local-command-caveat>", "<command-name>", "<command-message>", "<command-args>"}) {
    if (strings::Contains(text, marker)) return true;
  }
  return false;
}

// The tag is matched literally, so an opening tag with attributes is not found. An empty pair and
// a missing pair both give "", and callers can't tell them apart.
std::string extractFirstTranscriptTag(std::string_view text, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  size_t start = text.find(open);
  if (start == std::string_view::npos) return "";
  start += open.size();
  size_t end = text.find(close, start);
  if (end == std::string_view::npos) return "";
  return std::string(text.substr(start, end - start));
}

std::string cleanTranscriptTaggedText(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, terminalControlPattern(), "");
  return trimmed(s);
}

// Lists and objects are not rejected but come back in their %v form, for example "[1 2]".
std::string getString(const nlohmann::json& object, std::string_view key) {
  const json* v = member(object, key);
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return defaultText(*v);
}

std::string plainValueText(const nlohmann::json& value) { return defaultText(value); }

std::string marshalCompactJSON(const nlohmann::json& value) {
  if (value.is_null() || value.is_discarded()) return "";
  // Conversion to doubles is needed only when a wide integer is present; other values are encoded
  // as they are.
  if (hasWideInteger(value)) return gojson::Marshal(gojson::NumbersAsDoubles(value));
  return gojson::Marshal(value);
}

// A list yields just its text and tool_reference items, one per line, and "" when it has none; it
// never falls back to JSON. So [{"type":"text","text":" a
// "},{"type":"image"},{"type":"tool_reference","tool_name":"b"}] gives "a", a newline and "b".
// Objects, numbers and booleans are shown as compact JSON.
std::string extractTranscriptContent(const nlohmann::json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::vector<std::string> parts;
    for (const auto& item : value) {
      if (!item.is_object()) continue;
      std::string type = getString(item, "type");
      std::string part;
      if (type == "text") {
        part = trimmed(getString(item, "text"));
      } else if (type == "tool_reference") {
        part = trimmed(getString(item, "tool_name"));
      } else {
        continue;
      }
      if (!part.empty()) parts.push_back(std::move(part));
    }
    return strings::Join(parts, "\n");
  }
  std::string encoded = marshalCompactJSON(value);
  if (!encoded.empty()) return encoded;
  return defaultText(value);
}

// The nested message is tried first, then the entry's own keys in the listed order. Each candidate
// is trimmed before the test, so a blank one counts as absent and the search goes on.
std::string extractTranscriptEntryContent(const nlohmann::json& entry) {
  if (!entry.is_object()) return "";
  if (const json* message = member(entry, "message"); message != nullptr && message->is_object()) {
    std::string content = trimmed(extractTranscriptContent(memberOrNull(*message, "content")));
    if (!content.empty()) return content;
    std::string text = trimmed(extractTranscriptContent(memberOrNull(*message, "text")));
    if (!text.empty()) return text;
  }
  for (std::string_view key : {"content", "text", "result", "summary", "data"}) {
    std::string value = trimmed(extractTranscriptContent(memberOrNull(entry, key)));
    if (!value.empty()) return value;
  }
  return "";
}

std::string defaultTranscriptRole(std::string_view role, std::string_view fallback) {
  std::string r = trimmed(lowerForASCIIMatch(role));
  if (r == "user" || r == "assistant" || r == "system") return r;
  return std::string(fallback);
}

int64_t parseTranscriptTimestamp(std::string_view text) {
  if (!text.empty()) {
    if (auto t = gotime::ParseRFC3339(text)) return gotime::UnixMilli(*t);
  }
  // The fallback reads the clock, so the same unreadable text can give different stamps on two
  // calls.
  return gotime::NowUnixMilli();
}

// The raw input is returned when it does not parse, is neither an object nor null, or belongs to a
// tool not listed here. A listed tool whose key is missing gives "" instead: Bash with {} has an
// empty summary.
std::string formatTranscriptToolSummary(std::string_view toolName, std::string_view inputJSON) {
  if (inputJSON.empty()) return trimmed(toolName);
  auto parsed = gojson::ParseGeneric(inputJSON);
  // A JSON null decodes as an empty object, as into a Go map.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return std::string(inputJSON);
  const json& input = *parsed;
  if (toolName == "Glob" || toolName == "Grep") return getString(input, "pattern");
  if (toolName == "Read" || toolName == "Edit" || toolName == "Write" || toolName == "NotebookEdit") {
    return getString(input, "file_path");
  }
  if (toolName == "Bash") return getString(input, "command");
  if (toolName == "Task") {
    std::string description = getString(input, "description");
    if (!description.empty()) return description;
    return getString(input, "prompt");
  }
  if (toolName == "WebFetch") return getString(input, "url");
  if (toolName == "WebSearch") return getString(input, "query");
  return std::string(inputJSON);
}

// A named outcome is accepted even when isError is false; any other name is ignored and the text
// decides. For instance an error starting "Permission to use Bash" gives "declined", and one
// starting "exit code 1" gives "failed".
std::string toolResultOutcome(std::string_view named, bool isError, std::string_view resultText) {
  const std::string_view n = strings::TrimSpace(named);
  for (std::string_view known : {kToolOutcomeDeclined, kToolOutcomeCancelled, kToolOutcomeFailed}) {
    if (n == known) return std::string(known);
  }
  if (!isError) return "";
  const std::string_view text = strings::TrimSpace(resultText);
  // Claude Code's own texts and the answer this program gives to a denial.
  static constexpr std::string_view kDeclined[] = {
      "The user denied this tool use",
      "The user doesn't want to proceed with this tool use",
      "Permission to use ",
      "Permission for this action has been denied",
  };
  static constexpr std::string_view kCancelled[] = {
      "The user doesn't want to take this action right now",
      "[Request interrupted by user",
  };
  // Only the start of the text counts, so an error that merely quotes one of these phrases further
  // on remains "failed".
  for (std::string_view p : kDeclined) {
    if (strings::HasPrefix(text, p)) return std::string(kToolOutcomeDeclined);
  }
  for (std::string_view p : kCancelled) {
    if (strings::HasPrefix(text, p)) return std::string(kToolOutcomeCancelled);
  }
  return std::string(kToolOutcomeFailed);
}

std::string claudeToolResultMetaOutcome(const nlohmann::json& meta, std::string_view callID) {
  if (!meta.is_array()) return "";
  for (const auto& entry : meta) {
    // The first entry with the call's id settles the answer; later entries with the same id are
    // not read.
    if (!entry.is_object() || getString(entry, "id") != callID) continue;
    auto decision = entry.find("permission_decision");
    // Once a decision object exists it alone decides: anything but "reject" gives "", even if the
    // entry also has a non_execution_kind.
    if (decision != entry.end() && decision->is_object()) {
      return getString(*decision, "decision") == "reject" ? std::string(kToolOutcomeDeclined) : "";
    }
    if (getString(entry, "non_execution_kind") == "user-rejected") return std::string(kToolOutcomeCancelled);
    return "";
  }
  return "";
}

}  // namespace veltrix::remote
