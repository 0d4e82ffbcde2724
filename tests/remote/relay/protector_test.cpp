// Content protection against an independent client implementation, the
// history batch sealing through the push, and the machine's master key.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <fstream>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/env.h"
#include "fakes/http_server/http_server.h"
#include "fakes/relay_client/relay_client.h"
#include "remote/relay/history_push.h"
#include "remote/relay/relay_protector.h"
#include "support/unprivileged.h"

namespace veltrix::remote {
namespace {

using fakes::RelayClient;
using ::testing::HasSubstr;

// Dereferences the result unchecked, so it is meant for payloads known to encode.
std::string payloadText(const protocol::Payload& p) { return *protocol::PayloadJSON(p); }

// A host protector and the one client it trusts. `client` must be declared first: members are
// initialized in declaration order, and the protector's initializer reads the client's public key.
struct protectorFixture {
  RelayClient client;
  std::shared_ptr<contentProtector> protector =
      newContentProtectorWithKey(std::string(32, 'm'), {client.PublicKeyBase64()});

  // Obtains the content key of `scope` for `sid` as a remote client does.
  void Handshake(const std::string& sid, const std::string& scope) {
    protocol::SessionKeyRequestPayload req;
    // The id is made from the scope, so handshakes for both scopes of one session carry different
    // ids. The same id goes to AcceptKeyResponse, which returns an empty text on success.
    req.RequestID = "k-" + scope;
    req.ClientPublicKey = client.PublicKeyBase64();
    req.Scope = scope;
    auto reply = protector->BuildSessionKeyResponse(sid, req);
    ASSERT_TRUE(reply) << reply.error().message();
    ASSERT_EQ(client.AcceptKeyResponse(reply->ToJSON(), sid, req.RequestID), "");
  }
};

TEST(ContentProtector, SealedPayloadOpensOnlyWithItsOwnAdditionalData) {
  protectorFixture f;
  f.Handshake("abc", "session-content");
  // The last argument picks the scope: false seals as session-content, true as manager-content.
  auto sealed = f.protector->ProtectPayload("abc", "text", protocol::TextPayload{"secret line", true}, false);
  ASSERT_TRUE(sealed);
  const std::string blob = payloadText(*sealed);
  EXPECT_THAT(blob, Not(HasSubstr("secret line")));
  auto j = nlohmann::json::parse(blob);
  EXPECT_EQ(j["alg"], "aes-gcm-256");
  EXPECT_EQ(j["scope"], "session-content");
  EXPECT_EQ(j["key_version"], 1);
  EXPECT_FALSE(j.contains("meta"));

  EXPECT_EQ(f.client.OpenPayload(blob, "abc", "text"), R"({"data":"secret line","thinking":true})");
  // The additional data is scope, session and type joined by bars, and OpenPayload builds the same
  // text from its arguments.
  EXPECT_EQ(f.client.Open(blob, "session-content|abc|text"), f.client.OpenPayload(blob, "abc", "text"));
  // Each refusal changes just one of the three parts: the type, then the session, then the scope.
  EXPECT_FALSE(f.client.OpenPayload(blob, "abc", "permission-request"));
  EXPECT_FALSE(f.client.OpenPayload(blob, "abd", "text"));
  EXPECT_FALSE(f.client.Open(blob, "manager-content|abc|text"));
}

TEST(ContentProtector, WhatStaysPlain) {
  protectorFixture f;
  // Types outside the list, and a protected type without payload.
  for (auto [type, payload] : std::vector<std::pair<std::string, protocol::Payload>>{
           {"keepalive", protocol::KeepalivePayload{}},
           {"turn-start", protocol::TurnStartPayload{"turn-1"}},
           {"session-key-response", protocol::RawJSON{R"({"scope":"x"})"}},
           {"text", protocol::Payload{}},
           {"text", protocol::RawJSON{}}}) {
    // No handshake has taken place at this point, and none is needed: these payloads are handed
    // back equal to what went in.
    auto out = f.protector->ProtectPayload("abc", type, payload, false);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, payload) << type;
  }
  // The list is matched on the trimmed type; the additional data keeps it.
  f.Handshake("abc", "session-content");
  auto padded = f.protector->ProtectPayload("abc", " text ", protocol::TextPayload{"x", false}, false);
  ASSERT_TRUE(padded);
  EXPECT_TRUE(f.client.Open(payloadText(*padded), "session-content|abc| text "));
}

TEST(ContentProtector, ManagementUsesTheManagerScope) {
  protectorFixture f;
  // Keys differ by scope, so the client has to ask for the manager key; a session-content key
  // would not open this payload.
  f.Handshake("host-1", "manager-content");
  auto sealed = f.protector->ProtectPayload("host-1", "session-created", protocol::RawJSON{R"({"request_id":"r"})"},
                                            true);
  ASSERT_TRUE(sealed);
  auto j = nlohmann::json::parse(payloadText(*sealed));
  EXPECT_EQ(j["scope"], "manager-content");
  EXPECT_TRUE(f.client.OpenPayload(payloadText(*sealed), "host-1", "session-created"));
}

TEST(ContentProtector, ClearMeta) {
  // `meta` is what travels unsealed beside the ciphertext. Only request_id, summary and tool are
  // taken, and only when they are strings that are not empty once trimmed: " r1 " gives r1, while
  // the number 7 and the blank text give nothing. A payload that is not an object gives no
  // entries, and the command in `input` stays sealed.
  struct Case {
    std::string payload;
    std::map<std::string, std::string> meta;
  } cases[] = {
      {R"({"request_id":"r1","tool":"Bash","input":{"command":"ls -la"},"summary":"ls -la","created_at":1})",
       {{"request_id", "r1"}, {"summary", "ls -la"}, {"tool", "Bash"}}},
      {R"({"request_id":" r1 "})", {{"request_id", "r1"}}},
      {R"({"request_id":7})", {}},
      {R"({"request_id":"  ","tool":""})", {}},
      {R"(["request_id"])", {}},
  };
  protectorFixture f;
  for (const auto& c : cases) {
    // The rule is checked on the helper first and then on a sealed blob, so a failure shows which
    // of the two is off.
    EXPECT_EQ(buildProtectedMeta(c.payload), c.meta) << c.payload;
    auto sealed = f.protector->ProtectPayload("s", "permission-request", protocol::RawJSON{c.payload}, false);
    ASSERT_TRUE(sealed);
    auto j = nlohmann::json::parse(payloadText(*sealed));
    // With no entries the key is left out of the blob altogether and not written as an empty
    // object.
    if (c.meta.empty()) {
      EXPECT_FALSE(j.contains("meta")) << c.payload;
    } else {
      auto meta = j["meta"].get<std::map<std::string, std::string>>();
      EXPECT_EQ(meta, c.meta) << c.payload;
    }
  }
}

TEST(ContentProtector, InboundDecoding) {
  protectorFixture f;
  f.Handshake("abc", "session-content");
  const std::string good = f.client.SealPayload(R"({"data":"hi"})", "abc", "input");
  auto blob = nlohmann::json::parse(good);
  // Changes a fresh copy of the good blob each time, so each case differs from it in its own one
  // change.
  auto variant = [&](auto change) {
    nlohmann::json b = blob;
    change(b);
    return b.dump();
  };
  // A missing scope falls back to the session scope, and an empty alg is accepted, but the name is
  // matched with its letter case. A plain {"data":"hi"} reads as a blob without nonce or
  // ciphertext and is called incomplete, while a payload that is absent or a JSON string is called
  // empty.
  struct Case {
    std::string name;
    std::string kind;
    std::string payload;  // "" for none
    std::string error;    // "" when it must open
  } cases[] = {
      {"sealed", "input", good, ""},
      {"no scope takes the default", "input", variant([](auto& b) { b.erase("scope"); }), ""},
      {"empty alg", "input", variant([](auto& b) { b["alg"] = ""; }), ""},
      {"alg in capitals", "input", variant([](auto& b) { b["alg"] = "AES-GCM-256"; }),
       "unsupported algorithm: AES-GCM-256"},
      {"plain payload of a protected type", "input", R"({"data":"hi"})", "protected blob is incomplete"},
      {"no payload", "input", "", "protected blob is empty"},
      {"blob as a string", "input", "\"" + crypto::Base64Encode(good) + "\"", "protected blob is empty"},
      {"8-byte nonce", "input", variant([](auto& b) { b["nonce"] = crypto::Base64Encode("12345678"); }),
       "invalid nonce"},
      {"bad nonce text", "input", variant([](auto& b) { b["nonce"] = "***"; }), "invalid nonce"},
      {"tampered", "input",
       variant([](auto& b) {
         // One bit of the first ciphertext byte is flipped and the result encoded again. The
         // Base64 stays valid, so the failure has to come from authentication and not from
         // decoding. The template keyword is needed because the type of `b` depends on the
         // lambda's parameter.
         std::string c = *crypto::Base64Decode(b["ciphertext"].template get<std::string>());
         c[0] ^= 1;
         b["ciphertext"] = crypto::Base64Encode(c);
       }),
       "message authentication failed"},
      {"other type's additional data", "control", good, "message authentication failed"},
      {"other scope", "input", variant([](auto& b) { b["scope"] = "other"; }), "message authentication failed"},
  };
  for (const auto& c : cases) {
    std::string opened;
    // An empty text in the table stands for a payload that is not set at all, not for raw JSON
    // with empty text.
    protocol::Payload payload = c.payload.empty() ? protocol::Payload{} : protocol::RawJSON{c.payload};
    // The callback receives the opened JSON. On an error it must not run, which is why `opened`
    // has to stay empty in the failing cases.
    auto r = f.protector->DecodePayload("abc", c.kind, payload, false, [&](std::string_view json) -> Result<void> {
      opened = std::string(json);
      return {};
    });
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(opened, R"({"data":"hi"})") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.name;
      EXPECT_EQ(opened, "") << c.name;
    }
  }
  // A type outside the list is read as plain JSON.
  std::string plain;
  ASSERT_TRUE(f.protector->DecodePayload("abc", "session-key-request", protocol::RawJSON{R"({"scope":"x"})"}, false,
                                         [&](std::string_view json) -> Result<void> {
                                           plain = std::string(json);
                                           return {};
                                         }));
  // The text reaches the callback unchanged, without a handshake having been needed for this type.
  EXPECT_EQ(plain, R"({"scope":"x"})");
  // Even a blob that opens is refused when there is no callback to take the plaintext.
  EXPECT_FALSE(f.protector->DecodePayload("abc", "input", protocol::RawJSON{good}, false, nullptr));
}

