// Every way a relay session's history reaches the history service seals it:
// the Claude Code stream, the Codex live batches, the history after a Codex
// restart, the thread snapshot of a silent Codex turn and the transcript
// import. Each path runs against the fake relay, whose front also takes the
// history pushes; no pushed body may hold the words of the conversation, and
// the client that holds the content key opens every message.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "fakes/fake_relay/fake_relay.h"
#include "fakes/relay_client/relay_client.h"
#include "remote/runtime/claude_sessions.h"
#include "remote/session/session_fixture.h"
#include "support/canary.h"

namespace veltrix::remote {
namespace {

using fakes::FakeConnectProxy;
using fakes::FakeRelay;
using fakes::FakeRelayConnection;
using fakes::RelayClient;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Without an id, JSON-RPC takes the message as a notification that expects no answer. dump()
// without indentation keeps it on one line, as the line-based scenario files need.
std::string note(const std::string& method, const json& params) {
  return json{{"method", method}, {"params", params}}.dump();
}
// A thread/read answer with one turn: the user's words and the answer.
std::string threadWith(const std::string& ask, const std::string& answer) {
  // Item ids are made from the question, so "ask" gives u-ask and m-ask. The arrays are spelled
  // out because nlohmann reads a braced list of pairs that start with strings as an object.
  json turn = {{"items",
                json::array({{{"type", "userMessage"},
                              {"id", "u-" + ask},
                              {"content", json::array({{{"type", "text"}, {"text", ask}}})}},
                             {{"type", "agentMessage"}, {"id", "m-" + ask}, {"text", answer}}})}};
  return json{{"thread", {{"id", "thr-1"}, {"createdAt", 1797314400}, {"turns", json::array({turn})}}}}.dump();
}
// The answers each Codex scenario begins with. The ids thr-1 and turn-1 have to match those in
// turnStarted, turnCompleted and threadWith.
const std::string kCodexBase =
    "reply thread/start {\"thread\":{\"id\":\"thr-1\"}}\n"
    "reply turn/start {\"turn\":{\"id\":\"turn-1\"}}\n";
std::string turnStarted() { return note("turn/started", {{"threadId", "thr-1"}, {"turn", {{"id", "turn-1"}}}}); }
std::string turnCompleted() {
  return note("turn/completed", {{"threadId", "thr-1"}, {"turn", {{"id", "turn-1"}, {"status", "completed"}}}});
}

// Drives one session from both ends: StartRelay starts it through front_ and gets the content key
// for client_, SendSealed feeds it input, and OpenedHistory opens what front_ received. The using
// lines make inherited members public, because the push paths are lambdas outside the class.
class HistorySealingTest : public SessionTest {
 public:
  using SessionTest::home_;
  using SessionTest::kSessionID;
  using SessionTest::Scenario;
  using SessionTest::work_;

  void SetUp() override {
    SessionTest::SetUp();
    // The relay has to be started before the front is built on its port, and the front before
    // StartRelay puts the front's port into the server URL.
    ASSERT_TRUE(relay_.Start());
    relay_.SetRegisterScript(FakeRelay::EchoSessionID("relay-"));
    front_ = std::make_unique<FakeConnectProxy>(relay_.Port());
    ASSERT_TRUE(front_->Start());
    auto& t = ServiceTestPeer(*svc_).timing();
    t.relayKeepalive = 400ms;
    t.relayCloseAnswer = 800ms;
    t.relayDial = 5s;
    t.codexCall = 5000ms;
    env::Set("FAKE_CODEX_RECORD_DIR", rec_);
    // The variable belongs to the whole process. It is cleared here and again in TearDown so that
    // a scenario from one test does not reach the next.
    env::Unset("FAKE_CODEX_SCENARIO");
  }
  void TearDown() override {
    SessionTest::TearDown();
    env::Unset("FAKE_CODEX_SCENARIO");
    env::Unset("FAKE_CODEX_RECORD_DIR");
  }

  // Run 0 writes codex-scenario.txt itself, while run 2 writes codex-scenario.txt.2 beside it. The
  // environment names the base path in both cases, so the numbered file applies to that run of the
  // program only.
  void CodexScenario(const std::string& text, int run = 0) {
    const std::string path = rec_ + "/codex-scenario.txt";
    WriteFileText(run == 0 ? path : path + "." + std::to_string(run), text);
    env::Set("FAKE_CODEX_SCENARIO", path);
  }

