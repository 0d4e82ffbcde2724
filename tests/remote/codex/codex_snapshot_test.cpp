// Observed Codex turns on fake_codex: a turn without live output is read
// back once, and only what was not delivered yet is shown.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "remote/runtime/service.h"
#include "remote/support/service_test_peer.h"
#include "remote/support/session_harness.h"

namespace veltrix::remote {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using std::chrono::milliseconds;
using testing_support::ReadLines;
using testing_support::RecordingSink;
using testing_support::WriteFileText;

// Builds one notification frame as text. dump() without an indent keeps it on one line and escapes
// line feeds inside strings, which matters because each scenario entry ends at a line feed.
std::string note(const std::string& method, const json& params) {
  return json{{"method", method}, {"params", params}}.dump();
}
// The content is an array holding one text object. Its "ask n" text is what userLine(n) later
// expects in the sink.
json userItem(const std::string& id, const std::string& text) {
  return {{"type", "userMessage"}, {"id", id}, {"content", json::array({{{"type", "text"}, {"text", text}}})}};
}
json agentItem(const std::string& id, const std::string& text) {
  return {{"type", "agentMessage"}, {"id", id}, {"text", text}};
}
std::string turnStarted() { return note("turn/started", {{"threadId", "thr-1"}, {"turn", {{"id", "turn-1"}}}}); }
// Every turn carries the id turn-1, so the turns of a test can be told apart only by their item
// ids and texts.
std::string turnCompleted() {
  return note("turn/completed", {{"threadId", "thr-1"}, {"turn", {{"id", "turn-1"}, {"status", "completed"}}}});
}
std::string idle() { return note("thread/status/changed", {{"threadId", "thr-1"}, {"status", {{"type", "idle"}}}}); }

// The "after" lines of a streamed turn n: the user item, one delta and the
// agent item.
std::string streamedTurn(int n) {
  // For n = 2 the prefix is "after turn/start#2 " and the items are u2 and m2. threadRead uses the
  // same ids, so a later read repeats items that were already streamed.
  const std::string k = std::to_string(n);
  const std::string on = "after turn/start#" + k + " ";
  return on + turnStarted() + "\n" + on + note("item/completed", {{"item", userItem("u" + k, "ask " + k)}}) + "\n" +
         on + note("item/agentMessage/delta", {{"itemId", "m" + k}, {"delta", "answer " + k}}) + "\n" + on +
         note("item/completed", {{"item", agentItem("m" + k, "answer " + k)}}) + "\n" + on + turnCompleted() + "\n";
}
// Carries no item and no delta, so the text of such a turn can reach the sink only through a
// thread/read.
std::string silentTurn(int n) {
  const std::string on = "after turn/start#" + std::to_string(n) + " ";
  return on + turnStarted() + "\n" + on + turnCompleted() + "\n" + on + idle() + "\n";
}
// A thread/read result holding turns from..to (each: user and agent item).
std::string threadRead(int from, int to) {
  // Both ends are included: threadRead(0, 3) holds four turns with items u0, m0 up to u3, m3. With
  // from greater than to, the list stays empty.
  json turns = json::array();
  for (int n = from; n <= to; ++n) {
    const std::string k = std::to_string(n);
    turns.push_back({{"items", json::array({userItem("u" + k, "ask " + k), agentItem("m" + k, "answer " + k)})}});
  }
  return json{{"thread", {{"id", "thr-1"}, {"createdAt", 1797314400}, {"turns", turns}}}}.dump();
}

// Count and WaitText compare whole strings, so the key order and the lack of spaces here must
// match the delivered line exactly.
std::string userLine(int n) {
  return R"({"message":{"content":"ask )" + std::to_string(n) + R"(","role":"user"},"type":"user"})";
}
// The same form is expected for a streamed delta and for an answer taken from a snapshot, which
// lets one check count both.
std::string deltaLine(int n) {
  return R"({"delta":{"text":"answer )" + std::to_string(n) + R"(","type":"text_delta"},"type":"content_block_delta"})";
}

// Runs a real Service against the fake program inside a private temporary tree. A test writes its
// scenario through Start, drives turns with Turn, and calls Settled before counting, so that a
// late snapshot cannot change the numbers afterwards.
class CodexSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing_support::MakeTempDir("veltrix-codex-snapshot");
    ASSERT_FALSE(root_.empty());
    fs::create_directories(root_ + "/home");
    fs::create_directories(root_ + "/work");
    ASSERT_EQ(::mkdir((root_ + "/run").c_str(), 0700), 0);
    // Both values must be read before the Set calls below replace them, since TearDown restores
    // from this list.
    saved_ = {{"HOME", env::Get("HOME")}, {"XDG_RUNTIME_DIR", env::Get("XDG_RUNTIME_DIR")}};
    env::Set("HOME", root_ + "/home");
    env::Set("XDG_RUNTIME_DIR", root_ + "/run");
    env::Set("FAKE_CODEX_RECORD_DIR", root_ + "/rec");
    svc_ = std::make_unique<Service>();
    ServiceTestPeer(*svc_).timing().stopGrace = milliseconds(300);
    ServiceTestPeer(*svc_).timing().codexCall = milliseconds(5000);
  }
  void TearDown() override {
    // The service goes first, while its folders and environment still exist. The null check covers
    // a SetUp that stopped at a failed assertion, because TearDown runs then too.
    if (svc_) (void)svc_->Stop();
    svc_.reset();
    for (const auto& [k, v] : saved_) env::Set(k, v);
    env::Unset("FAKE_CODEX_SCENARIO");
    env::Unset("FAKE_CODEX_RECORD_DIR");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void Start(const std::string& scenario) {
    // Every scenario begins with these two replies. The thread id matches the thr-1 used by the
    // notifications and by threadRead.
    WriteFileText(root_ + "/scenario", "reply thread/start {\"thread\":{\"id\":\"thr-1\"}}\n"
                                       "reply turn/start {\"turn\":{\"id\":\"turn-1\"}}\n" +
                                           scenario);
    env::Set("FAKE_CODEX_SCENARIO", root_ + "/scenario");
    Config c;
    c.Command = FAKE_CODEX_PATH;
    c.WorkingDir = root_ + "/work";
    c.SessionID = "sess-1";
    auto r = svc_->StartLocal(&c, sink_.Sink());
    ASSERT_TRUE(r) << r.error().message();
    // Settled measures against this count. Taken while a snapshot task was running, it would be
    // too high and Settled would return too early.
    baseTasks_ = ServiceTestPeer(*svc_).wg().Count();
  }
  // n is both the prompt number and the number of turn ends to wait for over the sink's whole
  // life, so calls must go 1, 2, 3 without gaps. A failed assertion here leaves only this helper,
  // not the test body.
  void Turn(int n) {
    ASSERT_TRUE(svc_->SendInput("prompt " + std::to_string(n)));
    ASSERT_TRUE(sink_.WaitFor(protocol::kTypeTurnEnd, n));
  }
  // Counts requests recorded by the first process only, including the read made during bootstrap.
  int ThreadReads() {
    int n = 0;
    for (const auto& f : ReadLines(root_ + "/rec/run-1/frames.jsonl")) n += f.find("\"thread/read\"") != std::string::npos;
    return n;
  }
  int Count(const std::string& line) {
    int n = 0;
    for (const auto& t : sink_.Texts()) n += t == line;
    return n;
  }
  bool WaitText(const std::string& line) {
    return sink_.WaitUntil([&](const std::vector<protocol::Message>& ms) {
             for (const auto& m : ms) {
               // get_if gives null for messages with another payload, which are passed over.
               auto* p = std::get_if<protocol::TextPayload>(&m.Payload);
               if (p != nullptr && p->Data == line) return true;
             }
             return false;
           });
  }
  // Waits until no snapshot task runs: the session's tasks are back to
  // those of its running process.
  bool Settled() {
    // Polls 500 times with 10 ms between, so it gives up after about five seconds.
    for (int i = 0; i < 500; ++i) {
      if (ServiceTestPeer(*svc_).wg().Count() <= baseTasks_) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

  std::string root_;
  int baseTasks_ = 0;
  std::vector<std::pair<std::string, std::string>> saved_;
  std::unique_ptr<Service> svc_;
  RecordingSink sink_;
};

// The resumed thread's earlier turn (0), two streamed turns and a silent
// one: the snapshot shows turn 3 alone, and everything exactly once.
TEST_F(CodexSnapshot, ASilentTurnShowsOnlyWhatWasNotDelivered) {
  // The reply marked #1 answers the bootstrap read with turn 0 alone. The unnumbered reply serves
  // the later read with turns 0 to 3, of which only turn 3 is new.
  Start("reply thread/read#1 " + threadRead(0, 0) + "\n" + streamedTurn(1) + streamedTurn(2) + silentTurn(3) +
        "reply thread/read " + threadRead(0, 3) + "\n");
  Turn(1);
  Turn(2);
  EXPECT_EQ(ThreadReads(), 1);  // the bootstrap's
  Turn(3);
  // The turn end can arrive before the snapshot's text, so the text is awaited first. Settling
  // then gives an unwanted extra read time to show up in the count.
  ASSERT_TRUE(WaitText(deltaLine(3)));
  ASSERT_TRUE(Settled());
  EXPECT_EQ(ThreadReads(), 2) << "the idle status after turn/completed must ask nothing";
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Count(userLine(n)), 1);
    EXPECT_EQ(Count(deltaLine(n)), 1);
  }
  // Turn 0 is in both read replies but was recorded as delivered at bootstrap, so it must not
  // appear at all.
  EXPECT_EQ(Count(userLine(0)), 0);
  EXPECT_EQ(Count(deltaLine(0)), 0);
}

