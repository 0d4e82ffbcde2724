// fuzz-dict: json
// Claude Code's output: stream-json lines through the history parser and
// the display parser, control requests, responses and cancels, and the same
// lines read as a transcript. Every history message written reads back.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "check.h"
#include "remote/protocol/protocol.h"
#include "remote/runtime/claude_control.h"
#include "remote/relay/claude_transcript.h"
#include "remote/runtime/stream_parser.h"

using namespace veltrix;
using namespace veltrix::remote;

namespace {

// Compares the text of two writes, not the messages, so a field that FromJSON loses or alters
// shows as a difference. An empty list passes.
void CheckMessages(const std::vector<protocol::SessionHistoryMessage>& messages) {
  for (const auto& m : messages) {
    std::string out = m.ToJSON();
    FUZZ_CHECK(fuzz::ValidUTF8(out));
    auto back = protocol::SessionHistoryMessage::FromJSON(out);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK_EQ(back->ToJSON(), out);
  }
}

// The pieces are views into `text` and live only as long as its bytes. "a\n\nb" gives "a", "" and
// "b"; "a\n" gives just "a", and empty text gives no lines.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    // Must come before the cut below: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = fuzz::AsText(data, size);
  auto lines = Lines(text);
  auto rewrite = [](std::string_view, std::string_view input) { return std::string(input); };
  // The three parsers are made anew for each input but kept across its lines, so what one line
  // leaves behind can affect the next.
  auto stream = newClaudeStreamHistoryParser(rewrite);
  DisplayParser display = NewDisplayParser();
  auto transcript = newClaudeTranscriptParser(nullptr);
  for (auto line : lines) {
    auto cls = classifyStreamLine(line);
    CheckMessages(stream->ParseLine(line));
    protocol::TextPayload payload;
    payload.Data = std::string(line);
    CheckMessages(display.ParseTextPayload(payload));
    CheckMessages(transcript.ParseLine(line));
    // The parsers above get every line, even broken ones; from here on, a line classed as an
    // object must also parse as one.
    if (!cls.object) continue;
    auto v = gojson::Parse(line);
    FUZZ_CHECK(v.has_value() && v->is_object());
    if (auto req = sdkControlRequest::Decode(*v)) {
      auto again = gojson::Parse(req->Marshal());
      FUZZ_CHECK(again.has_value());
      auto req2 = sdkControlRequest::Decode(*again);
      FUZZ_CHECK(req2.has_value());
      // Compared with the first Marshal rather than the line, whose spacing or key order may
      // differ.
      FUZZ_CHECK_EQ(req2->Marshal(), req->Marshal());
    }
    if (auto resp = sdkControlResponse::Decode(*v)) {
      auto again = gojson::Parse(resp->Marshal());
      FUZZ_CHECK(again.has_value());
    }
    (void)sdkControlCancelRequest::Decode(*v);
    (void)canonicalJSONObject(*v);
  }
  // Messages held back until the turn ends get the same check.
  CheckMessages(stream->EndTurn());
  CheckMessages(display.EndTurn());
  return 0;
}