  // Starts a relay session of `command` and obtains its content key.
  void StartRelay(const std::string& command) {
    Config c = BaseConfig();
    c.Command = command;
    c.ServerURL = "http://127.0.0.1:" + std::to_string(front_->Port());
    c.Token = std::string(testsupport::canary::kRelayToken);
    // The host answers key requests only from clients listed here; without this entry the exchange
    // below would be refused.
    c.TrustedClientKeys = {client_.PublicKeyBase64()};
    auto r = svc_->Start(&c);
    ASSERT_TRUE(r) << r.error().message();
    sid_ = *r;
    ASSERT_TRUE(WaitRun(1));
    conn_ = relay_.WaitConnection(5s);
    ASSERT_TRUE(conn_);
    // The key exchange comes before any sealed traffic, since client_ can neither seal input nor
    // open history without the key. The id k1 must be the same in the request and in
    // AcceptKeyResponse, because the wrapped key is bound to it; an empty return means it was
    // accepted.
    ASSERT_TRUE(conn_->Send(R"({"type":"session-key-request","payload":)" + client_.KeyRequestPayload("k1", "") +
                            "}"));
    auto reply = conn_->WaitType("session-key-response", 5s);
    ASSERT_TRUE(reply);
    ASSERT_EQ(client_.AcceptKeyResponse(json::parse(*reply)["payload"].dump(), sid_, "k1"), "");
  }
  // The type is used twice, in the clear envelope and in the additional data of the seal. The two
  // have to agree, or the host cannot open the payload.
  void SendSealed(const std::string& type, const std::string& payload) {
    ASSERT_TRUE(conn_->Send(R"({"type":")" + type + R"(","payload":)" + client_.SealPayload(payload, sid_, type) +
                            "}"));
  }

