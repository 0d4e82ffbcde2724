// The history push against a loopback fake of the service, and the history
// batcher of Claude Code output.
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http.h"
#include "base/strings.h"
#include "fakes/http_server/http_server.h"
#include "remote/protocol/protocol.h"
#include "remote/relay/history_push.h"
#include "remote/relay/history_syncer.h"

namespace veltrix::remote {
namespace {

using protocol::SessionHistoryMessage;
using protocol::SessionHistorySyncRequest;

// A token with characters that the query escapes.
const std::string kToken = "tok/s3cr3t+=&x";

// Kind, type and timestamp are fixed, so two calls with the same arguments give equal messages.
// The tests rely on this when they build an expected body from a second batch().
SessionHistoryMessage message(std::string sourceID, std::string role, std::string content) {
  SessionHistoryMessage m;
  m.SourceID = std::move(sourceID);
  m.SourceKind = "claude-stream";
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.MessageType = "text";
  m.Timestamp = 1797314400000;
  return m;
}

// The angle brackets in the first message let a test see how the body escapes them.
std::vector<SessionHistoryMessage> batch() {
  return {message("s:1", "user", "hi <there>"), message("s:2", "assistant", "hello")};
}

// Looks for the token as it is, in its query-escaped form, and for its middle part. The middle is
// plain letters and digits that escaping leaves alone, so it also catches a token that was escaped
// differently or removed in part.
void expectNoToken(const std::string& text) {
  EXPECT_FALSE(strings::Contains(text, kToken)) << text;
  EXPECT_FALSE(strings::Contains(text, http::QueryEscape(kToken))) << text;
  EXPECT_FALSE(strings::Contains(text, "s3cr3t")) << text;
}

// Each test has its own server, so the recorded requests start empty and exact counts can be
// checked.
class HistoryPushTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  fakes::FakeHttpServer server_;
};

TEST_F(HistoryPushTest, PostsTheBatchWithTheTokenInTheQuery) {
  server_.Handle("POST", std::string(kHistorySyncPath), {200, {}, "ignored"});
  // The base address brings a path and a query of its own. The path is replaced by the fixed sync
  // path, while region=eu is kept and the token is added after it. The null protector means the
  // messages travel as they are.
  auto pusher = newSessionHistoryPusher(server_.BaseURL() + "/some/base?region=eu", kToken, nullptr);

  // The runtime session id is trimmed before it is sent: "  thread-9 \n" arrives as "thread-9".
  ASSERT_TRUE(pusher.pushBatchWithRuntime("sess-1", "  thread-9 \n", batch()));

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/ws/terminal/sessions/history/sync");
  EXPECT_EQ(r.query, "region=eu&token=" + http::QueryEscape(kToken));
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_FALSE(r.HasHeader("Authorization"));

  SessionHistorySyncRequest want{"sess-1", "thread-9", batch()};
  // The body must match the request type's own JSON exactly. The check below looks at the raw text
  // as well, so the escaping of the brackets is tested apart from ToJSON.
  EXPECT_EQ(r.body, want.ToJSON());
  EXPECT_TRUE(strings::Contains(r.body, R"("content":"hi \u003cthere\u003e")"));
}

TEST_F(HistoryPushTest, BlankRuntimeSessionIDIsLeftOut) {
  server_.Handle("POST", std::string(kHistorySyncPath), {204, {}, ""});
  // A ws address is posted to over plain http, and a 204 reply counts as success just as 200 does.
  auto pusher = newSessionHistoryPusher("ws://127.0.0.1:" + std::to_string(server_.Port()), kToken, nullptr);

  ASSERT_TRUE(pusher.pushBatchWithRuntime("sess-1", " \t ", batch()));
  // pushBatch takes no runtime session id, so its body has the same shape as that of a push with a
  // blank one.
  ASSERT_TRUE(pusher.pushBatch("sess-2", {message("s:3", "system", "x")}));

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(strings::Contains(reqs[0].body, "runtime_session_id"));
  // The prefix has messages directly after session_id, which shows that the blank id leaves no
  // empty field behind.
  EXPECT_TRUE(strings::HasPrefix(reqs[0].body, R"({"session_id":"sess-1","messages":[)"));
  EXPECT_TRUE(strings::HasPrefix(reqs[1].body, R"({"session_id":"sess-2","messages":[)"));
}

// Having nowhere to push, or nothing to push, is a success and not an error. Blank text counts as
// missing for both address and token.
TEST_F(HistoryPushTest, NothingIsSentWithoutAddressTokenOrMessages) {
  struct Case {
    std::string url;
    std::string token;
    std::vector<SessionHistoryMessage> messages;
  };
  const std::vector<Case> cases = {
      {"", "", batch()},                    // local mode
      {"  ", kToken, batch()},              // blank address
      {server_.BaseURL(), " \n", batch()},  // blank token
      {server_.BaseURL(), kToken, {}},      // empty batch
  };
  for (const auto& c : cases) {
    auto pusher = newSessionHistoryPusher(c.url, c.token, nullptr);
    EXPECT_TRUE(pusher.pushBatchWithRuntime("sess", "", c.messages));
  }
  EXPECT_TRUE(server_.Requests().empty());
}

// The error text is the status, its reason phrase and the trimmed body, cut to 2048 bytes. The cut
// must not split a UTF-8 sequence, since the text has to stay valid.
TEST_F(HistoryPushTest, FailingStatusGivesStatusAndCutBody) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const std::string longBody(3000, 'x');
  // 1 byte then 2-byte sequences: byte 2048 falls inside a sequence.
  std::string utf8Body = "a";
  // This gives 3001 bytes. The leading "a" and 1023 whole pairs take 2047 bytes; byte 2048 would
  // be the first half of the next pair, so it is dropped and 2047 remain.
  for (int i = 0; i < 1500; ++i) utf8Body += "\xC3\xA9";
  const std::vector<Case> cases = {
      {502, "  <html>bad gateway</html>\n", "history sync failed: 502 Bad Gateway <html>bad gateway</html>"},
      {401, "", "history sync failed: 401 Unauthorized "},
      {500, longBody, "history sync failed: 500 Internal Server Error " + std::string(2048, 'x')},
      {503, utf8Body, "history sync failed: 503 Service Unavailable " + utf8Body.substr(0, 2047)},
      {302, "moved", "history sync failed: 302 Found moved"},
  };
  auto pusher = newSessionHistoryPusher(server_.BaseURL(), kToken, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_.Handle("POST", std::string(kHistorySyncPath), {c.status, {}, c.body});
    // The pusher is shared by all cases, while the reply is set anew for each. An empty body
    // leaves the space after the reason phrase, and a 302 is reported as a failure and not
    // followed.
    auto pushed = pusher.pushBatch("sess", batch());
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().message(), c.want);
    EXPECT_TRUE(strings::ValidUTF8(pushed.error().message()));
  }
}

