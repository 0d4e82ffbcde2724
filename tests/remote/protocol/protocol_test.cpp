/*
 * Pins the JSON text of the protocol records and of the message envelope byte for byte, then reads
 * such text back under Go's JSON rules. The record table pairs text already made by ToJSON with a
 * literal, so a change in key order, escaping or the omission of empty fields shows up as a text
 * difference. The envelope tests send one message through both ToJSON and Marshal, since Marshal
 * can also report a failure. The decode tests run the other way: FromJSON or Decode turns text
 * into a record, and DecodePayloadAs turns a message's payload into the record the caller asks
 * for.
 */
#include "remote/protocol/protocol.h"

#include "base/gojson.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace veltrix::protocol {
namespace {

// The record is encoded while the table is built, so rows of different record types fit one
// vector. `got` owns its text, while `name` and `want` point at string literals, which outlive the
// table.
struct encodeCase {
  const char* name;
  std::string got;
  const char* want;
};

// Every record, with its optional fields empty and filled.
std::vector<encodeCase> encodeCases() {
  // Each field gets a value of its own, so two swapped keys would show in the text.
  SessionHistoryMessage fullHistory;
  fullHistory.SessionID = "s1";
  fullHistory.RuntimeSessionID = "r1";
  fullHistory.SourceID = "tool:c1";
  fullHistory.SourceKind = "claude-stream";
  fullHistory.Role = "assistant";
  fullHistory.Content = "ls";
  fullHistory.MessageType = "tool_call";
  fullHistory.ToolName = "Bash";
  fullHistory.ToolCallID = "c1";
  // This field is a plain string that happens to hold JSON, so it goes out quoted with its inner
  // quotes escaped. The input of PermissionRequestPayload, by contrast, is embedded as an object.
  fullHistory.ToolInput = R"({"command":"ls"})";
  fullHistory.ToolResult = "a<b";
  fullHistory.IsToolComplete = true;
  // Needs more than 32 bits, so a narrower integer anywhere on the way would change the digits.
  fullHistory.Timestamp = 1700000000123;

  KeepalivePayload fullKeepalive;
  fullKeepalive.Thinking = true;
  fullKeepalive.Mode = "manager";
  fullKeepalive.Model = "claude-opus-4-6";
  fullKeepalive.Cwd = "/home/u/p";
  fullKeepalive.RuntimeSessionID = "thr";
  fullKeepalive.PermissionMode = "plan";
  fullKeepalive.SandboxMode = "read-only";
  // The omission of empty fields must also hold inside nested lists: the model "x" has no title
  // and comes out as {"id":"x"}, and "claude" has neither title nor models and comes out as
  // {"id":"claude"}.
  fullKeepalive.RuntimeCatalog = {{"codex", "Codex", {{"gpt-5.4", "GPT-5.4"}, {"x", ""}}}, {"claude", "", {}}};

  SessionHistorySyncRequest sync;
  sync.SessionID = "s";
  // An element with nothing set is still written, and it keeps role, content and timestamp, the
  // three message fields that are not dropped when empty.
  sync.Messages = {SessionHistoryMessage{}};
  SessionHistorySyncRequest syncFull = sync;
  syncFull.RuntimeSessionID = "t";

  // Initializers are positional, so reordering a record's members would move values to other keys;
  // members left off the end keep their defaults. Two rules for embedded JSON differ: a request
  // without input writes "input":null, while a response drops updated_input when it is empty or
  // {}. Embedded JSON is also normalized: {"z":1,"a":"<x>","n":1e2} comes out with the keys in the
  // order a, n, z and with 1e2 written as 100.
  return {
      {"RuntimeModelInfo empty", RuntimeModelInfo{}.ToJSON(), R"({"id":""})"},
      {"RuntimeModelInfo full", RuntimeModelInfo{"m", "M"}.ToJSON(), R"({"id":"m","title":"M"})"},
      {"RuntimeCapability empty", RuntimeCapability{}.ToJSON(), R"({"id":""})"},
      {"RuntimeCapability full", RuntimeCapability{"claude", "Claude", {{"a", "A"}}}.ToJSON(),
       R"({"id":"claude","title":"Claude","models":[{"id":"a","title":"A"}]})"},
      {"SlashCommandEntry empty", SlashCommandEntry{}.ToJSON(), R"({"name":""})"},
      {"SlashCommandEntry full", SlashCommandEntry{"model", "Switch.", "built-in", "[model]"}.ToJSON(),
       R"({"name":"model","summary":"Switch.","source":"built-in","argument_hint":"[model]"})"},
      {"DirEntry empty", DirEntry{}.ToJSON(), R"({"name":"","is_dir":false})"},
      {"DirEntry full", DirEntry{"src", "/h/src", "src", true}.ToJSON(),
       R"({"name":"src","path":"/h/src","display_path":"src","is_dir":true})"},
      {"SessionHistoryMessage empty", SessionHistoryMessage{}.ToJSON(), R"({"role":"","content":"","timestamp":0})"},
      {"SessionHistoryMessage full", fullHistory.ToJSON(),
       R"({"session_id":"s1","runtime_session_id":"r1","source_id":"tool:c1","source_kind":"claude-stream",)"
       R"("role":"assistant","content":"ls","message_type":"tool_call","tool_name":"Bash","tool_call_id":"c1",)"
       R"("tool_input":"{\"command\":\"ls\"}","tool_result":"a\u003cb","is_tool_complete":true,)"
       R"("timestamp":1700000000123})"},
      {"SessionHistorySyncRequest", sync.ToJSON(),
       R"({"session_id":"s","messages":[{"role":"","content":"","timestamp":0}]})"},
      {"SessionHistorySyncRequest full", syncFull.ToJSON(),
       R"({"session_id":"s","runtime_session_id":"t","messages":[{"role":"","content":"","timestamp":0}]})"},
      {"SessionHistorySyncRequest no messages", SessionHistorySyncRequest{}.ToJSON(),
       R"({"session_id":"","messages":[]})"},
      {"TextPayload empty", TextPayload{}.ToJSON(), R"({"data":"","thinking":false})"},
      {"TextPayload full", TextPayload{R"({"type":"assistant"})", true}.ToJSON(),
       R"({"data":"{\"type\":\"assistant\"}","thinking":true})"},
      {"TurnStartPayload", TurnStartPayload{"turn-1700000000000"}.ToJSON(), R"({"turn_id":"turn-1700000000000"})"},
      {"TurnStartPayload empty", TurnStartPayload{}.ToJSON(), R"({"turn_id":""})"},
      {"TurnEndPayload", TurnEndPayload{"", "completed"}.ToJSON(), R"({"turn_id":"","status":"completed"})"},
      {"KeepalivePayload empty", KeepalivePayload{}.ToJSON(), R"({"thinking":false,"mode":""})"},
      {"KeepalivePayload local", KeepalivePayload{false, "remote", "", "/w", "", "default"}.ToJSON(),
       R"({"thinking":false,"mode":"remote","cwd":"/w","permission_mode":"default"})"},
      {"KeepalivePayload full", fullKeepalive.ToJSON(),
       R"({"thinking":true,"mode":"manager","model":"claude-opus-4-6","cwd":"/home/u/p",)"
       R"("runtime_session_id":"thr","permission_mode":"plan","sandbox_mode":"read-only",)"
       R"("runtime_catalog":[{"id":"codex","title":"Codex","models":[{"id":"gpt-5.4","title":"GPT-5.4"},)"
       R"({"id":"x"}]},{"id":"claude"}]})"},
      {"PermissionRequestPayload no input", PermissionRequestPayload{}.ToJSON(),
       R"({"request_id":"","tool":"","input":null,"summary":"","created_at":0})"},
      {"PermissionRequestPayload input sorted", PermissionRequestPayload{"r1", "Bash", R"({"z":1,"a":"<x>","n":1e2})", "ls", 42}.ToJSON(),
       R"({"request_id":"r1","tool":"Bash","input":{"a":"\u003cx\u003e","n":100,"z":1},"summary":"ls","created_at":42})"},
      {"PermissionResponsePayload empty", PermissionResponsePayload{}.ToJSON(),
       R"({"request_id":"","approved":false,"decision":""})"},
      {"PermissionResponsePayload empty object omitted", PermissionResponsePayload{"r", true, "approved", "{}"}.ToJSON(),
       R"({"request_id":"r","approved":true,"decision":"approved"})"},
      {"PermissionResponsePayload full", PermissionResponsePayload{"r", false, "denied", R"({"b":true,"a":[1,2]})"}.ToJSON(),
       R"({"request_id":"r","approved":false,"decision":"denied","updated_input":{"a":[1,2],"b":true}})"},
      {"PermissionClearedPayload", PermissionClearedPayload{"r"}.ToJSON(), R"({"request_id":"r"})"},
      {"SessionLifecyclePayload empty", SessionLifecyclePayload{}.ToJSON(), R"({})"},
      {"SessionLifecyclePayload full", SessionLifecyclePayload{"stopped", "connection-lost", 1700000000000}.ToJSON(),
       R"({"state":"stopped","reason":"connection-lost","occurred_at":1700000000000})"},
      {"SessionConfigPayload empty", SessionConfigPayload{}.ToJSON(), R"({})"},
      {"SessionConfigPayload model only", SessionConfigPayload{"", "opus", true}.ToJSON(),
       R"({"model":"opus","apply_model":true})"},
      {"SessionConfigPayload full", SessionConfigPayload{"/w", "m", true, "plan", "read-only", true}.ToJSON(),
       R"({"working_dir":"/w","model":"m","apply_model":true,"permission_mode":"plan","sandbox_mode":"read-only","restart":true})"},
      {"ErrorPayload empty", ErrorPayload{}.ToJSON(), R"({"code":"","message":""})"},
      {"ErrorPayload", ErrorPayload{"E1", "boom & bust"}.ToJSON(), R"({"code":"E1","message":"boom \u0026 bust"})"},
      {"InputPayload", InputPayload{"hi"}.ToJSON(), R"({"data":"hi"})"},
      {"ControlPayload", ControlPayload{"interrupt"}.ToJSON(), R"({"action":"interrupt"})"},
  };
}

TEST(ProtocolEncode, RecordsByteExact) {
  for (const auto& c : encodeCases()) {
    // `got` is a std::string, so this compares text and not addresses. A mismatch does not stop
    // the rows after it, and the name tells which row failed.
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

// An unset payload and a raw payload with empty text both drop the key, but a record with nothing
// to write still gives "payload":{}. Raw JSON is compacted and HTML-escaped while its numbers are
// copied as text: 12345678901234567890 is above the int64 maximum and would lose digits as a
// double.
TEST(ProtocolEncode, MessageEnvelope) {
  struct {
    const char* name;
    Message msg;
    const char* want;
  } cases[] = {
      {"type alone", Message{"keepalive", "", {}}, R"({"type":"keepalive"})"},
      {"empty raw payload is omitted", Message{"x", "", RawJSON{""}}, R"({"type":"x"})"},
      {"sid without payload", Message{"session-lifecycle", "s1", {}}, R"({"type":"session-lifecycle","sid":"s1"})"},
      {"record payload", Message{"text", "s1", TextPayload{"line", false}},
       R"({"type":"text","sid":"s1","payload":{"data":"line","thinking":false}})"},
      {"empty record is still written", Message{"session-lifecycle", "s", SessionLifecyclePayload{}},
       R"({"type":"session-lifecycle","sid":"s","payload":{}})"},
      {"raw payload keeps its number text", Message{"list-dir-response", "s", RawJSON{R"({ "n": 12345678901234567890, "b": "<" })"}},
       R"({"type":"list-dir-response","sid":"s","payload":{"n":12345678901234567890,"b":"\u003c"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.msg.ToJSON(), c.want) << c.name;
    // Marshal returns a result that may hold an error, so it is asserted before it is
    // dereferenced; for valid payloads it must agree with ToJSON.
    auto marshalled = c.msg.Marshal();
    ASSERT_TRUE(marshalled) << c.name;
    EXPECT_EQ(*marshalled, c.want) << c.name;
  }
}

// A sealed payload is the compact writer's own text and goes out as it is;
// it must come out exactly as the checked path would write it.
TEST(ProtocolEncode, WrittenPayloadGoesOutAsTheCheckedPathWritesIt) {
  ProtectedBlob blob;
  blob.Alg = "aes-gcm-256";
  // Holds characters the writer has to escape: the HTML ones and U+2028. If the blob writer let
  // one through, the written path would pass it on while the checked path escaped it, and the two
  // texts would differ.
  blob.Scope = "veltrix-e2ee-content-v1:<session>&\u2028";
  blob.KeyVersion = 12345678901234;
  blob.Nonce = "AAECAwQFBgcICQoL";
  blob.Ciphertext = "c2VhbGVk+/==";
  // Keys need escaping as well as values, hence the quote in the first one. The bytes e2 80 a8 are
  // U+2028 in UTF-8, the same character as in the scope.
  blob.Meta = {{"a\"b", "<&>"}, {"z", "\xe2\x80\xa8 \t"}};
  const std::string text = blob.ToJSON();
  // The flag is the caller's promise that the text is already compact and escaped. It holds here
  // because the text comes straight from ToJSON.
  Message written{"text", "s1", RawJSON{text, /*Written=*/true}};
  Message checked{"text", "s1", RawJSON{text}};
  auto fast = written.Marshal();
  auto slow = checked.Marshal();
  ASSERT_TRUE(fast);
  ASSERT_TRUE(slow);
  EXPECT_EQ(*fast, *slow);
  EXPECT_EQ(written, checked);  // the flag is how it is written, not what it holds
  // An indenting writer lays it out as it does any raw value.
  gojson::Writer a(true), b(true);
  a.BeginObject().Key("p").Written(text).EndObject();
  b.BeginObject().Key("p").Raw(text).EndObject();
  EXPECT_EQ(*a.Finish(), *b.Finish());
}

// Building a message accepts any raw text; the bad JSON is found when the payload is written.
// Marshal and PayloadJSON must then both report a failure instead of passing the text on.
TEST(ProtocolEncode, InvalidRawPayloadFailsMarshal) {
  Message msg{"x", "", RawJSON{"{not json"}};
  EXPECT_FALSE(msg.Marshal());
  EXPECT_FALSE(PayloadJSON(msg.Payload));
}

// Records are compared whole, so a field that ToJSON leaves out must come back as its default.
TEST(ProtocolDecode, RoundTripsEveryRecord) {
  KeepalivePayload k{true, "remote", "m", "/c", "r", "plan", "read-only", {{"codex", "Codex", {{"a", "A"}}}}};
  auto kd = KeepalivePayload::FromJSON(k.ToJSON());
  ASSERT_TRUE(kd);
  EXPECT_EQ(*kd, k);

  SessionHistoryMessage h;
  h.SourceID = "x";
  h.Role = "user";
  h.Content = "hi";
  h.IsToolComplete = true;
  // Timestamps are signed, so a negative one has to survive too.
  h.Timestamp = -5;
  auto hd = SessionHistoryMessage::FromJSON(h.ToJSON());
  ASSERT_TRUE(hd);
  EXPECT_EQ(*hd, h);

  // The input is already compact and has its keys in order. Text such as {"z":1,"a":2} would come
  // back as {"a":2,"z":1} and compare unequal.
  PermissionRequestPayload p{"r", "Bash", R"({"command":"ls"})", "ls", 1700000000000};
  auto pd = PermissionRequestPayload::FromJSON(p.ToJSON());
  ASSERT_TRUE(pd);
  EXPECT_EQ(*pd, p);

  // The empty sandbox mode is not written at all, and the missing key has to read back as empty.
  SessionConfigPayload s{"/w", "m", true, "plan", "", true};
  auto sd = SessionConfigPayload::FromJSON(s.ToJSON());
  ASSERT_TRUE(sd);
  EXPECT_EQ(*sd, s);

  DirEntry d{"a", "/a", "a", true};
  auto dd = DirEntry::FromJSON(d.ToJSON());
  ASSERT_TRUE(dd);
  EXPECT_EQ(*dd, d);
}

TEST(ProtocolDecode, GoDecodingRules) {
  // Unknown keys ignored, null leaves the field, letter case of keys ignored.
  auto r = PermissionResponsePayload::FromJSON(
      R"({"Request_ID":"r9","approved":null,"decision":"abort","extra":[1],"updated_input":{"x":1}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->RequestID, "r9");
  EXPECT_FALSE(r->Approved);
  EXPECT_EQ(r->Decision, "abort");
  // The object is kept as compact JSON text, not as a parsed tree.
  EXPECT_EQ(r->UpdatedInput, R"({"x":1})");

  // The exact key wins over a case variant.
  auto t = TextPayload::FromJSON(R"({"DATA":"upper","data":"exact"})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Data, "exact");

  // null as a whole is no value.
  auto n = TextPayload::FromJSON("null");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, TextPayload{});
}

// The texts follow Go's wording, with the record and the JSON key in them. An array in place of
// the whole record has no field to name, so that message speaks of a Go value instead.
TEST(ProtocolDecode, WrongTypesAreReportedAndTheRestIsFilled) {
  struct {
    const char* json;
    const char* wantError;
  } cases[] = {
      {R"({"data":5,"thinking":true})", "json: cannot unmarshal number into Go struct field TextPayload.data of type string"},
      {R"({"data":"x","thinking":"yes"})", "json: cannot unmarshal string into Go struct field TextPayload.thinking of type bool"},
      {R"([1])", "json: cannot unmarshal array into Go value of type protocol.TextPayload"},
  };
  for (const auto& c : cases) {
    auto got = TextPayload::FromJSON(c.json);
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error().message(), c.wantError);
  }

  // FromJSON gives either a record or an error, so a partly filled record can be seen only through
  // Decode, which writes into the caller's object. `data` comes before `thinking`, so a decoder
  // that stopped at the first error would leave Thinking false.
  TextPayload partial;
  auto r = TextPayload::Decode(nlohmann::json::parse(R"({"data":5,"thinking":true})"), &partial);
  EXPECT_FALSE(r);
  EXPECT_TRUE(partial.Thinking);  // the field of the right type is still read

  // A fraction does not fit an int64 and is refused, not rounded. Here the message quotes the
  // number itself, unlike the one for a number in a string field.
  auto created = PermissionRequestPayload::FromJSON(R"({"created_at":1.5})");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(),
            "json: cannot unmarshal number 1.5 into Go struct field PermissionRequestPayload.created_at of type int64");

  // The record keeps this member as text, yet on the wire it must be an object; a JSON string is
  // refused.
  auto updated = PermissionResponsePayload::FromJSON(R"({"updated_input":"x"})");
  EXPECT_FALSE(updated);

  EXPECT_FALSE(TextPayload::FromJSON("{broken"));
}

// Decoding the envelope does not pick a record from the type. The payload stays raw, and the
// reader who knows the type chooses the record through DecodePayloadAs.
TEST(ProtocolDecode, MessageKeepsPayloadAsRawJSON) {
  auto m = Message::FromJSON(R"({"type":"permission-response","sid":"s1","payload":{"request_id":"r","approved":true}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "permission-response");
  EXPECT_EQ(m->SessionID, "s1");
  ASSERT_TRUE(std::holds_alternative<RawJSON>(m->Payload));
  auto p = DecodePayloadAs<PermissionResponsePayload>(m->Payload);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->RequestID, "r");
  EXPECT_TRUE(p->Approved);

  // A null payload counts as none, so encoding the message again drops the key and does not write
  // null.
  auto bare = Message::FromJSON(R"({"type":"registered","payload":null})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(PayloadEmpty(bare->Payload));
  EXPECT_EQ(bare->ToJSON(), R"({"type":"registered"})");
}

TEST(ProtocolDecode, DecodePayloadAsRecordOrReencoded) {
  Payload direct = TextPayload{"a", true};
  auto t = DecodePayloadAs<TextPayload>(direct);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (TextPayload{"a", true}));

  // A record of another type is re-encoded and decoded, as Go does.
  Payload other = InputPayload{"typed"};
  // The two records share only the key `data`: {"data":"typed"} fills Data and leaves Thinking at
  // its default.
  auto asText = DecodePayloadAs<TextPayload>(other);
  ASSERT_TRUE(asText);
  EXPECT_EQ(asText->Data, "typed");

  // Records outside the variant decode from raw JSON too.
  auto dir = DecodePayloadAs<DirEntry>(Payload{RawJSON{R"({"name":"n","is_dir":true})"}});
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->IsDir);
}

}  // namespace
}  // namespace veltrix::protocol
