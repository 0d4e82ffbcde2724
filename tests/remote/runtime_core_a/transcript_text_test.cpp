/*
 * Checks the helpers that turn raw transcript entries into display text: sorting user text into
 * commands, local output and plain text, flattening JSON content, and deriving roles, times, tool
 * summaries and outcomes. Nearly all tests are tables of input and wanted output walked by one
 * loop, which prints the case on failure. JSON inputs go through generic(), while gojson::Parse is
 * used where integers have to survive parsing. The wanted strings follow Go's formatting of
 * numbers, maps and JSON, so what nlohmann::json prints by itself is no substitute for them.
 */
#include "remote/runtime/transcript_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/gotime.h"

namespace veltrix::remote {
namespace {

// A parse failure is recorded but does not end the test: ASSERT_* needs a function returning void,
// so the caller goes on with a null value and its own comparison runs on that.
nlohmann::json generic(std::string_view text) {
  auto v = gojson::ParseGeneric(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : nlohmann::json();
}

TEST(TranscriptText, ClassificationRules) {
  // The continuation sentence counts only at the very start of the text. On its own it becomes a
  // system entry, while the same sentence after "Note: " stays an ordinary user entry.
  const std::string continuation =
      "This session is being continued from a previous conversation that ran out of context. Summary follows.";
  // A want of {} is the default entry, which stands for text that is dropped. Tags need an opening
  // and a later closing tag to be read as command or output; with the pair broken, as in
  // "<local-command-stdout>out", the whole text is kept as a plain user entry. A caveat or stray
  // argument tag drops the entry wherever it stands.
  struct {
    const char* name;
    std::string text;
    transcriptDisplayEntry want;
  } cases[] = {
      {"blank", "  \n\t ", {}},
      {"command invocation", "<command-name>/model</command-name>\n<command-args>opus</command-args>",
       {"user", "/model", "command_input", true}},
      {"message gets a slash", "<command-name></command-name><command-message>review</command-message>",
       {"user", "/review", "command_input", true}},
      {"message keeps its slash", "<command-message>/review</command-message>", {"user", "/review", "command_input", true}},
      {"invocation is trimmed", "<command-name> \x1b[1m/clear\x1b[0m </command-name>", {"user", "/clear", "command_input", true}},
      {"local output loses colours", "<local-command-stdout>\x1b[1mBold\x1b[0m and \x1b[31;1mred\x1b[m</local-command-stdout>",
       {"system", "Bold and red", "text", true}},
      {"compacted alone", "<local-command-stdout> COMPACTED </local-command-stdout>",
       {"system", "Compact session completed", "text", true}},
      {"compacted and more words", "<local-command-stdout>Compacted the conversation</local-command-stdout>",
       {"system", "Compact session completed", "text", true}},
      {"compacted as a word prefix only", "<local-command-stdout>compactedness</local-command-stdout>",
       {"system", "compactedness", "text", true}},
      {"empty output", "<local-command-stdout></local-command-stdout>", {}},
      {"blank output", "<local-command-stdout> \n </local-command-stdout>", {}},
      {"colour codes only", "<local-command-stdout>\x1b[0m</local-command-stdout>", {}},
      {"caveat anywhere", "hello <local-command-caveat>Caveat: x</local-command-caveat>", {}},
      {"stray args", "see <command-args>x</command-args>", {}},
      {"continuation summary", continuation, {"system", continuation, "text", true}},
      {"continuation later in the text", "Note: " + continuation, {"user", "Note: " + continuation, "text", true}},
      {"open tag without close", "<local-command-stdout>out", {"user", "<local-command-stdout>out", "text", true}},
      {"close before open", "</local-command-stdout>x<local-command-stdout>",
       {"user", "</local-command-stdout>x<local-command-stdout>", "text", true}},
      {"plain text trimmed", "  hello  ", {"user", "hello", "text", true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeTranscriptDisplayEntry("user", c.text), c.want) << c.name;
  }
  // The table runs with the role "user" throughout; this shows that plain text from another role
  // keeps that role.
  EXPECT_EQ(normalizeTranscriptDisplayEntry("assistant", "x"), (transcriptDisplayEntry{"assistant", "x", "text", true}));
}

TEST(TranscriptText, TagHelpers) {
  EXPECT_EQ(extractFirstTranscriptTag("<a>1</a><a>2</a>", "a"), "1");
  // The first closing tag after the opening one ends the match, with no count of nesting, so the
  // inner "<a>" is part of the result and the last "</a>" is left over.
  EXPECT_EQ(extractFirstTranscriptTag("<a><a>x</a></a>", "a"), "<a>x");
  EXPECT_EQ(extractFirstTranscriptTag("<a> keep </a>", "a"), " keep ");
  EXPECT_EQ(extractFirstTranscriptTag("<a>open", "a"), "");
  // A closing tag that stands before the opening one does not count, so this reads as an unclosed
  // tag.
  EXPECT_EQ(extractFirstTranscriptTag("</a><a>", "a"), "");
  EXPECT_EQ(extractFirstTranscriptTag("none", "a"), "");

  // Escape codes made of digits and semicolons go, including the erase-line code ending in K, and
  // the blanks around the rest are trimmed afterwards. The code with "?" on the next line does not
  // fit that form and stays.
  EXPECT_EQ(cleanTranscriptTaggedText(" \x1b[2K\x1b[1;32mok\x1b[0m \n"), "ok");
  EXPECT_EQ(cleanTranscriptTaggedText("\x1b[?25h"), "\x1b[?25h");  // not a colour sequence

  EXPECT_EQ(extractTranscriptCommandInvocation("no tags"), "");
  EXPECT_EQ(normalizeCompactCommandStdout("compacted"), (std::pair<std::string, bool>{"Compact session completed", true}));
  // The flag tells whether the text was recognised, and the string is empty when it was not. Only
  // a space may follow the word: "Compacted the conversation" matches in the table above, but a
  // tab after it does not.
  EXPECT_EQ(normalizeCompactCommandStdout("compacted\tx"), (std::pair<std::string, bool>{"", false}));
  EXPECT_TRUE(shouldIgnoreLocalCommandStdout(" \n"));
  EXPECT_FALSE(shouldIgnoreLocalCommandStdout("x"));
  // An opening tag alone is enough here, with no closing tag needed, but the tag name has to be
  // complete.
  EXPECT_TRUE(shouldIgnoreTranscriptArtifact("<command-message>"));
  EXPECT_FALSE(shouldIgnoreTranscriptArtifact("<command-nam>"));
}

// Numbers are printed as Go prints a float64 by default: the exponent form starts at exponent 6
// and below -4. So 7 stays "7", 1000000 becomes "1e+06" and 0.000015 becomes "1.5e-05". Map keys
// come out sorted, which is why "a" precedes "b" in the result for "o". A null field reads as
// empty, whereas a null inside a list reads as "<nil>".
TEST(TranscriptText, GetString) {
  auto obj = generic(
      R"({"s":"x","id":7,"big":1234567,"small":0.000015,"million":1000000,"neg":-2.5,"t":true,"f":false,)"
      R"("z":null,"o":{"b":1,"a":"x"},"l":[1,"a",null]})");
  struct {
    const char* key;
    const char* want;
  } cases[] = {
      {"s", "x"},         {"id", "7"},       {"big", "1.234567e+06"}, {"small", "1.5e-05"},
      {"million", "1e+06"}, {"neg", "-2.5"},  {"t", "true"},           {"f", "false"},
      {"z", ""},          {"missing", ""},   {"o", "map[a:x b:1]"},   {"l", "[1 a <nil>]"},
  };
  for (const auto& c : cases) EXPECT_EQ(getString(obj, c.key), c.want) << c.key;

  // Integers kept by a parse that keeps them read the same.
  auto kept = gojson::Parse(R"({"id":7,"big":1234567})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(getString(*kept, "id"), "7");
  EXPECT_EQ(getString(*kept, "big"), "1.234567e+06");

  // A value that is not an object has no fields: null and arrays give an empty string instead of
  // throwing.
  EXPECT_EQ(getString(nlohmann::json(), "id"), "");
  EXPECT_EQ(getString(generic("[1]"), "id"), "");
}

// Keys are sorted by their bytes, so "10" comes before "9", capitals before small letters and "é"
// last. The characters <, > and & are escaped even inside plain strings, as is U+2028. Exponents
// appear from 1e21 upwards and below 0.000001, so 0.000001 itself stays decimal. A null nested in
// a value is written out, but a null as the whole value gives an empty string.
TEST(TranscriptText, MarshalCompactJSON) {
  struct {
    const char* input;
    const char* want;
  } cases[] = {
      {R"({"b":1,"a":{"d":"<&>","c":[true,null]},"é":"x","B":2,"10":0,"9":0})",
       R"({"10":0,"9":0,"B":2,"a":{"c":[true,null],"d":"\u003c\u0026\u003e"},"b":1,"é":"x"})"},
      {R"( [ 1 , "two" , { } , [ ] ] )", R"([1,"two",{},[]])"},
      {R"("line\nbreak \u2028 \u0001 \"q\" \\")", R"("line\nbreak \u2028 \u0001 \"q\" \\")"},
      {"1e21", "1e+21"},
      {"0.000001", "0.000001"},
      {"1e-7", "1e-7"},
      {"100.0", "100"},
      {"true", "true"},
      {"null", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(marshalCompactJSON(generic(c.input)), c.want) << c.input;

  // Wide integers come out as Go's float64 would print them.
  auto kept = gojson::Parse(R"({"n":12345678901234567890,"i":7})");
  ASSERT_TRUE(kept);
  // As a float64 the number keeps 17 significant digits, 12345678901234567, and the other three
  // places are filled with zeros. It is below 1e21, so no exponent is used.
  EXPECT_EQ(marshalCompactJSON(*kept), R"({"i":7,"n":12345678901234567000})");
  EXPECT_EQ(marshalCompactJSON(nlohmann::json()), "");
}

// In the first case " a " is trimmed to "a", the tool reference gives its tool_name "b", and the
// image, the bare string and the blank text add nothing, so the lines join to "a\nb". A string as
// the whole content is returned untrimmed. Other values become compact JSON.
TEST(TranscriptText, ExtractTranscriptContent) {
  struct {
    const char* input;
    const char* want;
  } cases[] = {
      {R"([{"type":"text","text":" a "},{"type":"tool_reference","tool_name":"b"},{"type":"image","text":"c"},"s",)"
       R"({"type":"text","text":"  "}])",
       "a\nb"},
      {R"("  kept as is ")", "  kept as is "},
      {"null", ""},
      {"[]", ""},
      {R"(["x",1])", ""},
      {"7", "7"},
      {"true", "true"},
      {R"({"k":"<v>"})", R"({"k":"\u003cv\u003e"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractTranscriptContent(generic(c.input)), c.want) << c.input;
}

// Sources are tried in order and a blank one falls through to the next: message.content,
// message.text, then the entry's own fields, where result goes before summary and summary before
// data. In the second case the blank content is skipped and " t " wins, trimmed, over the entry's
// own content.
TEST(TranscriptText, ExtractTranscriptEntryContent) {
  struct {
    const char* input;
    const char* want;
  } cases[] = {
      {R"({"message":{"content":[{"type":"text","text":"hi"}],"text":"no"},"content":"no"})", "hi"},
      {R"({"message":{"content":"  ","text":" t "},"content":"no"})", "t"},
      {R"({"message":{"content":""},"content":" own "})", "own"},
      {R"({"message":"not an object","text":"text"})", "text"},
      {R"({"result":"r","summary":"s"})", "r"},
      {R"({"summary":"s","data":"d"})", "s"},
      {R"({"data":{"x":1}})", R"({"x":1})"},
      {R"({"other":"x"})", ""},
      {R"("string entry")", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractTranscriptEntryContent(generic(c.input)), c.want) << c.input;
  EXPECT_EQ(extractTranscriptEntryContent(nlohmann::json()), "");
}

TEST(TranscriptText, DefaultTranscriptRole) {
  struct {
    const char* role;
    const char* want;
  } cases[] = {
      {" USER ", "user"}, {"Assistant", "assistant"}, {"system", "system"},
      {"ASS\u0130STANT", "assistant"},  // capital I with dot lower-cases to i
      {"tool", "fallback"}, {"", "fallback"},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultTranscriptRole(c.role, "fallback"), c.want) << c.role;
  // The role is trimmed and lower-cased for matching, but the fallback is handed back exactly as
  // given.
  EXPECT_EQ(defaultTranscriptRole("x", " Keep "), " Keep ");
}

TEST(TranscriptText, ParseTranscriptTimestamp) {
  EXPECT_EQ(parseTranscriptTimestamp("2024-01-02T03:04:05Z"), 1704164645000);
  // Fractions are cut, not rounded: .678999 seconds gives 678 milliseconds. In the next line the
  // offset of two hours is subtracted, 7200000 ms less than the first result.
  EXPECT_EQ(parseTranscriptTimestamp("2024-01-02T03:04:05.678999Z"), 1704164645678);
  EXPECT_EQ(parseTranscriptTimestamp("2024-01-02T03:04:05+02:00"), 1704157445000);
  // Text that cannot be parsed gives the current time, so the result can only be bounded by one
  // clock reading before the call and one after it.
  int64_t before = gotime::NowUnixMilli();
  for (const char* bad : {"", "garbage", "2024-01-02", "2024-01-02 03:04:05Z"}) {
    int64_t got = parseTranscriptTimestamp(bad);
    EXPECT_GE(got, before) << bad;
    EXPECT_LE(got, gotime::NowUnixMilli()) << bad;
  }
}

// The tool name, matched with its case, picks the input field to show. "bash" is therefore an
// unknown tool and gets its raw input back, as does input that is not a JSON object. Empty input
// gives the trimmed tool name, and an object without the field gives an empty string. Task falls
// back from an empty description to its prompt.
TEST(TranscriptText, FormatTranscriptToolSummary) {
  struct {
    const char* tool;
    const char* input;
    const char* want;
  } cases[] = {
      {"Bash", R"({"command":"ls"})", "ls"},
      {"Bash", "not json", "not json"},
      {"Bash", R"(["ls"])", R"(["ls"])"},
      {" Bash ", "", "Bash"},
      {"Bash", R"({"cmd":"ls"})", ""},
      {"Glob", R"({"pattern":"*.go"})", "*.go"},
      {"Grep", R"({"pattern":"TODO"})", "TODO"},
      {"Read", R"({"file_path":"/a"})", "/a"},
      {"Edit", R"({"file_path":"/b"})", "/b"},
      {"Write", R"({"file_path":"/c"})", "/c"},
      {"NotebookEdit", R"({"file_path":"/d"})", "/d"},
      {"Task", R"({"description":"desc","prompt":"p"})", "desc"},
      {"Task", R"({"description":"","prompt":"p"})", "p"},
      {"WebFetch", R"({"url":"https://x"})", "https://x"},
      {"WebSearch", R"({"query":"q"})", "q"},
      {"WebSearch", R"({"query":3})", "3"},
      {"bash", R"({"command":"ls"})", R"({"command":"ls"})"},
      {"Other", R"({ "a" : 1 })", R"({ "a" : 1 })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatTranscriptToolSummary(c.tool, c.input), c.want) << c.tool << " " << c.input;
  }
}

// A known outcome name, once trimmed, wins over both the error flag and the text. An unknown name
// such as "other" is ignored. Without a name, a result not marked as an error has no outcome, and
// an error is sorted by its opening words, with "failed" for whatever matches neither a refusal
// nor an interruption.
TEST(TranscriptText, ToolResultOutcome) {
  struct {
    const char* named;
    bool isError;
    const char* text;
    const char* want;
  } cases[] = {
      {"", false, "hi", ""},
      {"", false, "The user denied this tool use.", ""},  // not an error result
      {"", true, "The user denied this tool use. Stop and wait for further instructions.", "declined"},
      {"", true, "  The user doesn't want to proceed with this tool use. The tool use was rejected", "declined"},
      {"", true, "Permission to use Bash has been denied.", "declined"},
      {"", true, "Permission for this action has been denied. Reason: x", "declined"},
      {"", true, "The user doesn't want to take this action right now. STOP what you are doing", "cancelled"},
      {"", true, "[Request interrupted by user for tool use]", "cancelled"},
      {"", true, "Exit code 1\nno such file", "failed"},
      {"", true, "", "failed"},
      {"declined", false, "", "declined"},
      {" cancelled ", true, "Exit code 1", "cancelled"},
      {"failed", false, "", "failed"},
      {"other", false, "", ""},
      {"other", true, "Exit code 2", "failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toolResultOutcome(c.named, c.isError, c.text), c.want) << c.named << "|" << c.isError << "|" << c.text;
  }
}

}  // namespace
}  // namespace veltrix::remote