TEST(ContentProtector, KeyRequests) {
  protectorFixture f;
  // Has a key pair of its own that is not in the protector's trusted list.
  RelayClient stranger;
  // A blank or unknown scope is answered with session-content; manager-content is recognized after
  // trimming. `answeredScope` is read only in rows without an error. The order of the checks
  // matters to the texts: the five-byte key gets the length error and not the trust error, so form
  // is checked before trust.
  struct Case {
    std::string name;
    std::string key;
    std::string scope;
    std::string answeredScope;
    std::string error;
  } cases[] = {
      {"default scope", f.client.PublicKeyBase64(), "", "session-content", ""},
      {"session scope", f.client.PublicKeyBase64(), "session-content", "session-content", ""},
      {"manager scope on a proxy", f.client.PublicKeyBase64(), " manager-content ", "manager-content", ""},
      {"unknown scope", f.client.PublicKeyBase64(), "other", "session-content", ""},
      {"not Base64", "%%%", " other ", "other", "invalid client public key: "},
      {"short key", crypto::Base64Encode("short"), "", "", "x25519: public key must be 32 bytes"},
      {"untrusted key", stranger.PublicKeyBase64(), "", "", "client key is not trusted"},
      {"low-order key", crypto::Base64Encode(std::string(32, '\0')), "", "", "client key is not trusted"},
  };
  for (const auto& c : cases) {
    protocol::SessionKeyRequestPayload req{"req-1", c.key, c.scope};
    auto reply = f.protector->BuildSessionKeyResponse("abc", req);
    if (!c.error.empty()) {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_THAT(reply.error().message(), HasSubstr(c.error)) << c.name;
      continue;
    }
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().message();
    EXPECT_EQ(reply->RequestID, "req-1");
    EXPECT_EQ(reply->Scope, c.answeredScope) << c.name;
    // Asserted because the lines below dereference it.
    ASSERT_TRUE(reply->WrappedKey);
    EXPECT_EQ(reply->WrappedKey->Scope, "session-key-wrap");
    EXPECT_TRUE(reply->WrappedKey->Meta.empty());
    RelayClient& client = f.client;
    EXPECT_EQ(client.AcceptKeyResponse(reply->ToJSON(), "abc", "req-1"), "") << c.name;
    // The wrapped key is bound to its request id and session.
    EXPECT_NE(client.AcceptKeyResponse(reply->ToJSON(), "abc", "req-2"), "") << c.name;
    // A reply that belongs to another request or session has to be refused, even though the client
    // and the key are the right ones.
    EXPECT_NE(client.AcceptKeyResponse(reply->ToJSON(), "abd", "req-1"), "") << c.name;
  }
  // The key a client got opens what the host seals for that session.
  auto sealed = f.protector->ProtectPayload("abc", "text", protocol::TextPayload{"t", false}, false);
  // The refused replies above must not have replaced the key the client already held, or this
  // would not open.
  EXPECT_TRUE(f.client.OpenPayload(payloadText(*sealed), "abc", "text"));
  // Without a master key nothing is answered.
  auto keyless = newContentProtectorWithKey("", {f.client.PublicKeyBase64()});
  auto none = keyless->BuildSessionKeyResponse("abc", {"r", f.client.PublicKeyBase64(), ""});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "master key is unavailable");
}