TEST_F(HistoryPushTest, NoTokenInAnyErrorText) {
  // A service that echoes the request (query included) in its error page.
  server_.HandleFunc("POST", std::string(kHistorySyncPath), [](const fakes::RecordedRequest& r) {
    fakes::Reply reply;
    reply.status = 400;
    // r.query carries the token in escaped form and the end of the text carries it raw, so the
    // redaction has to find both.
    reply.body = "bad request to /ws/terminal/sessions/history/sync?" + r.query + " token=" + kToken;
    return reply;
  });
  std::vector<std::string> texts;

  auto echoing = newSessionHistoryPusher(server_.BaseURL(), kToken, nullptr);
  auto echoed = echoing.pushBatch("sess", batch());
  ASSERT_FALSE(echoed);
  texts.push_back(echoed.error().message());

  // Timeout.
  fakes::Reply slow;
  // The reply takes ten times the 200 ms limit given to the pusher below, so the push times out
  // well before it.
  slow.delay = std::chrono::milliseconds(2000);
  server_.Handle("POST", std::string(kHistorySyncPath), slow);
  // Built directly, because the helper function used elsewhere is not given a timeout here.
  sessionHistoryPusher timing(server_.BaseURL(), kToken, nullptr, std::chrono::milliseconds(200));
  auto timedOut = timing.pushBatch("sess", batch());
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().Is(ErrorKind::kTimeout)) << timedOut.error().message();
  texts.push_back(timedOut.error().message());

  // Refused connection.
  const std::string base = server_.BaseURL();
  // The address was read while the server was running. With the server stopped, nothing listens on
  // that port and the connection is refused.
  server_.Stop();
  auto refused = newSessionHistoryPusher(base, kToken, nullptr).pushBatch("sess", batch());
  ASSERT_FALSE(refused);
  EXPECT_EQ(http::ClassifyError(refused.error()), http::FailureKind::kRefused) << refused.error().message();
  texts.push_back(refused.error().message());

  // An address that does not parse.
  auto bad = newSessionHistoryPusher("http://bad host/x", kToken, nullptr).pushBatch("sess", batch());
  // The space in the host makes the address invalid. Its error text is collected too, since the
  // token must not show up even when the address is rejected.
  ASSERT_FALSE(bad);
  texts.push_back(bad.error().message());

  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    // An empty text would pass the token check without proving anything, so each error must say
    // something.
    EXPECT_FALSE(t.empty());
    expectNoToken(t);
  }
}