TEST_F(CodexSnapshot, AFailedLineWriteRecordsNothingAndTheNextSyncWritesAgain) {
  // The bootstrap read fails, so nothing counts as delivered yet. Read 2 returns turn 1, and read
  // 3 returns turns 1 and 2.
  Start("error thread/read#1 thread thr-1 is not materialized yet\n" + silentTurn(1) + silentTurn(2) +
        "reply thread/read#2 " + threadRead(1, 1) + "\nreply thread/read " + threadRead(1, 2) + "\n");
  sink_.FailText(true);
  Turn(1);
  // No text can be awaited while the sink refuses it, so the second recorded read shows that the
  // sync has begun.
  ASSERT_TRUE(sink_.WaitUntil([&](const std::vector<protocol::Message>&) { return ThreadReads() == 2; }));
  // The sync must finish before the sink accepts text again, or its remaining writes could succeed
  // and spoil the case.
  ASSERT_TRUE(Settled());
  sink_.FailText(false);
  Turn(2);
  ASSERT_TRUE(WaitText(deltaLine(2)));
  ASSERT_TRUE(Settled());
  // The refused line was recorded by the sink too; the second sync wrote
  // turn 1 again.
  EXPECT_EQ(Count(userLine(1)), 2);
  // One answer, not two: the first sync stopped at the refused user line and never tried the
  // answer.
  EXPECT_EQ(Count(deltaLine(1)), 1);
  EXPECT_EQ(Count(userLine(2)), 1);
  EXPECT_EQ(ThreadReads(), 3);
}