TEST(ContentProtector, HistoryPushSealsEachMessageWithASourceID) {
  protectorFixture f;
  f.Handshake("hist-1", "session-content");
  fakes::FakeHttpServer server;
  ASSERT_TRUE(server.Start());
  server.Handle("POST", std::string(kHistorySyncPath), {200, {}, "{}"});

  std::vector<protocol::SessionHistoryMessage> batch(3);
  // The spaces matter: the id is sent as it stands, but the seal is bound to the trimmed form, so
  // the client opens this message with "m1".
  batch[0].SourceID = " m1 ";
  batch[0].Role = "user";
  batch[0].Content = "first secret";
  batch[0].Timestamp = 11;
  // A blank source id leaves nothing to bind the seal to, and the message is left out: three go in
  // and two are sent.
  batch[1].SourceID = "  ";
  batch[1].Role = "assistant";
  batch[1].Content = "dropped";
  batch[2].SourceID = "m3";
  batch[2].Role = "assistant";
  batch[2].SourceKind = "claude";
  batch[2].Content = "third secret";
  batch[2].ToolName = "Bash";
  batch[2].IsToolComplete = true;
  batch[2].Timestamp = 33;

  sessionHistoryPusher pusher(server.BaseURL(), "tok", f.protector);
  ASSERT_TRUE(pusher.pushBatchWithRuntime("hist-1", "", batch));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].body, Not(HasSubstr("secret")));
  auto body = nlohmann::json::parse(requests[0].body);
  ASSERT_EQ(body["messages"].size(), 2u);
  // `sourceID` is the text on the wire and `trimmed` the one the seal is bound to. `envelope` is
  // the opened content: it leaves out empty fields, and also the source id and timestamp, which
  // travel outside it.
  struct Want {
    std::string sourceID, trimmed;
    int64_t ts;
    std::string envelope;
  } want[] = {
      {" m1 ", "m1", 11, R"({"role":"user","content":"first secret"})"},
      {"m3", "m3", 33,
       R"({"source_kind":"claude","role":"assistant","content":"third secret","tool_name":"Bash","is_tool_complete":true})"},
  };
  for (size_t i = 0; i < 2; i++) {
    const auto& m = body["messages"][i];
    EXPECT_EQ(m["source_id"], want[i].sourceID);
    EXPECT_EQ(m["timestamp"], want[i].ts);
    EXPECT_EQ(m["role"], "protected");
    EXPECT_EQ(m["source_kind"], "protected");
    EXPECT_EQ(m["message_type"], "protected");
    auto opened = f.client.OpenHistory(m["content"].get<std::string>(), "hist-1", want[i].trimmed);
    ASSERT_TRUE(opened) << i;
    EXPECT_EQ(*opened, want[i].envelope);
    // The same content must not open under the id of another message.
    EXPECT_FALSE(f.client.OpenHistory(m["content"].get<std::string>(), "hist-1", "other"));
  }

  // A batch of blank source ids only sends nothing.
  server.ClearRequests();
  // Having nothing to send counts as success, and no request is made.
  ASSERT_TRUE(pusher.pushBatchWithRuntime("hist-1", "", {batch[1]}));
  EXPECT_TRUE(server.Requests().empty());
  // A keyless protector fails the whole batch.
  sessionHistoryPusher keyless(server.BaseURL(), "tok", newContentProtectorWithKey("", {}));
  // The error must come before anything is sent, so a failed batch does not arrive in part.
  auto failed = keyless.pushBatchWithRuntime("hist-1", "", batch);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "master key is unavailable");
  EXPECT_TRUE(server.Requests().empty());
}