// Both the raw and the escaped form are replaced: with the token "a/b", "a%2Fb" and "a/b" each
// become REDACTED. The text comes back unchanged when the token is absent from it or blank.
TEST(HistoryTokenRedactionTest, Table) {
  struct Case {
    std::string text;
    std::string token;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"GET ?token=abc: x", "abc", "GET ?token=REDACTED: x"},
      {"q=a%2Fb and a/b", "a/b", "q=REDACTED and REDACTED"},
      {"nothing here", "abc", "nothing here"},
      {"blank token", "  ", "blank token"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactHistoryToken(c.text, c.token), c.want);
}

// Seals every message with a source id, as the relay's protection does.
class fakeProtector : public historyBatchProtector {
 public:
  explicit fakeProtector(bool fail = false) : fail_(fail) {}
  Result<std::vector<SessionHistoryMessage>> ProtectHistoryBatch(
      std::string_view sessionID, const std::vector<SessionHistoryMessage>& messages) override {
    // Counted before the failure check, so a failing call counts as well.
    calls++;
    if (fail_) return Fail("master key is unavailable");
    std::vector<SessionHistoryMessage> out;
    for (const auto& m : messages) {
      // A message without a source id is left out, so the result can be shorter than the input, or
      // empty.
      if (strings::TrimSpace(m.SourceID).empty()) continue;
      SessionHistoryMessage p;
      p.SourceID = m.SourceID;
      p.SourceKind = "protected";
      p.Role = "protected";
      p.MessageType = "protected";
      // The original text is replaced as a whole. The session id in the content shows that the
      // pusher passed on the id it was given.
      p.Content = "sealed:" + std::string(sessionID);
      p.Timestamp = m.Timestamp;
      out.push_back(p);
    }
    return out;
  }
  // Public so that a test can tell whether the protector was called at all.
  int calls = 0;

 private:
  bool fail_;
};

TEST_F(HistoryPushTest, ProtectedBatches) {
  server_.Handle("POST", std::string(kHistorySyncPath), {200, {}, ""});

  auto sealing = std::make_shared<fakeProtector>();
  auto withID = batch();
  // The third message has no source id, so the protector drops it and two of the three arrive.
  withID.push_back(message("", "assistant", "no id"));
  ASSERT_TRUE(newSessionHistoryPusher(server_.BaseURL(), kToken, sealing).pushBatch("sess", withID));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = SessionHistorySyncRequest::FromJSON(reqs[0].body);
  ASSERT_TRUE(body);
  ASSERT_EQ(body->Messages.size(), 2u);
  EXPECT_EQ(body->Messages[0].Content, "sealed:sess");
  // Searches for the first message's text in the escaped form it would have in a JSON body; plain
  // brackets would not be found even if the text had leaked.
  EXPECT_FALSE(strings::Contains(reqs[0].body, "hi \\u003cthere"));

  // Everything dropped by protection: nothing is sent, no failure.
  server_.ClearRequests();
  EXPECT_TRUE(newSessionHistoryPusher(server_.BaseURL(), kToken, sealing)
                  .pushBatch("sess", {message("", "user", "x")}));
  EXPECT_TRUE(server_.Requests().empty());

  // A protection failure fails the push and sends nothing.
  auto failing = std::make_shared<fakeProtector>(true);
  // The protector's error is returned word for word, and the batch is not sent in plain form
  // instead.
  auto pushed = newSessionHistoryPusher(server_.BaseURL(), kToken, failing).pushBatch("sess", batch());
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message(), "master key is unavailable");
  EXPECT_TRUE(server_.Requests().empty());

  // In local mode protection is not even asked.
  auto unused = std::make_shared<fakeProtector>();
  EXPECT_TRUE(newSessionHistoryPusher("", "", unused).pushBatch("sess", batch()));
  EXPECT_EQ(unused->calls, 0);
}

// ---- The batcher ----

