/*
 * Turns the lines of a streamed session, one JSON object each, into history messages. Each line is
 * first read by a fast on-demand reader into a buffer kept per thread; where that reader declines,
 * the line is parsed again as a full tree, and both ways follow the same rules, so a change to one
 * needs its twin in the other. Streamed text and tool input gather in the parser's pending fields
 * until a later line, or the end of the turn, commits them as messages. Lines must therefore reach
 * one parser in stream order, and a turn must end with a result line or EndTurn.
 */
#include "remote/runtime/stream_parser.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
// Debug builds of simdjson assert on nesting deeper than the parser's depth
// limit while it walks; such lines are refused and read as a tree anyway, and
// release builds compile the check out, so the assertion is off here too.
#ifndef SIMDJSON_DEVELOPMENT_CHECKS
#define SIMDJSON_DEVELOPMENT_CHECKS 0
#endif
#include <simdjson.h>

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
  // Being static, this null can be returned by reference when the key is absent. In the other case
  // the reference points into `object`, so callers must keep that tree alive while they use it.
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// The line's time: its "timestamp" when readable, else now.
int64_t currentHistoryTimestamp(const json& line) {
  // Zero or less counts as unreadable, so a message does not carry a zero or negative time from
  // the line.
  int64_t ms = parseTranscriptTimestamp(getString(line, "timestamp"));
  return ms > 0 ? ms : gotime::NowUnixMilli();
}

// Fills only the fields common to all messages made here; callers that describe a tool call set
// the tool fields afterwards.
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


// ---------------------------------------------------------------------------
// One read of a stream line per thread

namespace od = simdjson::ondemand;

// Lines longer than this are read as a tree: a reader's buffers grow to the
// longest line it read and keep that size for the life of its thread.
constexpr size_t kMaxReadLine = 256u << 10;
// Objects with more members are read as a tree (the duplicate check below
// compares every pair).
constexpr size_t kMaxReadMembers = 32;

// The parts belong together: `doc` reads through `parser` and out of `buf`, so neither may change
// while the document is in use. `held` without `walked` means that these bytes were tried and
// declined, which lets a second request for the same line go straight to the tree.
struct lineRead {
  od::parser parser;
  std::string buf;  // the line, then the padding the reader needs
  size_t len = 0;
  bool held = false;    // buf holds a line and doc reads it
  bool walked = false;  // every value of the line was read without fault
  streamLineClass cls;
  od::document doc;
};

// All parsers on a thread share this one record, so the line it holds is the last one read on the
// thread, not the last one of a given parser.
lineRead& threadLine() {
  thread_local lineRead r;
  return r;
}