// The relay path writes a sealed line's frame and a sealed history batch
// straight into their texts; they must be byte for byte what the record
// writers make, but for the nonces and ciphertexts, and open the same.
TEST(ContentProtector, DirectWritersMatchTheRecordWriters) {
  protectorFixture f;
  f.Handshake("abc", "session-content");
  // Both scopes are needed because the loop below seals with management off and on, and each scope
  // has its own key.
  f.Handshake("abc", "manager-content");
  // Nonces and ciphertexts, plain or inside an escaped string, masked.
  auto masked = [](const std::string& text) {
    // A fresh nonce makes every sealing differ, so two texts can be compared only with these
    // values replaced. The optional backslashes let one pattern match the blob as an object and
    // also inside a quoted string; $1 keeps the key and its quotes.
    static const std::regex sealed(R"re((\\?"(nonce|ciphertext)\\?":\\?")[A-Za-z0-9+/=]+)re");
    return std::regex_replace(text, sealed, "$1X");
  };
  // Texts that are hard to escape by hand: quotes and HTML, nothing at all, U+2028 with a byte
  // that is not valid UTF-8 and a final backslash, and a long line.
  const std::string lines[] = {
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"a \"quote\" <b>&</b>"}]}})",
      "", "\u2028 \xff tail\\", std::string(300, 'x')};
  for (const std::string& sid : {std::string("abc"), std::string()}) {
    for (bool management : {false, true}) {
      for (const auto& line : lines) {
        // `management` also serves as the thinking flag, so both of its values are written too.
        protocol::TextPayload text{line, management};
        auto direct = protectedTextFrame(*f.protector, "text", sid, text, management);
        ASSERT_TRUE(direct) << direct.error().message();
        protocol::Message msg;
        msg.Type = "text";
        msg.SessionID = sid;
        msg.Payload = *f.protector->ProtectPayload(sid, "text", text, management);
        auto generic = msg.Marshal();
        ASSERT_TRUE(generic);
        EXPECT_EQ(masked(*direct), masked(*generic)) << line;
        // Shows that the mask did find something to replace; otherwise the comparison above would
        // say nothing about a sealed blob.
        EXPECT_NE(*direct, masked(*direct));
        // The client did its handshakes for "abc" only and has no key for the empty session.
        if (sid.empty()) continue;
        auto payload = nlohmann::json::parse(*direct)["payload"].dump();
        EXPECT_EQ(f.client.OpenPayload(payload, sid, "text"), protocol::TextPayload(text).ToJSON()) << line;
      }
    }
  }

  std::vector<protocol::SessionHistoryMessage> batch(4);
  // The values follow the member order of the record, from session id to timestamp. Quotes and
  // angle brackets here are escaped twice: once in the envelope and again where sealed text is
  // quoted.
  batch[0] = {"", "", " m1 ", "", "user", "first <secret> \"q\"", "", "", "", "", "", false, 11};
  batch[1].SourceID = " ";
  batch[2] = {"", "", "m3", "claude", "assistant", "third", "tool_call", "Bash", "c1", R"({"command":"ls"})",
              "out\n", true, 33};
  batch[3].SourceID = "m4";  // every envelope field empty
  // The second batch holds just the blank id, so both writers must also agree on what they append
  // when no message is left.
  for (const auto& messages : {batch, std::vector<protocol::SessionHistoryMessage>{batch[1]}}) {
    // Both calls append, so text that is already in the buffer has to stay in front.
    std::string direct = "prefix:";
    std::string generic = "prefix:";
    auto a = f.protector->AppendProtectedHistory(direct, "abc", messages);
    // The qualified name skips virtual dispatch and runs the base class's writer on the same
    // object, hence with the same keys.
    auto b = f.protector->historyBatchProtector::AppendProtectedHistory(generic, "abc", messages);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(masked(direct), masked(generic));
    // The returned summary has to agree as well as the text.
    EXPECT_EQ(a->count, b->count);
    EXPECT_EQ(a->roles, b->roles);
    EXPECT_EQ(a->kinds, b->kinds);
    EXPECT_EQ(a->first, b->first);
    EXPECT_EQ(a->last, b->last);
  }
  std::string direct;
  ASSERT_TRUE(f.protector->AppendProtectedHistory(direct, "abc", batch));
  auto sent = nlohmann::json::parse(direct);
  // The blank id is dropped, which shifts the later ones: index 1 is m3 and index 2 is m4.
  ASSERT_EQ(sent.size(), 3u);
  // Nothing is set in m4 apart from its source id, which is outside the envelope, so the sealed
  // text is an empty object.
  EXPECT_EQ(f.client.OpenHistory(sent[2]["content"].get<std::string>(), "abc", "m4"), "{}");
  EXPECT_EQ(f.client.OpenHistory(sent[1]["content"].get<std::string>(), "abc", "m3"),
            R"({"source_kind":"claude","role":"assistant","content":"third","message_type":"tool_call",)"
            R"("tool_name":"Bash","tool_call_id":"c1","tool_input":"{\"command\":\"ls\"}","tool_result":"out\n",)"
            R"("is_tool_complete":true})");
}