  // The opened plaintexts of every pushed message; a body that is not all
  // sealed fails the test.
  std::vector<std::string> OpenedHistory(const std::vector<std::string>& secrets) {
    // An empty `secrets` list skips the search for plain words but keeps the checks on form and
    // sealing. Failures are recorded with EXPECT and ADD_FAILURE because ASSERT cannot be used in
    // a function that returns a value.
    std::vector<std::string> out;
    for (const std::string& body : front_->Posts()) {
      for (const std::string& secret : secrets) {
        EXPECT_THAT(body, ::testing::Not(::testing::HasSubstr(secret))) << "plain content in a push";
      }
      // With exceptions switched off, bad JSON gives a discarded value and not a throw.
      auto j = json::parse(body, nullptr, false);
      if (j.is_discarded()) {
        ADD_FAILURE() << "a push is not JSON: " << body;
        continue;
      }
      for (const auto& m : j["messages"]) {
        // These three fields carry a fixed word on the wire; the real ones are inside the sealed
        // content.
        EXPECT_EQ(m["role"], "protected");
        EXPECT_EQ(m["source_kind"], "protected");
        EXPECT_EQ(m["message_type"], "protected");
        // The seal is bound to the session and source ids, so they are taken from the push itself:
        // a message sent under other ids would not open.
        auto plain = client_.OpenHistory(m["content"].get<std::string>(), j["session_id"].get<std::string>(),
                                         m["source_id"].get<std::string>());
        if (!plain) {
          ADD_FAILURE() << "a pushed message does not open: " << m.dump();
          continue;
        }
        out.push_back(*plain);
      }
    }
    return out;
  }
  // Waits until an opened message holds `words`.
  bool WaitPushed(const std::string& words) {
    // Pushes arrive in the background, so the received bodies are opened again every 20 ms for up
    // to 15 seconds. No secrets are passed, which leaves the search for plain words to the caller.
    auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& plain : OpenedHistory({})) {
        if (plain.find(words) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  FakeRelay relay_;
  std::unique_ptr<FakeConnectProxy> front_;
  RelayClient client_;
  std::shared_ptr<FakeRelayConnection> conn_;
  std::string sid_;
};

// One push path: words only its conversation holds, and how the session
// is made to push them.
struct PushPath {
  // Becomes part of the test name, so it may hold only letters, digits and underscores.
  std::string name;
  std::string secret;
  // Gets the secret as an argument, so the words played into the session and the words searched
  // for are the same.
  std::function<void(HistorySealingTest&, const std::string& secret)> run;
};

const std::vector<PushPath>& pushPaths() {
  // Built on first use, so the table is ready both for the test body and for the name generator,
  // which gtest calls before the tests run.
  static const std::vector<PushPath> paths = {
      {"ClaudeStream", "SECRET-STREAM-41",
       [](HistorySealingTest& t, const std::string& secret) {
         // wait_user holds the answer back until the sealed input has arrived.
         t.Scenario("wait_user\n"
                    "emit {\"type\":\"assistant\",\"message\":{\"id\":\"a1\",\"role\":\"assistant\",\"content\":[{"
                    "\"type\":\"text\",\"text\":\"" +
                    secret +
                    "\"}]}}\n"
                    "emit {\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false}\n"
                    "wait_eof\n");
         t.StartRelay(FakeClaudePath());
         t.SendSealed("input", R"({"data":"go"})");
       }},
      {"ClaudeTranscriptImport", "SECRET-TRANSCRIPT-42",
       [](HistorySealingTest& t, const std::string& secret) {
         // The session's transcript exists before the start.
         const std::string transcript = t.home_ + "/.claude/projects/" + encodeClaudeProjectPath(t.work_) + "/" +
                                        t.kSessionID + ".jsonl";
         WriteFileText(transcript,
                       json{{"type", "user"}, {"uuid", "u1"}, {"message", {{"role", "user"}, {"content", secret}}}}
                               .dump() +
                           "\n");
         // The fake prints nothing and no input is sent, so the words can only come from the
         // transcript file.
         t.Scenario("wait_eof\n");
         t.StartRelay(FakeClaudePath());
       }},
      {"CodexLiveBatches", "SECRET-LIVE-43",
       [](HistorySealingTest& t, const std::string& secret) {
         // Lines with this prefix wait for the turn/start call, which the sealed input sets off,
         // and are then sent in order: turn started, item, turn completed.
         const std::string on = "after turn/start ";
         t.CodexScenario(kCodexBase + on + turnStarted() + "\n" + on +
                         note("item/completed", {{"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", secret}}}}) +
                         "\n" + on + turnCompleted() + "\n");
         t.StartRelay(FAKE_CODEX_PATH);
         t.SendSealed("input", R"({"data":"go"})");
       }},
      {"CodexRestart", "SECRET-RESTART-44",
       [](HistorySealingTest& t, const std::string& secret) {
         // The first run does not know the secret. Only the second run, brought about by the
         // restart below, has it in its thread/read answer.
         t.CodexScenario(kCodexBase);
         // The restarted app-server resumes the thread, which holds the
         // earlier turn.
         t.CodexScenario(kCodexBase + "reply thread/resume {\"thread\":{\"id\":\"thr-1\"}}\nreply thread/read " +
                             threadWith("ask", secret) + "\n",
                         2);
         t.StartRelay(FAKE_CODEX_PATH);
         t.SendSealed("session-config", R"({"restart":true})");
       }},
      {"CodexThreadSnapshot", "SECRET-SNAPSHOT-45",
       [](HistorySealingTest& t, const std::string& secret) {
         // A turn without a translated line is read back from the thread.
         const std::string on = "after turn/start ";
         // The turn starts and completes with no item in between, so no live line can carry the
         // words and they must come from thread/read.
         t.CodexScenario(kCodexBase + "reply thread/read#2 " + threadWith("ask", secret) + "\n" + on +
                         turnStarted() + "\n" + on + turnCompleted() + "\n");
         t.StartRelay(FAKE_CODEX_PATH);
         t.SendSealed("input", R"({"data":"go"})");
       }},
  };
  return paths;
}

// The parameter is an index into pushPaths(), not the path itself.
class HistoryPushPath : public HistorySealingTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(HistoryPushPath, SealsEveryMessage) {
  const PushPath& path = pushPaths()[GetParam()];
  path.run(*this, path.secret);
  // A failed ASSERT in a helper only leaves that helper, so it is checked for here and does not
  // lead into a 15 second wait.
  if (HasFatalFailure()) return;
  EXPECT_TRUE(WaitPushed(path.secret)) << "the path pushed nothing that opens to its words";
  // The wait showed that the words arrive once opened; this pass goes over the same bodies and
  // fails if one holds them unsealed.
  OpenedHistory({path.secret});
}

// The end of the range is exclusive: 0 to 4 cover the five paths. A path added to pushPaths() runs
// only once this bound is raised as well.
INSTANTIATE_TEST_SUITE_P(Paths, HistoryPushPath, ::testing::Range<size_t>(0, 5),
                         [](const ::testing::TestParamInfo<size_t>& info) { return pushPaths()[info.param].name; });

}  // namespace
}  // namespace veltrix::remote
