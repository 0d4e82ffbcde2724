// The Claude Code transcript import: lines to messages, one pass over the
// file in batches, and the import task's retries.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "fakes/http_server/http_server.h"
#include "remote/protocol/protocol.h"
#include "remote/runtime/claude_sessions.h"
#include "remote/relay/claude_transcript.h"
#include "remote/relay/history_push.h"
#include "remote/runtime/service.h"
#include "remote/support/service_test_peer.h"
#include "remote/support/session_harness.h"

namespace veltrix::remote {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using protocol::SessionHistoryMessage;

// The transcript parser is driven alone with literal lines, and the syncer and the service's
// import task then run against a fake HTTP server with HOME pointing at a temporary folder. User
// lines are appended to a session file under that HOME, Sync reads on from its offset, and the
// tests judge the result by the request bodies the server recorded. The offset lives in the syncer
// object, so a test about a second pass must keep the same one. The file path is built from HOME,
// the work folder and this session id, so the three must agree with what the code under test looks
// up.
constexpr const char* kSession = "5f0c3c9e-2d7e-4b8a-9a51-0c1d2e3f4a5b";

TEST(ClaudeTranscriptParser, LinesToMessages) {
  // The rewrite changes Bash input only and hands other input back as it came. A Bash message
  // showing "ls -l" where the line says "ls" therefore proves that the rewrite was applied.
  claudeTranscriptParser p([](std::string_view tool, std::string_view input) {
    return tool == "Bash" ? std::string(R"({"command":"ls -l"})") : std::string(input);
  });
  auto call = p.ParseLine(
      R"({"type":"assistant","uuid":"a1","timestamp":"2026-12-15T06:00:00Z","message":{"role":"assistant","content":[{"type":"text","text":" hi "},{"type":"tool_use","id":"tu1","name":"Bash","input":{"command":"ls"}},{"type":"tool_use","name":"NoID"}]}})");
  // Three content blocks give two messages, because a tool_use without an id is dropped. A text id
  // is the line's uuid plus the block's index.
  ASSERT_EQ(call.size(), 2u);
  EXPECT_EQ(call[0].SourceID, "a1:text:0");
  EXPECT_EQ(call[0].Content, "hi");
  EXPECT_EQ(call[0].SourceKind, "claude-transcript");
  EXPECT_EQ(call[1].SourceID, "tool:tu1");
  EXPECT_EQ(call[1].ToolInput, R"({"command":"ls -l"})");
  // The summary is taken from the rewritten input, not from the "ls" in the line.
  EXPECT_EQ(call[1].Content, "ls -l");
  EXPECT_FALSE(call[1].IsToolComplete);
  const int64_t callTime = call[1].Timestamp;
  EXPECT_EQ(callTime, 1797314400000);

  // The result of a call earlier in the file is the whole call completed.
  auto result = p.ParseLine(
      R"({"type":"user","uuid":"u2","timestamp":"2026-12-15T06:00:05Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tu1","content":[{"type":"text","text":"file"}]},{"type":"tool_result","tool_use_id":"gone","content":"x"}]}})");
  // The parser remembers calls by id across lines, which is why one parser serves the whole test.
  // The result for tu1 takes over the name, summary and time of its call, although its own line is
  // five seconds later. No call is known for "gone", so the id stands in for the summary and the
  // line's own time is used.
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0].SourceID, "tool:tu1");
  EXPECT_EQ(result[0].ToolName, "Bash");
  EXPECT_EQ(result[0].Content, "ls -l");
  EXPECT_EQ(result[0].ToolResult, "file");
  EXPECT_TRUE(result[0].IsToolComplete);
  EXPECT_EQ(result[0].Timestamp, callTime);
  EXPECT_EQ(result[1].Content, "gone");
  EXPECT_EQ(result[1].ToolCallID, "gone");
  EXPECT_EQ(result[1].Role, "assistant");
  EXPECT_EQ(result[1].Timestamp, 1797314405000);
  EXPECT_EQ(result[0].ToolOutcome, "");

  // A refused call is read back with its outcome.
  auto refused = p.ParseLine(
      R"({"type":"user","uuid":"u4","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tu1","is_error":true,"content":"The user denied this tool use. Stop and wait for further instructions."}]}})");
  // A second result for tu1 still gives a message, so a completed call is not forgotten.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].ToolOutcome, "declined");

  auto user = p.ParseLine(R"({"type":"user","uuid":"u3","message":{"role":"user","content":"  hello  "}})");
  ASSERT_EQ(user.size(), 1u);
  // Content that is a plain string has no blocks to number, so the id is the bare uuid.
  EXPECT_EQ(user[0].SourceID, "u3");
  EXPECT_EQ(user[0].Content, "hello");
  EXPECT_EQ(user[0].MessageType, "text");

  auto summary = p.ParseLine(R"({"type":"summary","summary":"Earlier work","timestamp":"2026-12-15T06:00:00Z"})");
  ASSERT_EQ(summary.size(), 1u);
  // A summary line carries no uuid; its id is built from its time in milliseconds.
  EXPECT_EQ(summary[0].SourceID, "summary:1797314400000");
  EXPECT_EQ(summary[0].Role, "system");
  auto compact = p.ParseLine(R"({"type":"system","uuid":" s1 ","subtype":"compact_boundary"})");
  ASSERT_EQ(compact.size(), 1u);
  // The uuid is trimmed, and the text is fixed because the line brings none of its own.
  EXPECT_EQ(compact[0].SourceID, "s1");
  EXPECT_EQ(compact[0].Content, "Compact session completed");

  auto noUUID = p.ParseLine(R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"}]}})");
  ASSERT_EQ(noUUID.size(), 1u);
  EXPECT_EQ(noUUID[0].SourceID, ":text:0");

  // Meta lines, unknown or absent types, broken JSON and JSON that is no object must all give an
  // empty list instead of an exception, since one odd line must not end an import.
  for (const char* none : {R"({"type":"user","isMeta":true,"message":{"content":"meta"}})",
                           R"({"type":"file-history-snapshot","snapshot":{}})", R"({"message":{"content":"x"}})",
                           R"({"type":"other","message":{"content":"x"}})", "not json", "[1]"}) {
    EXPECT_TRUE(p.ParseLine(none).empty()) << none;
  }
}