// A thread remembers the key it sealed with last: two protectors over
// different master keys, used in turn on one thread, each seal under their
// own key.
TEST(ContentProtector, ProtectorsUsedInTurnSealUnderTheirOwnKeys) {
  protectorFixture f;
  protectorFixture g;
  // Replaced before the handshake, so the client receives the key derived from this master key.
  // Session and scope are the same on both sides, which leaves the master key as the only
  // difference.
  g.protector = newContentProtectorWithKey(std::string(32, 'n'), {g.client.PublicKeyBase64()});
  f.Handshake("abc", "session-content");
  g.Handshake("abc", "session-content");
  // In the second round each protector seals right after the other one. A remembered key looked up
  // by session and scope alone would be the other's.
  for (int round = 0; round < 2; ++round) {
    for (protectorFixture* p : {&f, &g}) {
      protectorFixture* other = p == &f ? &g : &f;
      auto frame = protectedTextFrame(*p->protector, "text", "abc", protocol::TextPayload{"line", false}, false);
      ASSERT_TRUE(frame) << frame.error().message();
      auto payload = nlohmann::json::parse(*frame)["payload"].dump();
      EXPECT_TRUE(p->client.OpenPayload(payload, "abc", "text")) << "round " << round;
      // Opening under the own key is not enough: the frame must also fail to open with the other
      // client's key.
      EXPECT_FALSE(other->client.OpenPayload(payload, "abc", "text")) << "round " << round;
    }
  }
}