// A \u escape of a surrogate: gojson reads a lone one as U+FFFD, which the
// fast reader does not, so such lines take the tree (a false alarm on an
// escaped backslash only costs speed).
bool hasSurrogateEscape(std::string_view s) {
  size_t at = 0;
  while ((at = s.find("\\u", at)) != std::string_view::npos) {
    if (at + 3 < s.size() && (s[at + 2] == 'd' || s[at + 2] == 'D')) {
      const char c = s[at + 3];
      if ((c >= '8' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return true;
    }
    at += 2;
  }
  return false;
}

bool walkValue(od::value v);

// Reads every member; false on a fault or a repeated key (the tree keeps the
// last of equal keys, the fast reader would find the first). `type` (root
// only) receives the "type" member when it is a string.
bool walkObject(od::object o, std::string* type) {
  // Keys already seen in this object. The views point into the parser's string buffer, where they
  // stay intact until the document is rewound, so nested values can be walked in between.
  std::string_view keys[kMaxReadMembers];
  size_t n = 0;
  for (auto item : o) {
    od::field f;
    if (std::move(item).get(f)) return false;
    std::string_view key;
    if (f.unescaped_key().get(key)) return false;
    // The array is full at 32 keys, so an object with 32 members passes and the 33rd member sends
    // the line to the tree.
    if (n == kMaxReadMembers) return false;
    for (size_t i = 0; i < n; ++i) {
      if (keys[i] == key) return false;
    }
    keys[n++] = key;
    od::value v = f.value();
    if (type != nullptr && key == "type") {
      od::json_type t;
      if (v.type().get(t)) return false;
      if (t == od::json_type::string) {
        std::string_view text;
        if (v.get_string().get(text)) return false;
        // The text is copied because the coming rewind lets the parser reuse its string buffer.
        // The value is now consumed, hence the `continue` past walkValue; a "type" of another kind
        // is walked like any other member and leaves `type` empty.
        type->assign(text);
        continue;
      }
    }
    if (!walkValue(v)) return false;
  }
  return true;
}

// An on-demand reader checks only the values it is asked for, so a fault late in the line could
// show up after earlier members had been acted on. Reading each value once up front, down through
// nested objects and lists, settles that before any message is made.
bool walkValue(od::value v) {
  od::json_type t;
  if (v.type().get(t)) return false;
  switch (t) {
    case od::json_type::object: {
      od::object o;
      if (v.get_object().get(o)) return false;
      return walkObject(o, nullptr);
    }
    case od::json_type::array: {
      od::array a;
      if (v.get_array().get(a)) return false;
      for (auto item : a) {
        od::value e;
        if (item.get(e)) return false;
        if (!walkValue(e)) return false;
      }
      return true;
    }
    // The string is decoded only to learn whether its escapes are valid; the text itself is
    // dropped.
    case od::json_type::string: {
      std::string_view text;
      return !v.get_string().get(text);
    }
    // An integer too large for 64 bits gives an error here, which leaves the line to the tree
    // reader.
    case od::json_type::number: {
      od::number num;
      return !v.get_number().get(num);
    }
    case od::json_type::boolean: {
      bool b;
      return !v.get_bool().get(b);
    }
    // The type is judged from the first character alone, so a token such as "nul" gets this far
    // and has to be refused by reading it.
    case od::json_type::null: {
      bool isNull = false;
      return !v.is_null().get(isNull) && isNull;
    }
  }
  return false;
}

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The line as read on this thread: the same bytes as the last read reuse it.
lineRead& readLine(std::string_view line) {
  lineRead& r = threadLine();
  // A caller that classifies a line and then parses it on the same thread pays for one read.
  // Comparing the bytes rather than the address keeps this right when a caller reuses its own
  // buffer for the next line.
  if (r.held && r.len == line.size() && std::memcmp(r.buf.data(), line.data(), line.size()) == 0) return r;
  // The old state is dropped before anything can return early; otherwise a declined line would
  // leave the previous line's class and document in force.
  r.held = false;
  r.walked = false;
  r.cls = streamLineClass{};
  // Neither case touches the buffer. With `walked` still false, callers take the tree. The length
  // limit is 262144 bytes, and a line of exactly that size is still read here.
  if (line.size() > kMaxReadLine || hasSurrogateEscape(line)) return r;
  r.buf.assign(line.data(), line.size());
  // The library may load whole blocks past the end of its input, so it demands this many readable
  // bytes after the line. `len` keeps the true length, so the padding never counts as content.
  r.buf.resize(line.size() + simdjson::SIMDJSON_PADDING);
  r.len = line.size();
  if (r.parser.iterate(simdjson::padded_string_view(r.buf.data(), r.len, r.buf.size())).get(r.doc)) return r;
  r.held = true;
  od::json_type t;
  if (r.doc.type().get(t)) return r;
  // The rest of such a line stays unchecked, and that is enough: for "[1,2" as for "[1,2]" the
  // tree reader would also give neither a type nor a message.
  if (t != od::json_type::object) {
    // Whatever it is, it is not an object.
    r.walked = true;
    return r;
  }
  od::object root;
  if (r.doc.get_object().get(root)) return r;
  // Collected in a local and moved into the class at the very end, so a line that fails halfway
  // does not leave a type behind.
  std::string type;
  if (!walkObject(root, &type)) return r;
  // Nothing but white space may follow the object.
  r.doc.rewind();
  // Walking the members ends at the closing brace and says nothing about what comes after it. For
  // `{"a":1} x` the loop below meets the x, and the line is declined.
  std::string_view raw;
  if (r.doc.raw_json().get(raw)) return r;
  for (const char* p = raw.data() + raw.size(); p < r.buf.data() + r.len; ++p) {
    if (!jsonSpace(*p)) return r;
  }
  r.walked = true;
  r.cls.object = true;
  r.cls.type = std::move(type);
  return r;
}

// The line's root object, read again from its start.
bool rootObject(od::object& root) {
  // Takes no line argument: it relies on readLine having been called last on this thread for the
  // line now being parsed. The rewind also makes strings from an earlier pass invalid, so whatever
  // is needed from them must have been copied.
  lineRead& r = threadLine();
  r.doc.rewind();
  return !r.doc.get_object().get(root);
}

// Reads a member as getString does for a string or null ("" for null);
// false for any other kind, whose text the tree's reader would make.
bool readText(od::value v, std::string& out) {
  od::json_type t;
  if (v.type().get(t)) return false;
  if (t == od::json_type::null) {
    out.clear();
    return true;
  }
  if (t != od::json_type::string) return false;
  std::string_view text;
  if (v.get_string().get(text)) return false;
  // Copied, since the view lies in a parser buffer that the next rewind or line overwrites.
  out.assign(text);
  return true;
}

// The raw JSON text of a value (for a tree of only that value).
bool rawJSON(od::value v, std::string_view& out) {
  od::json_type t;
  if (v.type().get(t)) return false;
  if (t == od::json_type::object) {
    od::object o;
    return !v.get_object().get(o) && !o.raw_json().get(out);
  }
  if (t == od::json_type::array) {
    od::array a;
    return !v.get_array().get(a) && !a.raw_json().get(out);
  }
  // For scalars this is the text up to the next token and may carry trailing white space, which a
  // JSON parser ignores. As with objects and lists, the view points into the thread's line buffer
  // and dies with the next line read.
  out = v.raw_json_token();
  return true;
}

// The same rule as currentHistoryTimestamp for a time already taken out of the line; the two must
// stay equal or a message's time would depend on which reader handled it.
int64_t stampOf(std::string_view text) {
  int64_t ms = parseTranscriptTimestamp(text);
  return ms > 0 ? ms : gotime::NowUnixMilli();
}

// The members of a content block that the parser reads.
struct blockRead {
  // Stays false for an entry that is not an object. Such an entry is still stored, so that the
  // positions of later blocks, which go into their ids, do not shift.
  bool object = false;
  std::string type;
  std::string text;
  std::string id;
  std::string name;
  std::string input;  // the input as compact JSON ("" when absent or null)
  // Borrowed from the thread's line buffer, so it must be used before another line is read.
  std::string_view inputRaw;
};

bool readBlock(od::value v, blockRead& b) {
  od::json_type t;
  if (v.type().get(t)) return false;
  // Not a failure: the block is reported as read with `object` false, and the caller skips it.
  // False is kept for faults and for members that only the tree reader can turn into text.
  if (t != od::json_type::object) return true;
  od::object o;
  if (v.get_object().get(o)) return false;
  b.object = true;
  for (auto item : o) {
    od::field f;
    if (std::move(item).get(f)) return false;
    std::string_view key;
    if (f.unescaped_key().get(key)) return false;
    od::value mv = f.value();
    if (key == "type") {
      if (!readText(mv, b.type)) return false;
    } else if (key == "text") {
      if (!readText(mv, b.text)) return false;
    } else if (key == "id") {
      if (!readText(mv, b.id)) return false;
    } else if (key == "name") {
      if (!readText(mv, b.name)) return false;
    } else if (key == "input") {
      if (!rawJSON(mv, b.inputRaw)) return false;
    }
  }
  return true;
}

// A tree of one value from its raw text (null when absent).
bool treeOf(std::string_view raw, json& out) {
  if (raw.empty()) {
    // Absent and null come out alike, just as `member` returns null for an absent key in the tree
    // reader.
    out = json();
    return true;
  }
  auto tree = gojson::ParseGeneric(raw);
  if (!tree) return false;
  out = std::move(*tree);
  return true;
}

// The members both message lines are read for: "uuid", "timestamp" and the
// "message" object's "role"; each entry of its "content" list goes to
// `entry`. False when the line must be read as a tree (a member of a kind
// the tree's reader handles otherwise, content that is not a list).
struct messageLine {
  std::string uuid;
  std::string timestamp;
  std::string role;
  // False also when "message" is there but is not an object. Callers then report the line as
  // handled with no messages instead of asking for the tree.
  bool haveMessage = false;
  std::string_view resultMeta;  // "tool_result_meta" as raw JSON ("" when absent)
};

// `entry` gets each list element while the document stands on it, so it must take what it needs
// before returning, and returning false abandons the whole line. Members may come in any order, so
// "uuid", "role" or "timestamp" may not be known yet when entries arrive; callers collect blocks
// first and build messages after this returns.
template <class Entry>
bool readMessageLine(messageLine& m, Entry&& entry) {
  od::object root;
  if (!rootObject(root)) return false;
  for (auto item : root) {
    od::field f;
    if (std::move(item).get(f)) return false;
    std::string_view key;
    if (f.unescaped_key().get(key)) return false;
    od::value v = f.value();
    if (key == "uuid") {
      if (!readText(v, m.uuid)) return false;
    } else if (key == "tool_result_meta") {
      if (!rawJSON(v, m.resultMeta)) return false;
    } else if (key == "timestamp") {
      if (!readText(v, m.timestamp)) return false;
    } else if (key == "message") {
      od::json_type t;
      if (v.type().get(t)) return false;
      if (t != od::json_type::object) continue;
      m.haveMessage = true;
      od::object message;
      if (v.get_object().get(message)) return false;
      bool haveContent = false;
      for (auto member : message) {
        od::field g;
        if (std::move(member).get(g)) return false;
        std::string_view name;
        if (g.unescaped_key().get(name)) return false;
        od::value mv = g.value();
        if (name == "role") {
          if (!readText(mv, m.role)) return false;
        } else if (name == "content") {
          od::json_type ct;
          if (mv.type().get(ct)) return false;
          // Content that is not a list is read by the transcript reader.
          if (ct != od::json_type::array) return false;
          haveContent = true;
          od::array list;
          if (mv.get_array().get(list)) return false;
          for (auto element : list) {
            od::value ev;
            if (element.get(ev)) return false;
            if (!entry(ev)) return false;
          }
        }
      }
      // A message without "content" goes to the tree reader, which handles it in the same branch
      // as content that is a plain string.
      if (!haveContent) return false;
    }
  }
  return true;
}

}  // namespace

// Works in two stages: first it gathers the blocks without touching the parser, then it builds the
// messages. Each `return false` lies in the first stage, before a source number is drawn, so
// ParseLine can hand the same line to parseUser without skipping numbers or repeating messages.
bool claudeStreamHistoryParser::parseReadUser(Messages& out) {
  messageLine line;
  struct userBlock {
    bool object = false;
    std::string type;
    std::string callID;
    std::string outcome;
    bool isError = false;
    json text;
    json content;
  };
  std::vector<userBlock> blocks;
  bool ok = readMessageLine(line, [&](od::value ev) {
    userBlock b;
    od::json_type et;
    if (ev.type().get(et)) return false;
    if (et == od::json_type::object) {
      b.object = true;
      od::object o;
      if (ev.get_object().get(o)) return false;
      // Kept as raw text until the loop ends, because "type", which decides whether they are
      // needed, may come after them in the block.
      std::string_view textRaw;
      std::string_view contentRaw;
      for (auto bm : o) {
        od::field h;
        if (std::move(bm).get(h)) return false;
        std::string_view bkey;
        if (h.unescaped_key().get(bkey)) return false;
        od::value bv = h.value();
        if (bkey == "type") {
          if (!readText(bv, b.type)) return false;
        } else if (bkey == "tool_use_id") {
          if (!readText(bv, b.callID)) return false;
        } else if (bkey == "is_error") {
          od::json_type it;
          if (bv.type().get(it)) return false;
          // Only a real boolean counts. The string "true" leaves `isError` false, as it does in
          // parseUser.
          if (it == od::json_type::boolean && bv.get_bool().get(b.isError)) return false;
        } else if (bkey == "outcome") {
          if (!readText(bv, b.outcome)) return false;
        } else if (bkey == "text") {
          if (!rawJSON(bv, textRaw)) return false;
        } else if (bkey == "content") {
          if (!rawJSON(bv, contentRaw)) return false;
        }
      }
      // Only what is kept becomes a tree.
      if (b.type == "text" && !treeOf(textRaw, b.text)) return false;
      if (b.type == "tool_result" && !treeOf(contentRaw, b.content)) return false;
    }
    blocks.push_back(std::move(b));
    return true;
  });
  if (!ok) return false;
  if (!line.haveMessage) return true;
  // What the line states of its calls is read (as a tree) only for a result
  // that is an error, the only one it can change.
  json meta;
  if (std::any_of(blocks.begin(), blocks.end(), [](const userBlock& b) { return b.type == "tool_result" && b.isError; }) &&
      !treeOf(line.resultMeta, meta)) {
    return false;
  }
  const std::string& uuid = line.uuid;
  const std::string& timestamp = line.timestamp;
  const std::string& role = line.role;

  const std::string shownRole = defaultTranscriptRole(role, "user");
  const int64_t stamp = stampOf(timestamp);
  std::vector<std::string> texts;
  Messages results;
  for (auto& block : blocks) {
    if (!block.object) continue;
    if (block.type == "text") {
      std::string text = trimmed(extractTranscriptContent(block.text));
      if (!text.empty()) texts.push_back(std::move(text));
    } else if (block.type == "tool_result") {
      // A result without a call id cannot be tied to any call and is dropped.
      if (block.callID.empty()) continue;
      // The id is built the same way as for the call itself: a tool_use with id "abc" and its
      // later result both get the SourceID "tool:abc". The call arrives with IsToolComplete false,
      // the result with true.
      SessionHistoryMessage r = newMessage("tool:" + block.callID, "assistant", block.callID, "tool_call", stamp);
      r.ToolCallID = block.callID;
      r.ToolResult = extractTranscriptContent(block.content);
      r.IsToolComplete = true;
      r.ToolOutcome = toolResultOutcome(block.outcome, block.isError, r.ToolResult);
      if (block.isError) {
        // Looked up for failed results only, and it wins over the outcome worked out above
        // whenever the line states one for this call.
        std::string stated = claudeToolResultMetaOutcome(meta, block.callID);
        if (!stated.empty()) r.ToolOutcome = std::move(stated);
      }
      results.push_back(std::move(r));
    }
  }
  // All text blocks of the line become one message, placed ahead of the tool results whatever
  // their order in the list: a result followed by two texts gives the joined text first, then the
  // result.
  if (!texts.empty()) {
    transcriptDisplayEntry entry = normalizeTranscriptDisplayEntry(shownRole, trimmed(strings::Join(texts, "\n")));
    // An entry that is not to be shown yields no message and draws no number, but the results are
    // still returned.
    if (entry.Shown) {
      std::string messageType = trimmed(entry.MessageType);
      if (messageType.empty()) messageType = "text";
      out.push_back(newMessage(!uuid.empty() ? uuid : nextSourceID("user"), std::move(entry.Role),
                               std::move(entry.Content), std::move(messageType), stamp));
    }
  }
  append(out, std::move(results));
  return true;
}


// Shares the thread's read with ParseLine. A line that is not a JSON object gives the default
// class; an object whose "type" is absent or not a string gives `object` true with no type set.
streamLineClass classifyStreamLine(std::string_view line) {
  const lineRead& r = readLine(line);
  if (r.walked) return r.cls;
  streamLineClass c;
  auto parsed = gojson::Parse(line);
  if (!parsed || !parsed->is_object()) return c;
  c.object = true;
  auto t = parsed->find("type");
  if (t != parsed->end() && t->is_string()) c.type = t->get<std::string>();
  return c;
}


// The start time in nanoseconds becomes part of each drawn id, which keeps apart the ids of
// parsers made at different times, since each counts for itself.
claudeStreamHistoryParser::claudeStreamHistoryParser(toolInputRewriter rewrite)
    : runID_(std::to_string(gotime::UnixNano(gotime::Now()))), rewriteToolInput_(std::move(rewrite)) {}

std::unique_ptr<claudeStreamHistoryParser> newClaudeStreamHistoryParser(toolInputRewriter rewrite) {
  return std::make_unique<claudeStreamHistoryParser>(std::move(rewrite));
}

// One counter serves every kind: if the last number was 4, a tool gets "stream:<run>:tool:5" and a
// user message after it ends in 6. Both readers must draw at the same points, or later ids would
// depend on which of them handled a line.
std::string claudeStreamHistoryParser::nextSourceID(std::string_view kind) {
  ++nextSeq_;
  return fmt::format("stream:{}:{}:{}", runID_, kind, nextSeq_);
}

// Without a rewriter the input passes through unchanged.
std::string claudeStreamHistoryParser::rewritten(std::string_view toolName, std::string input) const {
  if (!rewriteToolInput_) return input;
  return rewriteToolInput_(toolName, input);
}

std::vector<SessionHistoryMessage> claudeStreamHistoryParser::EndTurn() {
  // Committing comes first because it can set emittedTextThisTurn_; resetting earlier would carry
  // that flag into the next turn and hold back the text of its result line.
  Messages out = commitAll();
  resetTurnState();
  return out;
}

// The first flag makes full assistant lines be ignored once blocks have been streamed, since they
// repeat the same content. The second keeps the result line's text from being shown after text
// already was. Both hold for one turn only.
void claudeStreamHistoryParser::resetTurnState() {
  sawStreamingBlocks_ = false;
  emittedTextThisTurn_ = false;
}

// A line that was read in full and is not an object gives nothing at once. Otherwise parseRead
// either settles the line, possibly with an empty list, or declines it, and parseTree starts over
// from the bytes.
std::vector<SessionHistoryMessage> claudeStreamHistoryParser::ParseLine(std::string_view line) {
  lineRead& r = readLine(line);
  if (r.walked) {
    if (!r.cls.object) return {};
    Messages out;
    if (parseRead(r.cls.type, out)) return out;
  }
  return parseTree(line);
}

// True means handled, even when `out` stays empty, as for an unknown type. False means that
// nothing in the parser has changed yet and the tree must read the line. System lines go there
// each time, because their content is extracted from a whole tree.
bool claudeStreamHistoryParser::parseRead(std::string_view type, Messages& out) {
  if (type == "system") return false;
  if (type == "user") return parseReadUser(out);
  if (type == "assistant") {
    if (sawStreamingBlocks_) return true;
    return parseReadAssistant(out);
  }
  if (type == "message_stop") {
    out = commitAll();
    return true;
  }
  if (type == "content_block_stop") {
    // The end of a tool block means its input is complete, so the call can go out. The end of a
    // text block commits nothing: its text stays pending, and text blocks that follow one another
    // join into one message until a tool call or the end of the message or turn.
    if (currentBlockType_ == "tool_use") out = commitToolCall();
    currentBlockType_.clear();
    return true;
  }
  const bool isResult = type == "result";
  const bool isDelta = type == "message_delta" || type == "content_block_delta";
  const bool isStart = type == "content_block_start";
  if (!isResult && !isDelta && !isStart) return true;

  // Every member the line's type needs, read before anything changes.
  od::object root;
  if (!rootObject(root)) return false;
  std::string result;
  std::string timestamp;
  bool haveInner = false;  // "delta" or "content_block" is an object
  bool stopReason = false;  // the delta has a "stop_reason" that is not null
  blockRead inner;
  std::string partialJSON;
  const std::string_view innerKey = isStart ? "content_block" : "delta";
  for (auto item : root) {
    od::field f;
    if (std::move(item).get(f)) return false;
    std::string_view key;
    if (f.unescaped_key().get(key)) return false;
    od::value v = f.value();
    if (key == "timestamp") {
      if (!readText(v, timestamp)) return false;
    } else if (isResult && key == "result") {
      if (!readText(v, result)) return false;
    } else if (!isResult && key == innerKey) {
      od::json_type t;
      if (v.type().get(t)) return false;
      // Leaves haveInner false, so a "delta" or "content_block" of another kind has no effect, not
      // even on sawStreamingBlocks_.
      if (t != od::json_type::object) continue;
      haveInner = true;
      od::object o;
      if (v.get_object().get(o)) return false;
      for (auto member : o) {
        od::field g;
        if (std::move(member).get(g)) return false;
        std::string_view name;
        if (g.unescaped_key().get(name)) return false;
        od::value mv = g.value();
        if (name == "type") {
          if (!readText(mv, inner.type)) return false;
        } else if (name == "text") {
          if (!readText(mv, inner.text)) return false;
        } else if (name == "id") {
          if (!readText(mv, inner.id)) return false;
        } else if (name == "name") {
          if (!readText(mv, inner.name)) return false;
        } else if (name == "partial_json") {
          if (!readText(mv, partialJSON)) return false;
        } else if (name == "stop_reason") {
          od::json_type st;
          if (mv.type().get(st)) return false;
          // A null reason means the message goes on: `"stop_reason":null` commits nothing, while
          // `"stop_reason":"end_turn"` commits all that is pending.
          stopReason = st != od::json_type::null;
        }
      }
    }
  }

  if (isResult) {
    out = commitAll();
    // The result repeats the turn's answer, so its text is used only if the turn has shown none.
    // If "Hi" was streamed, commitAll either returns it here or did so earlier and set the flag,
    // and "Hi" is not shown twice. A pending tool call also makes `out` non-empty and keeps the
    // result text back.
    if (out.empty() && !emittedTextThisTurn_) {
      std::string text = trimmed(result);
      if (!text.empty()) {
        out.push_back(newMessage(nextSourceID("assistant"), "assistant", std::move(text), "text",
                                 stampOf(timestamp)));
      }
    }
    resetTurnState();
    return true;
  }
  if (!haveInner) return true;
  if (type == "message_delta") {
    if (stopReason) out = commitAll();
    return true;
  }
  if (type == "content_block_delta") {
    if (inner.type == "text_delta") {
      // Added without trimming, because the pieces are cut anywhere: "Hello" and " world" must
      // keep the space between them. Trimming waits until commitAssistant has the whole text.
      pendingAssistant_ += inner.text;
    } else if (inner.type == "input_json_delta") {
      // A piece is rarely valid JSON by itself, for example `{"pa` and then `th":1}`, so the
      // pieces are only joined here and not parsed.
      pendingToolInput_ += partialJSON;
    }
    return true;
  }
  // content_block_start
  sawStreamingBlocks_ = true;
  if (inner.type == "text") {
    currentBlockType_ = "text";
    // Zero means no time yet. When several text blocks join into one message, it keeps the time of
    // the first.
    if (pendingAssistantStamp_ == 0) pendingAssistantStamp_ = stampOf(timestamp);
    std::string text = trimmed(inner.text);
    if (!text.empty()) pendingAssistant_ += text;
  } else if (inner.type == "tool_use") {
    out = commitAssistant();
    currentBlockType_ = "tool_use";
    pendingToolCallID_ = inner.id;
    pendingToolName_ = inner.name;
    pendingToolInput_.clear();
    pendingToolStamp_ = stampOf(timestamp);
    // The id is settled at the start of the block, so a call without an id of its own takes its
    // number here, after the text committed just above.
    pendingToolSource_ = pendingToolCallID_.empty() ? nextSourceID("tool") : "tool:" + pendingToolCallID_;
  }
  return true;
}

// Like parseReadUser, it reads all blocks, including the trees of their tool inputs, before it
// draws a number or sets a flag, so declining a line leaves the parser as it was.
bool claudeStreamHistoryParser::parseReadAssistant(Messages& out) {
  messageLine line;
  std::vector<blockRead> blocks;
  bool ok = readMessageLine(line, [&](od::value ev) {
    blockRead b;
    if (!readBlock(ev, b)) return false;
    if (b.object && b.type == "tool_use" && !b.inputRaw.empty()) {
      // Going through a tree gives the input the same form as parseAssistant does, whatever
      // spacing the line used.
      auto tree = gojson::ParseGeneric(b.inputRaw);
      if (!tree) return false;
      b.input = marshalCompactJSON(*tree);
    }
    b.inputRaw = {};
    blocks.push_back(std::move(b));
    return true;
  });
  if (!ok) return false;
  if (!line.haveMessage) return true;
  const std::string& uuid = line.uuid;
  const std::string& timestamp = line.timestamp;
  const std::string& role = line.role;

  const std::string shownRole = defaultTranscriptRole(role, "assistant");
  const int64_t stamp = stampOf(timestamp);
  // `index` counts every entry of the list, also skipped ones. With a text, a tool call and
  // another text, the second text gets "<uuid>:text:2", and the id stays the same when the line is
  // parsed again.
  for (size_t index = 0; index < blocks.size(); ++index) {
    blockRead& block = blocks[index];
    if (!block.object) continue;
    if (block.type == "text") {
      std::string text = trimmed(block.text);
      if (text.empty()) continue;
      std::string sourceID = !uuid.empty() ? fmt::format("{}:text:{}", uuid, index) : nextSourceID("assistant");
      out.push_back(newMessage(std::move(sourceID), shownRole, std::move(text), "text", stamp));
      emittedTextThisTurn_ = true;
    } else if (block.type == "tool_use") {
      // Drawn for every tool block, even when the block's own id makes it unnecessary.
      // parseAssistant does the same, so the counter moves equally in both readers.
      std::string drawn = nextSourceID("tool");
      // Rewritten before the summary is made, so that the message's Content and its ToolInput
      // describe the same input.
      std::string input = rewritten(block.name, std::move(block.input));
      SessionHistoryMessage m = newMessage(block.id.empty() ? std::move(drawn) : "tool:" + block.id, shownRole,
                                           formatTranscriptToolSummary(block.name, input), "tool_call", stamp);
      m.ToolName = block.name;
      m.ToolCallID = block.id;
      m.ToolInput = std::move(input);
      m.IsToolComplete = false;
      out.push_back(std::move(m));
    }
  }
  return true;
}

// Reads any line the fast way declined and must act on the parser's state exactly as parseRead
// would. A line that is not valid JSON, or not an object, gives no messages and changes nothing.
std::vector<SessionHistoryMessage> claudeStreamHistoryParser::parseTree(std::string_view line) {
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

// Each part empties its pending fields, so a second call in a row returns nothing. That is why
// message_delta, message_stop and result may each call this for the same message without repeating
// it.
std::vector<SessionHistoryMessage> claudeStreamHistoryParser::commitAll() {
  Messages out = commitAssistant();
  append(out, commitToolCall());
  return out;
}

std::vector<SessionHistoryMessage> claudeStreamHistoryParser::commitAssistant() {
  std::string text = trimmed(pendingAssistant_);
  int64_t stamp = pendingAssistantStamp_;
  // Cleared before the check for empty text, so that pending white space is dropped and does not
  // end up in front of the next message.
  pendingAssistant_.clear();
  pendingAssistantStamp_ = 0;
  if (text.empty()) return {};
  emittedTextThisTurn_ = true;
  Messages out;
  // The time is still zero when the text came from deltas with no text block started before them;
  // the current time then stands in.
  out.push_back(newMessage(nextSourceID("assistant"), "assistant", std::move(text), "text",
                           stamp != 0 ? stamp : gotime::NowUnixMilli()));
  return out;
}

std::vector<SessionHistoryMessage> claudeStreamHistoryParser::commitToolCall() {
  // A source id or a time alone does not make a call; a call needs an id, a name or some input.
  // The two leftovers are cleared so they cannot attach themselves to a later call.
  if (pendingToolCallID_.empty() && pendingToolName_.empty() && pendingToolInput_.empty()) {
    pendingToolSource_.clear();
    pendingToolStamp_ = 0;
    return {};
  }
  // Empty only when input pieces arrived without the start of a tool block, since a start always
  // sets a source.
  std::string sourceID = pendingToolSource_.empty() ? nextSourceID("tool") : pendingToolSource_;
  int64_t stamp = pendingToolStamp_ != 0 ? pendingToolStamp_ : gotime::NowUnixMilli();
  std::string name = std::move(pendingToolName_);
  std::string callID = std::move(pendingToolCallID_);
  // This is the joined text as it was streamed; unlike the input of a full assistant line, it is
  // not parsed and written out again.
  std::string input = rewritten(name, std::move(pendingToolInput_));
  // A moved-from string may hold anything, so the fields are cleared explicitly. Text left behind
  // would make the next commit report a call that never came.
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

// The tree twin of parseReadAssistant: the same ids, the same draws and the same order of
// messages. It also covers content that is not a list, which the fast reader leaves to it.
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

  // Reached for content that is a plain string, some other kind or missing. The id is drawn even
  // if the line has a uuid, unlike for the text blocks above.
  std::string text = trimmed(extractTranscriptContent(content));
  if (!text.empty()) {
    out.push_back(newMessage(nextSourceID("assistant"), role, std::move(text), "text", stamp));
    emittedTextThisTurn_ = true;
  }
  return out;
}

// The tree twin of parseReadUser. Texts and results are gathered separately, so that the joined
// text can go out ahead of the results.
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
        const json& isError = member(block, "is_error");
        const bool failed = isError.is_boolean() && isError.get<bool>();
        r.ToolOutcome = toolResultOutcome(getString(block, "outcome"), failed, r.ToolResult);
        if (failed) {
          // This member sits on the line itself, beside "message", not inside the result block.
          std::string stated = claudeToolResultMetaOutcome(member(line, "tool_result_meta"), callID);
          if (!stated.empty()) r.ToolOutcome = std::move(stated);
        }
        results.push_back(std::move(r));
      }
    }
  } else {
    // Content that is not a list joins the same path as text blocks, so it passes the same display
    // check below.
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

// A compact boundary gives a fixed notice whatever else the line holds. Any other subtype is shown
// only if the display check lets its content through.
std::vector<SessionHistoryMessage> claudeStreamHistoryParser::parseSystem(const json& line) {
  const std::string uuid = getString(line, "uuid");
  // A number is drawn for every message made, whether or not the uuid is
  // used as its id.
  auto sourceIDFor = [&]() {
    std::string drawn = nextSourceID("system");
    // A uuid of only white space counts as missing; otherwise it is used as it stands, untrimmed.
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
  // Returning before sourceIDFor means a hidden system line does not use up a number.
  if (!entry.Shown) return out;
  std::string sourceID = sourceIDFor();
  std::string messageType = trimmed(entry.MessageType);
  if (messageType.empty()) messageType = "text";
  out.push_back(newMessage(std::move(sourceID), std::move(entry.Role), std::move(entry.Content),
                           std::move(messageType), currentHistoryTimestamp(line)));
  return out;
}

// A DisplayParser without an inner parser gives no messages instead of failing; NewDisplayParser
// is what supplies one.
std::vector<SessionHistoryMessage> DisplayParser::EndTurn() {
  if (!parser) return {};
  return parser->EndTurn();
}

std::vector<SessionHistoryMessage> DisplayParser::ParseTextPayload(const protocol::TextPayload& payload) {
  if (!parser) return {};
  return parser->ParseLine(payload.Data);
}

DisplayParser NewDisplayParser() {
  DisplayParser p;
  // No rewriter is passed, so tool inputs appear here just as the stream gave them.
  p.parser = newClaudeStreamHistoryParser(nullptr);
  return p;
}

// Lists the distinct values in the order they first appear, trimmed before they are compared: "a",
// "b", " a " and "" give "a,b". Each value is checked against all those kept so far, so the cost
// grows with the square of the number of distinct values.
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
  // A list without a usable value gives "-", so the result is never an empty string.
  if (seen.empty()) return "-";
  return strings::Join(seen, ",");
}

}  // namespace veltrix::remote