std::string assistantLine(int i) {
  return R"({"type":"assistant","uuid":"u)" + std::to_string(i) +
         R"(","message":{"role":"assistant","content":[{"type":"text","text":"m)" + std::to_string(i) + R"("}]}})";
}

// Holds copies, because the push function receives views and a reference that need not stay valid
// after the call.
struct recordedPush {
  std::string sessionID;
  std::string runtimeSessionID;
  std::vector<SessionHistoryMessage> messages;
};

TEST(StreamHistorySyncerTest, PushesWhenEightyMessagesWait) {
  std::vector<recordedPush> pushes;
  streamHistorySyncer syncer(
      "sess",
      [&pushes](std::string_view sid, std::string_view rid, const std::vector<SessionHistoryMessage>& ms) {
        pushes.push_back({std::string(sid), std::string(rid), ms});
        return Result<void>{};
      },
      nullptr);

  // Text that is not JSON is ignored without an error, and a system line yields no message, so
  // neither counts towards the batch.
  syncer.HandleLine("not json");
  syncer.HandleLine(R"({"type":"system","subtype":"init"})");
  EXPECT_EQ(syncer.pending(), 0u);
  for (int i = 1; i < 80; ++i) syncer.HandleLine(assistantLine(i));
  EXPECT_TRUE(pushes.empty());
  EXPECT_EQ(syncer.pending(), 79u);

  syncer.HandleLine(assistantLine(80));
  // The push happens inside HandleLine for the 80th message, so it can be checked here without
  // waiting.
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].sessionID, "sess");
  EXPECT_EQ(pushes[0].runtimeSessionID, "");
  ASSERT_EQ(pushes[0].messages.size(), 80u);
  EXPECT_EQ(pushes[0].messages.front().SourceID, "u1:text:0");
  EXPECT_EQ(pushes[0].messages.back().Content, "m80");
  EXPECT_EQ(syncer.pending(), 0u);

  // Flush pushes what waits, and nothing when nothing waits.
  syncer.HandleLine(assistantLine(81));
  ASSERT_TRUE(syncer.Flush());
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[1].messages.size(), 1u);
  // A flush with nothing waiting succeeds without calling the push function, so the count stays at
  // 2.
  ASSERT_TRUE(syncer.Flush());
  EXPECT_EQ(pushes.size(), 2u);
}

TEST(StreamHistorySyncerTest, OneLineCanPassTheMark) {
  // A line yielding several messages pushes them all in one batch.
  int pushed = 0;
  size_t size = 0;
  streamHistorySyncer syncer(
      "sess",
      [&](std::string_view, std::string_view, const std::vector<SessionHistoryMessage>& ms) {
        pushed++;
        size = ms.size();
        return Result<void>{};
      },
      nullptr);
  for (int i = 1; i <= 79; ++i) syncer.HandleLine(assistantLine(i));
  // With 79 waiting, this line adds two. The mark is checked after the whole line is taken in, so
  // one push carries 79 + 2 = 81 messages.
  syncer.HandleLine(
      R"({"type":"assistant","uuid":"x","message":{"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}})");
  EXPECT_EQ(pushed, 1);
  EXPECT_EQ(size, 81u);
}

// A batch leaves the buffer whether its push succeeds or not, and it is not tried again.
// HandleLine gives the caller no sign of the failure, while Flush returns it.
TEST(StreamHistorySyncerTest, FailedBatchIsDropped) {
  int calls = 0;
  streamHistorySyncer syncer(
      "sess",
      [&calls](std::string_view, std::string_view, const std::vector<SessionHistoryMessage>&) -> Result<void> {
        calls++;
        return Fail("history sync failed: 502 Bad Gateway");
      },
      nullptr);
  for (int i = 1; i <= 80; ++i) syncer.HandleLine(assistantLine(i));
  EXPECT_EQ(calls, 1);
  // The 80 messages are gone although the push failed.
  EXPECT_EQ(syncer.pending(), 0u);

  syncer.HandleLine(assistantLine(81));
  auto flushed = syncer.Flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message(), "history sync failed: 502 Bad Gateway");
  EXPECT_EQ(syncer.pending(), 0u);
  // The failed message was dropped by the flush before, so this one has nothing to send and
  // succeeds, and the call count stays at 2.
  EXPECT_TRUE(syncer.Flush());
  EXPECT_EQ(calls, 2);
}