TEST_F(CodexSnapshot, ARequestDuringARunningSyncIsDropped) {
  // Two silent turns arrive together; the first one's read is slow.
  const std::string on = "after turn/start#1 ";
  // Both turns follow the same turn/start, and the delay on read 2 keeps the first sync running
  // when the second completion arrives.
  Start("error thread/read#1 thread thr-1 is not materialized yet\n" + on + turnStarted() + "\n" + on +
        turnCompleted() + "\n" + on + turnStarted() + "\n" + on + turnCompleted() + "\n" + "delay thread/read#2 800\n" +
        "reply thread/read " + threadRead(1, 1) + "\n");
  Turn(1);
  ASSERT_TRUE(WaitText(deltaLine(1)));
  ASSERT_TRUE(Settled());
  // One bootstrap read plus one sync. A request that was queued instead of dropped would make it
  // three.
  EXPECT_EQ(ThreadReads(), 2);
  EXPECT_EQ(Count(deltaLine(1)), 1);
}


// A restart records the resumed thread's history as delivered: a silent
// turn of the new process shows only its own turn.
TEST_F(CodexSnapshot, ARestartRecordsTheResumedHistory) {
  // The new process counts its calls from one, so the prompt sent by Turn(2) is its turn/start#1
  // and needs silentTurn(1). Its first read returns turn 1 as history, and later reads add turn 2.
  WriteFileText(root_ + "/scenario.2", "reply thread/resume {\"thread\":{\"id\":\"thr-1\"}}\n"
                                       "reply turn/start {\"turn\":{\"id\":\"turn-1\"}}\n"
                                       "reply thread/read#1 " + threadRead(1, 1) + "\n" + silentTurn(1) +
                                       "reply thread/read " + threadRead(1, 2) + "\n");
  Start("error thread/read#1 thread thr-1 is not materialized yet\n" + streamedTurn(1));
  Turn(1);
  auto restarted = svc_->restartCommand("sess-1", "", "", false, true, "", "");
  ASSERT_TRUE(restarted) << restarted.error().message();
  // The baseline is taken again because the tasks now belong to another process.
  baseTasks_ = ServiceTestPeer(*svc_).wg().Count();
  Turn(2);
  ASSERT_TRUE(WaitText(deltaLine(2)));
  ASSERT_TRUE(Settled());
  // The first process streamed turn 1 and both reads of the second one contain it, yet it may
  // appear only once.
  EXPECT_EQ(Count(userLine(1)), 1);
  EXPECT_EQ(Count(deltaLine(1)), 1);
  EXPECT_EQ(Count(userLine(2)), 1);
}

}  // namespace
}  // namespace veltrix::remote