// Content keys are kept, a bounded number of them, and dropped on request
// (the session drops them when its connection ends); a key derived again
// after that is the same key.
TEST(ContentKeys, KeptBoundedAndForgotten) {
  const std::string master(32, 'm');
  sessionContentKeyProvider keys(master);
  // Many sessions: every key stays right while at most kMaxKept are kept.
  for (size_t i = 0; i < 3 * sessionContentKeyProvider::kMaxKept; ++i) {
    const std::string sid = "s" + std::to_string(i);
    EXPECT_EQ(*keys.ResolveKey(sid, "session-content"), *deriveScopedKey(master, sid, "session-content")) << sid;
  }
  auto first = keys.RememberedKey("abc", "session-content");
  // The result wraps a shared pointer, so `**first` goes through both to the key bytes.
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(**first, *deriveScopedKey(master, "abc", "session-content"));
  // The calling thread finds the same kept key again.
  auto again = keys.RememberedKey("abc", "session-content");
  ASSERT_TRUE(again);
  // Compares pointers and not text: an equal key derived a second time would not pass.
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ(**keys.RememberedKey("abc", "manager-content"), *deriveScopedKey(master, "abc", "manager-content"));
  EXPECT_EQ(*keys.ResolveKey("abc", "session-content"), **first);

  // A weak pointer watches the key without keeping it alive.
  std::weak_ptr<const std::string> kept = *first;
  // Drops the shared pointers inside the two results. With the test's own references gone, the key
  // must die as soon as ForgetKeys lets go of the kept one.
  first->reset();
  again->reset();
  keys.ForgetKeys();
  EXPECT_TRUE(kept.expired()) << "a forgotten key is still held";
  auto derived = keys.RememberedKey("abc", "session-content");
  ASSERT_TRUE(derived);
  EXPECT_EQ(**derived, *deriveScopedKey(master, "abc", "session-content"));

  // A master key of the wrong length is treated like a missing one, and this is reported when a
  // key is asked for, not at construction.
  sessionContentKeyProvider none("short");
  auto missing = none.RememberedKey("abc", "session-content");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "master key is unavailable");
}