// Each test gets its own HOME, work folder and server. The transcript itself is not created here,
// so a test starts with it missing until it calls Append.
class TranscriptSync : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing_support::MakeTempDir("veltrix-transcript");
    ASSERT_FALSE(root_.empty());
    // HOME belongs to the whole process, so it is saved here and put back in TearDown for the
    // tests that follow.
    savedHome_ = env::Get("HOME");
    env::Set("HOME", root_);
    work_ = root_ + "/work";
    fs::create_directories(work_);
    path_ = root_ + "/.claude/projects/" + encodeClaudeProjectPath(work_) + "/" + kSession + ".jsonl";
    ASSERT_TRUE(server_.Start());
    server_.Handle("POST", std::string(kHistorySyncPath), {200, {}, "{}"});
  }
  void TearDown() override {
    env::Set("HOME", savedHome_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The line break is part of the returned text, so its size is exactly what the line adds to the
  // offset.
  static std::string UserLine(int i) {
    return json{{"type", "user"}, {"uuid", "u" + std::to_string(i)}, {"message", {{"role", "user"}, {"content", "m" + std::to_string(i)}}}}
               .dump() +
           "\n";
  }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next Sync.
  void Append(const std::string& text) {
    fs::create_directories(fs::path(path_).parent_path());
    std::ofstream(path_, std::ios::app) << text;
  }
  transcriptSyncer Syncer() {
    return transcriptSyncer(kSession, newSessionHistoryPusher(server_.BaseURL(), "tok", nullptr), nullptr);
  }
  // There is one entry per recorded request, so an empty result means that no request was made,
  // not even one with an empty batch.
  std::vector<size_t> BatchSizes() {
    std::vector<size_t> out;
    for (const auto& r : server_.Requests()) {
      auto body = protocol::SessionHistorySyncRequest::FromJSON(r.body);
      EXPECT_TRUE(body);
      if (body) out.push_back(body->Messages.size());
    }
    return out;
  }

  std::string root_, work_, path_, savedHome_;
  fakes::FakeHttpServer server_;
};

TEST_F(TranscriptSync, BatchesOfEightyThenTheRestAndTheOffsetIsTheFileSize) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += UserLine(i);
  Append(text);
  Append(R"({"type":"file-history-snapshot"})" "\n" "not json\n");
  auto s = Syncer();
  ASSERT_TRUE(s.Sync(work_));
  // The 202 lines hold 200 messages, split as 80 + 80 + 40. The snapshot and the broken line add
  // nothing to a batch, yet the offset moves past them, or they would be read again on each pass.
  EXPECT_EQ(BatchSizes(), (std::vector<size_t>{80, 80, 40}));
  EXPECT_EQ(s.offset(), static_cast<int64_t>(fs::file_size(path_)));
  // A second pass over an unchanged file pushes nothing new.
  server_.ClearRequests();
  ASSERT_TRUE(s.Sync(work_));
  EXPECT_TRUE(BatchSizes().empty());
}