// The rewrite function replaces a tool call's input before the message is built: the line says
// "ls", but the pushed ToolInput says "pwd".
TEST(StreamHistorySyncerTest, RewriteReachesTheParser) {
  std::vector<SessionHistoryMessage> sent;
  streamHistorySyncer syncer(
      "sess",
      [&](std::string_view, std::string_view, const std::vector<SessionHistoryMessage>& ms) {
        sent = ms;
        return Result<void>{};
      },
      [](std::string_view, std::string_view) { return std::string(R"({"command":"pwd"})"); });
  syncer.HandleLine(
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":"ls"}}]}})");
  ASSERT_TRUE(syncer.Flush());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ToolInput, R"({"command":"pwd"})");
}

// Without an address the batch still fills and empties as usual: the 80th line triggers a push
// that sends nothing and succeeds, and 85 - 80 = 5 messages remain for the flush.
TEST_F(HistoryPushTest, SyncerInLocalModeEmptiesTheBatchWithoutSending) {
  auto syncer = newStreamHistorySyncer("sess", "", "", nullptr, nullptr);
  for (int i = 1; i <= 85; ++i) syncer->HandleLine(assistantLine(i));
  EXPECT_EQ(syncer->pending(), 5u);
  EXPECT_TRUE(syncer->Flush());
  EXPECT_EQ(syncer->pending(), 0u);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HistoryPushTest, SyncerPushesToTheService) {
  server_.Handle("POST", std::string(kHistorySyncPath), {200, {}, ""});
  auto syncer = newStreamHistorySyncer("sess-7", "wss://127.0.0.1:1/base", kToken, nullptr, nullptr);
  // A wss address is pushed over https: a closed port fails the flush with
  // a text that does not hold the token.
  syncer->HandleLine(assistantLine(1));
  auto unreachable = syncer->Flush();
  ASSERT_FALSE(unreachable);
  // The error names the address actually used: wss became https, and /base was replaced by the
  // sync path.
  EXPECT_TRUE(strings::Contains(unreachable.error().message(), "https://127.0.0.1:1/ws/terminal/sessions/history/sync"))
      << unreachable.error().message();
  expectNoToken(unreachable.error().message());

  syncer = newStreamHistorySyncer("sess-7", server_.BaseURL(), kToken, nullptr, nullptr);
  syncer->HandleLine(assistantLine(1));
  // The result line repeats the text of the assistant line before it. Only the assistant's message
  // is in the body below.
  syncer->HandleLine(R"({"type":"result","result":"m1"})");
  ASSERT_TRUE(syncer->Flush());
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = SessionHistorySyncRequest::FromJSON(reqs[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->SessionID, "sess-7");
  ASSERT_EQ(body->Messages.size(), 1u);
  EXPECT_EQ(body->Messages[0].SourceID, "u1:text:0");
}

// The reader hands lines over and goes on while a push is still on its way;
// a flush waits for everything handed over before it, in order.
TEST(AsyncHistorySyncerTest, TheReaderNeverWaitsForAPushAndFlushWaitsForAll) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;  // the gate the first push waits at
  std::vector<std::vector<std::string>> pushes;
  std::promise<void> firstPushStarted;
  auto syncer = std::make_unique<streamHistorySyncer>(
      "sess",
      [&](std::string_view, std::string_view, const std::vector<SessionHistoryMessage>& ms) -> Result<void> {
        std::unique_lock<std::mutex> lock(mu);
        // The list is empty until the first push adds its entry, so only that push waits at the
        // gate. This also keeps set_value to a single call; a second one would throw.
        if (pushes.empty()) {
          firstPushStarted.set_value();
          // Waiting releases mu, which lets the test take the lock and look at pushes while the
          // first push hangs.
          cv.wait(lock, [&] { return open; });
        }
        std::vector<std::string> contents;
        for (const auto& m : ms) contents.push_back(m.Content);
        pushes.push_back(contents);
        // The size is read after the entry was added, so it is the second push that fails.
        if (pushes.size() == 2) return Fail("history sync failed: 502 Bad Gateway");
        return {};
      },
      nullptr);
  // Declared after the gate and the list, so it is destroyed before them; the push function uses
  // both by reference.
  asyncHistorySyncer async(std::move(syncer));

  for (int i = 1; i <= 80; ++i) async.HandleLine(assistantLine(i));
  // Wait until the first batch is really on its way. Otherwise the lines below might be handed
  // over before a push was hanging.
  firstPushStarted.get_future().wait();
  // The first push hangs; the reader still hands over a second batch and
  // a flush of what follows it.
  for (int i = 81; i <= 160; ++i) async.HandleLine(assistantLine(i));
  async.HandleLine(assistantLine(161));
  // Closes the batch at this point without waiting for it: message 161 goes out alone, and 162
  // falls into the next one. The text given here is for logging a failed flush.
  async.FlushLater("[Remote] stream history flush error");
  async.HandleLine(assistantLine(162));
  {
    std::lock_guard<std::mutex> lock(mu);
    // An entry is added after the gate, so an empty list shows that the 82 further lines and the
    // flush were all accepted while the first push still hung.
    EXPECT_TRUE(pushes.empty());
    open = true;
  }
  cv.notify_all();
  // Succeeds although the second push failed, because the result is that of this flush's own
  // batch, the one with message 162.
  ASSERT_TRUE(async.Flush());
  std::lock_guard<std::mutex> lock(mu);
  // The four pushes hold 80, 80, 1 and 1 messages: two full batches, the one closed by FlushLater
  // and the one sent by Flush.
  ASSERT_EQ(pushes.size(), 4u);
  EXPECT_EQ(pushes[0].size(), 80u);
  EXPECT_EQ(pushes[0].front(), "m1");
  EXPECT_EQ(pushes[1].front(), "m81");  // its failure was logged, and the rest went on
  EXPECT_EQ(pushes[2], std::vector<std::string>{"m161"});
  EXPECT_EQ(pushes[3], std::vector<std::string>{"m162"});
}