TEST(HistoryPush, PlainHTTPOnlyToLoopback) {
  // The whole host decides, not its beginning: 127.0.0.1.example.com is an ordinary name and is
  // refused although it starts like a loopback address.
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:1", true},
      {"http://localhost:1", true},
      {"http://[::1]:1", true},
      {"http://relay.example.com", false},
      {"http://127.0.0.1.example.com", false},
  };
  std::vector<protocol::SessionHistoryMessage> batch(1);
  batch[0].SourceID = "m";
  for (const auto& c : cases) {
    sessionHistoryPusher pusher(c.url, "tok-secret", nullptr, std::chrono::milliseconds(500));
    auto r = pusher.pushBatchWithRuntime("s", "", batch);
    ASSERT_FALSE(r) << c.url;  // nothing listens on the loopback ones either
    // Every push here fails, so the kind of error tells the cases apart: a refused URL is named as
    // such, while an allowed one gets as far as a failed connection.
    EXPECT_EQ(r.error().message().starts_with("invalid server URL"), !c.allowed) << r.error().message();
    // Error texts may end up in logs, so the token must not be part of them.
    EXPECT_THAT(r.error().message(), Not(HasSubstr("tok-secret")));
  }
}

// ---------------------------------------------------------------------------
// Master key

class MasterKeyTest : public ::testing::Test {
 protected:
  // The key's path is built from HOME, so each test points HOME at a new folder and leaves the
  // user's own key alone.
  void SetUp() override {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char tmpl[] = "/tmp/veltrix-masterkey-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    savedHome_ = env::Get("HOME");
    env::Set("HOME", home_);
    dir_ = home_ + "/.tovik/e2ee";
    path_ = dir_ + "/master.key";
  }
  void TearDown() override {
    env::Set("HOME", savedHome_);
    // With an error code these calls do not throw when a test left no key file behind.
    std::error_code ec;
    // The unreadable-file test ends with the file at mode 0.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(home_, ec);
  }
  // A file that cannot be opened reads as an empty text.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream is closed at the end of the statement, so the text is in the file when
    // the next line runs.
    std::ofstream(path) << text;
  }
  static mode_t mode(const std::string& path) {
    // Starts zeroed, so a path that cannot be examined gives mode 0 and fails the comparisons. The
    // mask drops the file type bits.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }
  // Lists the key files that were set aside, found by the start of their names. The folder has to
  // exist, or the iterator throws.
  std::vector<std::string> asideFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with("master.key.invalid-")) out.push_back(e.path().string());
    }
    return out;
  }

  std::string home_, savedHome_, dir_, path_;
};