TEST_F(TranscriptSync, AnUnfinishedLastLineWaitsForTheNextPass) {
  // The third line is cut inside the key "message"; the later Append supplies the rest of it.
  Append(UserLine(1) + UserLine(2) + R"({"type":"user","uuid":"u3","mess)");
  auto s = Syncer();
  ASSERT_TRUE(s.Sync(work_));
  EXPECT_EQ(BatchSizes(), (std::vector<size_t>{2}));
  // The offset stops at the start of the cut line, so the next pass reads that line whole and not
  // just its tail.
  EXPECT_EQ(s.offset(), static_cast<int64_t>(UserLine(1).size() + UserLine(2).size()));
  // Finished later; a complete object without a final line break counts.
  Append(R"(age":{"content":"three"}})" "\n" R"({"type":"user","uuid":"u4","message":{"content":"four"}})");
  server_.ClearRequests();
  ASSERT_TRUE(s.Sync(work_));
  EXPECT_EQ(BatchSizes(), (std::vector<size_t>{2}));
  EXPECT_EQ(s.offset(), static_cast<int64_t>(fs::file_size(path_)));
}

TEST_F(TranscriptSync, NotReadyAndFailedPushes) {
  auto s = Syncer();
  auto missing = s.Sync(work_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isTranscriptNotReady(missing.error()));
  Append(UserLine(1));
  server_.Handle("POST", std::string(kHistorySyncPath), {500, {}, "down"});
  ASSERT_FALSE(s.Sync(work_));
  // The offset moves only after a successful push. Staying at 0 is what lets the next Sync send
  // the same line again.
  EXPECT_EQ(s.offset(), 0);
  server_.Handle("POST", std::string(kHistorySyncPath), {200, {}, "{}"});
  ASSERT_TRUE(s.Sync(work_));
  EXPECT_EQ(s.offset(), static_cast<int64_t>(fs::file_size(path_)));
}

// The import task of a session: it looks again while the transcript is
// missing, imports once it is there, and gives up after the last attempt.
TEST_F(TranscriptSync, TheTaskRetriesUntilTheTranscriptExists) {
  // The rounds share one path, so the first must remove the transcript and its requests must be
  // cleared before the second can show the missing case.
  for (bool appears : {true, false}) {
    SCOPED_TRACE(appears);
    server_.ClearRequests();
    Service svc;
    ServiceTestPeer peer(svc);
    // The timings are set before the task starts. Four attempts 100 ms apart stay far below the
    // ten seconds allowed for the wait.
    peer.timing().transcriptAttempts = 4;
    peer.timing().transcriptRetry = std::chrono::milliseconds(100);
    {
      // The configuration is written under the service's mutex, and the inner scope releases it
      // before the task is started.
      base::MutexLock lock(peer.mu());
      peer.cfg().ServerURL = server_.BaseURL();
      peer.cfg().Token = "tok";
      peer.cfg().WorkingDir = work_;
      peer.currentDir() = work_;
    }
    svc.startTranscriptSync(kSession);
    if (appears) {
      // The transcript appears whole: an empty file seen between its creation
      // and its first write would be an empty transcript, imported as such.
      fs::create_directories(fs::path(path_).parent_path());
      std::ofstream(path_ + ".part") << UserLine(1) + UserLine(2);
      fs::rename(path_ + ".part", path_);
    }
    // The wait must succeed in both rounds: the task ends after an import as well as after its
    // last failed attempt.
    EXPECT_TRUE(peer.wg().Wait(std::chrono::milliseconds(10000)));
    // The fake records a request once it has answered it.
    for (int i = 0; appears && BatchSizes().empty() && i < 500; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(BatchSizes(), appears ? std::vector<size_t>{2} : std::vector<size_t>{});
    // Removing a path that does not exist is no error, so the round without a transcript passes
    // here too.
    fs::remove(path_);
  }
}

}  // namespace
}  // namespace veltrix::remote