// Parsing goes on while a batch travels: with the first push held, the
// lines after it are still parsed (the tool line's input rewrite runs),
// and the batches behind it are pushed in order once it returns.
TEST(AsyncHistorySyncerTest, ParsingGoesOnWhileABatchIsPushed) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool rewrote = false;
  std::vector<std::string> firsts;
  auto syncer = std::make_unique<streamHistorySyncer>(
      "sess",
      [&](std::string_view, std::string_view, const std::vector<SessionHistoryMessage>& ms) -> Result<void> {
        std::unique_lock<std::mutex> lock(mu);
        // Once open is set it stays set, so the pushes after the first pass straight through.
        cv.wait(lock, [&] { return open; });
        firsts.push_back(ms.front().SourceID);
        return {};
      },
      [&](std::string_view, std::string_view input) {
        // The rewrite can take mu although a push is held, because the waiting push has released
        // it. The notify wakes the test, which waits on the same condition variable.
        std::lock_guard<std::mutex> lock(mu);
        rewrote = true;
        cv.notify_all();
        return std::string(input);
      });
  asyncHistorySyncer async(std::move(syncer));
  // Held lines, as a burst of output hands them over: parsed once many
  // wait, the rest on Wake.
  for (int i = 1; i <= 160; ++i) async.HandleLine(assistantLine(i), /*hold=*/true);
  async.HandleLine(
      R"({"type":"assistant","uuid":"t1","message":{"role":"assistant","content":[)"
      R"({"type":"tool_use","id":"call-1","name":"Bash","input":{"command":"ls"}}]}})",
      /*hold=*/true);
  async.Wake();
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return rewrote; }));
    // The rewrite has run, yet no push has got past the gate, so the tool line was parsed while
    // the first batch was still held.
    EXPECT_TRUE(firsts.empty());
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(async.Flush());
  std::lock_guard<std::mutex> lock(mu);
  // The first message of each push gives the order: u1 and u81 open the two full batches, and the
  // tool call, named after its own id, comes last.
  EXPECT_EQ(firsts, (std::vector<std::string>{"u1:text:0", "u81:text:0", "tool:call-1"}));
}

// A single line stays far below the mark, so the push is made by Flush itself, and its error goes
// to the caller.
TEST(AsyncHistorySyncerTest, FlushReturnsThePushFailure) {
  asyncHistorySyncer async(std::make_unique<streamHistorySyncer>(
      "sess",
      [](std::string_view, std::string_view, const std::vector<SessionHistoryMessage>&) -> Result<void> {
        return Fail("history sync failed: 502 Bad Gateway");
      },
      nullptr));
  async.HandleLine(assistantLine(1));
  auto flushed = async.Flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message(), "history sync failed: 502 Bad Gateway");
  EXPECT_TRUE(async.Flush());  // nothing waits any more
}

}  // namespace
}  // namespace veltrix::remote