TEST_F(MasterKeyTest, CreatedOnceWithPrivateModes) {
  auto key = loadOrCreateE2EEMasterKey();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(mode(dir_), 0700u);
  EXPECT_EQ(mode(path_), 0600u);
  EXPECT_EQ(read(path_), crypto::Base64Encode(*key));  // no line end
  // The second call has to read the stored key; making another would break everything sealed under
  // the first.
  EXPECT_EQ(*loadOrCreateE2EEMasterKey(), *key);
  // Only the key file is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

TEST_F(MasterKeyTest, FileContents) {
  const std::string known(32, 'K');
  write(path_, crypto::Base64Encode(known) + "\n");
  EXPECT_EQ(*loadOrCreateE2EEMasterKey(), known);  // white space around the text is ignored
  EXPECT_TRUE(asideFiles().empty());

  // Valid Base64, but 31 bytes long, so it is the length that makes the file unusable.
  const std::string shortText = crypto::Base64Encode(std::string(31, 'S'));
  write(path_, shortText);
  auto fresh = loadOrCreateE2EEMasterKey();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, std::string(31, 'S'));
  EXPECT_EQ(fresh->size(), 32u);
  auto aside = asideFiles();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read(aside[0]), shortText);  // moved aside, not lost
  EXPECT_EQ(read(path_), crypto::Base64Encode(*fresh));
}

TEST_F(MasterKeyTest, UnreadableFileFailsUntouched) {
  VELTRIX_RUN_UNPRIVILEGED_WHEN_ROOT("root reads any file");
  write(path_, "not a key");
  ::chmod(path_.c_str(), 0);
  // The contents are no valid key, but a file that cannot be read must not be judged by them: the
  // call reports the read error and neither replaces the file nor moves it aside.
  auto key = loadOrCreateE2EEMasterKey();
  ASSERT_FALSE(key);
  EXPECT_THAT(key.error().message(), HasSubstr("read master key"));
  ::chmod(path_.c_str(), 0600);
  EXPECT_EQ(read(path_), "not a key");
  EXPECT_TRUE(asideFiles().empty());
  // And the start that needs it fails the same way.
  ::chmod(path_.c_str(), 0);
  EXPECT_FALSE(newContentProtector({}));
}

TEST_F(MasterKeyTest, ConcurrentCreatorsEndOnOneKey) {
  // Sized before the threads start, so each one writes its own element without a lock and the
  // references stay valid.
  std::vector<std::string> keys(6);
  std::vector<std::thread> threads;
  // A failure is stored as an empty text. If only some threads fail, the set below holds more than
  // one value; if all fail, the length check catches it.
  for (auto& k : keys) threads.emplace_back([&k] { k = loadOrCreateE2EEMasterKey().value_or(""); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u);
  EXPECT_EQ(keys[0].size(), 32u);

  // Two processes racing on a missing file.
  std::filesystem::remove(path_);
  int pipes[2][2];
  pid_t pids[2];
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(::pipe(pipes[i]), 0);
    // The threads are joined by now. A fork carries over only the calling thread, so a lock held
    // by another one would stay locked in the child.
    pids[i] = ::fork();
    ASSERT_GE(pids[i], 0);
    // The child shares no memory with the test, so it sends its key, or the word error, through
    // the pipe. It leaves with _exit so that it does not run the test program's own shutdown.
    if (pids[i] == 0) {
      auto k = loadOrCreateE2EEMasterKey();
      std::string out = k ? crypto::Base64Encode(*k) : "error";
      (void)!::write(pipes[i][1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(pipes[i][1]);
  }
  // The parent has closed its copies of the write ends; without that the reads below would not see
  // the end of the data.
  std::string got[2];
  for (int i = 0; i < 2; i++) {
    char buf[128];
    ssize_t n;
    while ((n = ::read(pipes[i][0], buf, sizeof buf)) > 0) got[i].append(buf, static_cast<size_t>(n));
    ::close(pipes[i][0]);
    // Collects the child so that no zombie stays behind. Its status is not looked at, because a
    // failure shows in the text it sent.
    int status = 0;
    ::waitpid(pids[i], &status, 0);
  }
  EXPECT_EQ(got[0], got[1]);
  // Two children that both failed would also agree with each other, so the text must be the one in
  // the file and decode to 32 bytes.
  EXPECT_EQ(got[0], read(path_));
  EXPECT_EQ(crypto::Base64Decode(got[0])->size(), 32u);
}

}  // namespace
}  // namespace veltrix::remote
