/*
 * Checks the newline-ended JSON messages exchanged with the Codex app-server, from a single line
 * up to a complete call. The first tests fix how a received line is classified and what a sent
 * line looks like, byte for byte. Then codexPendingCalls is driven: Register hands out an id and a
 * wait handle, Resolve delivers the response, and Wait collects it or gives up. The last tests run
 * codexCallSync over two linked fakes: scriptedReader takes the request id from what
 * recordingInput recorded, so the write must come before the first read, and closing the input
 * releases a blocked reader.
 */
#include "remote/codex/codex_rpc.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote/runtime/agent_process.h"

namespace veltrix::remote {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

// A method that is not blank makes a line a request if it has an id and a notification if it has
// none. An id without such a method makes it a response, and a line with neither is none of the
// three.
TEST(CodexEnvelope, ClassifiesAndNamesIds) {
  struct Case {
    std::string line;
    bool response, request, notification;
    // idString is the plain text used for matching, idValue the JSON form to send back: codex-1
    // against "codex-1" in quotes, while 42 looks the same in both. A missing id gives an empty
    // string and null.
    std::string idString;
    std::string idValue;
  };
  // An explicit null id still counts as an id, so that line is a request. A method of blanks
  // counts as missing, which turns its line into a response.
  const std::vector<Case> cases = {
      {R"({"id":"codex-1","result":{}})", true, false, false, "codex-1", R"("codex-1")"},
      {R"({"id":42,"result":{}})", true, false, false, "42", "42"},
      {R"({"id":1.5,"result":{}})", true, false, false, "1.5", "1.5"},
      {R"({"id":7,"method":"item/commandExecution/requestApproval","params":{}})", false, true, false, "7", "7"},
      {R"({"id":null,"method":"x"})", false, true, false, "null", "null"},
      {R"({"id":"a","method":"   "})", true, false, false, "a", R"("a")"},
      {R"({"method":"turn/started","params":{}})", false, false, true, "", "null"},
      {R"({"jsonrpc":"2.0"})", false, false, false, "", "null"},
      {"  {\"id\":3,\"result\":null}\n", true, false, false, "3", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto e = parseCodexRPCEnvelope(c.line);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->isResponse(), c.response);
    EXPECT_EQ(e->isRequest(), c.request);
    EXPECT_EQ(e->isNotification(), c.notification);
    EXPECT_EQ(e->idString(), c.idString);
    EXPECT_EQ(e->idValue(), c.idValue);
  }
  for (std::string bad : {"", "not json", "[1,2]", "{\"id\":"}) {
    EXPECT_FALSE(parseCodexRPCEnvelope(bad)) << bad;
  }
}

TEST(CodexEnvelope, ReadsErrorAndResult) {
  // Result and Data stay JSON text. A line with both result and error keeps both; which one counts
  // is decided later, when the call is resolved.
  auto e = parseCodexRPCEnvelope(R"({"id":"x","result":{"a":1},"error":{"code":-1,"message":"boom","data":{"k":2}}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Result, R"({"a":1})");
  ASSERT_TRUE(e->Error);
  EXPECT_EQ(e->Error->Code, -1);
  EXPECT_EQ(e->Error->Message, "boom");
  EXPECT_EQ(e->Error->Data, R"({"k":2})");
}

// Params and results are pasted in as given JSON text, and empty params become {}.
TEST(CodexEnvelope, LinesAreExact) {
  EXPECT_EQ(codexRPCCallLine("codex-3", "turn/start", R"({"input":[],"threadId":"t"})"),
            "{\"id\":\"codex-3\",\"method\":\"turn/start\",\"params\":{\"input\":[],\"threadId\":\"t\"}}\n");
  EXPECT_EQ(codexRPCCallLine("bootstrap-1", "initialize", ""),
            "{\"id\":\"bootstrap-1\",\"method\":\"initialize\",\"params\":{}}\n");
  // The id argument is raw JSON as idValue gives it, so a string id must bring its own quotes, as
  // "r-1" does below.
  EXPECT_EQ(codexRPCResultLine("7", R"({"decision":"accept"})"), "{\"id\":7,\"result\":{\"decision\":\"accept\"}}\n");
  EXPECT_EQ(codexRPCResultLine(R"("r-1")", "{}"), "{\"id\":\"r-1\",\"result\":{}}\n");
  EXPECT_EQ(codexRPCErrorLine("9", -32601, "unsupported method"),
            "{\"id\":9,\"error\":{\"code\":-32601,\"message\":\"unsupported method\"}}\n");
}

// Dereferences without a check, so use it just for lines known to parse.
codexRPCEnvelope envelope(const std::string& line) { return *parseCodexRPCEnvelope(line); }

TEST(CodexPendingCalls, RepliesReachTheirCallOnce) {
  codexPendingCalls calls;
  auto [id1, w1] = calls.Register();
  auto [id2, w2] = calls.Register();
  EXPECT_EQ(id1, "codex-1");
  EXPECT_EQ(id2, "codex-2");

  // An integer id never matches a "codex-%d" call.
  EXPECT_FALSE(calls.Resolve(envelope(R"({"id":1,"result":{}})")));
  // Answered in reverse order: replies are matched by id and not by the order of the calls.
  EXPECT_TRUE(calls.Resolve(envelope(R"({"id":"codex-2","result":{"ok":true}})")));
  // A second reply to the same call is refused, and the first result stays, as the Wait below
  // confirms.
  EXPECT_FALSE(calls.Resolve(envelope(R"({"id":"codex-2","result":{"again":true}})")));
  EXPECT_TRUE(calls.Resolve(envelope(R"({"id":"codex-1","result":{"r":1},"error":{"message":"bad thing"}})")));

  // The reply came before Wait was called, so it must be kept until someone collects it.
  auto r2 = calls.Wait(id2, w2, "thread/read", milliseconds(1000));
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, R"({"ok":true})");
  auto r1 = calls.Wait(id1, w1, "turn/start", milliseconds(1000));
  ASSERT_FALSE(r1);
  // The reply held a result as well, but an error wins, and the method name given to Wait is put
  // in front of its message.
  EXPECT_EQ(r1.error().message(), "turn/start: bad thing");
  // Wait removes its entry, whether the call succeeded or failed.
  EXPECT_EQ(calls.size(), 0u);

  auto [id3, w3] = calls.Register();
  EXPECT_EQ(id3, "codex-3");  // numbers never restart
  // A reply with neither result nor error still completes the call, as success with empty text.
  EXPECT_TRUE(calls.Resolve(envelope(R"({"id":"codex-3"})")));
  auto r3 = calls.Wait(id3, w3, "turn/interrupt", milliseconds(1000));
  ASSERT_TRUE(r3);
  EXPECT_EQ(*r3, "");
}

TEST(CodexPendingCalls, TimeLimitAndCancel) {
  codexPendingCalls calls;
  auto [id, w] = calls.Register();
  // Nobody resolves this call, so the 20 ms run out. Wait drops the entry on the way out, which is
  // why the late reply below finds no call.
  auto timedOut = calls.Wait(id, w, "thread/start", milliseconds(20));
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().message(), "thread/start timed out");
  EXPECT_EQ(timedOut.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(calls.size(), 0u);
  EXPECT_FALSE(calls.Resolve(envelope(R"({"id":"codex-1","result":{}})")));  // late

  // Waiting calls end at once on cancel, whatever their limit.
  std::vector<std::future<Result<std::string>>> waits;
  for (int i = 0; i < 3; ++i) {
    auto [cid, cw] = calls.Register();
    waits.push_back(std::async(std::launch::async, [&calls, cid, cw] {
      return calls.Wait(cid, cw, "turn/start", std::chrono::hours(1));
    }));
  }
  while (calls.size() < 3) std::this_thread::yield();
  // The ids are registered on this thread, so some waits may not have begun yet when this runs;
  // they must end as cancelled too. With a limit of one hour, nothing else would end them in time.
  calls.CancelAll();
  for (auto& f : waits) {
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "codex request cancelled");
  }
}

// A line writer that records and a line reader that plays lines.
class recordingInput final : public agentInput {
 public:
  // Each Write becomes one element, so a test can count the writes as well as compare them.
  Result<void> Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu);
    if (isClosed) return Fail("closed");
    lines.emplace_back(data);
    return {};
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mu);
    isClosed = true;
    // Runs with mu held, and the callback then takes the reader's mu_. The lock order is mu before
    // mu_, and a callback that locked mu again would deadlock.
    if (onClose) onClose();
  }
  bool closed() const override {
    std::lock_guard<std::mutex> lock(mu);
    return isClosed;
  }
  mutable std::mutex mu;
  std::vector<std::string> lines;
  bool isClosed = false;
  // Set by scriptedReader and bound to it, so Close must not be called after that reader is gone.
  std::function<void()> onClose;
};

class scriptedReader final : public lineReader {
 public:
  // Lines; "${id}" is the id of the first line written to `in`.
  scriptedReader(recordingInput& in, std::vector<std::string> lines, bool blockAtEnd)
      : in_(in), lines_(std::move(lines)), blockAtEnd_(blockAtEnd) {
    in_.onClose = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      // Set under the lock before notifying, so a reader about to wait cannot miss the close.
      closed_ = true;
      cv_.notify_all();
    };
  }
  Item Next() override {
    Item item;
    if (next_ < lines_.size()) {
      std::string id;
      {
        std::lock_guard<std::mutex> lock(in_.mu);
        // at(0) throws if nothing was written yet: the request has to go out before its reply is
        // read.
        auto e = parseCodexRPCEnvelope(in_.lines.at(0));
        id = e->idString();
      }
      current_ = lines_[next_++];
      // 5 is the length of the placeholder. The search starts again after each replacement, so a
      // line may hold several.
      for (size_t p = current_.find("${id}"); p != std::string::npos; p = current_.find("${id}")) {
        current_.replace(p, 5, id);
      }
      item.status = Status::kLine;
      item.line = current_;
      return item;
    }
    // Plays a server that stays silent but connected: the end is reported just after the input is
    // closed.
    if (blockAtEnd_) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return closed_; });
    }
    item.status = Status::kEnd;
    return item;
  }

 private:
  recordingInput& in_;
  std::vector<std::string> lines_;
  bool blockAtEnd_;
  size_t next_ = 0;
  std::string current_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

TEST(CodexCallSync, ReadsUntilItsOwnResponse) {
  recordingInput in;
  // Before its own response the call meets a line that is not JSON, a notification, a request from
  // the server and a response with another id. It must read past them all and then stop before the
  // last line.
  scriptedReader reader(in,
                        {"not json", R"({"method":"thread/started","params":{}})",
                         R"({"id":5,"method":"item/tool/requestUserInput","params":{}})",
                         R"({"id":"bootstrap-1","result":{"other":true}})", R"({"id":"${id}","result":{"thread":{}}})",
                         R"({"id":"never-read","result":{}})"},
                        false);
  auto r = codexCallSync(in, reader, "thread/start", R"({"cwd":""})", milliseconds(5000));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, R"({"thread":{}})");
  // One write in total: the server's request with id 5 gets no answer from a synchronous call.
  ASSERT_EQ(in.lines.size(), 1u);
  EXPECT_THAT(in.lines[0], ::testing::MatchesRegex(
                               R"(\{"id":"bootstrap-[0-9]+","method":"thread/start","params":\{"cwd":""\}\}
)"));
}

TEST(CodexCallSync, FailuresTable) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    // When set, Next returns just after the input is closed. Nothing in the test closes it, so on
    // a time limit that is left to codexCallSync.
    bool block;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"server error", {R"({"id":"${id}","error":{"code":1,"message":"no rollout found for thread"}})"}, false,
       "thread/resume: no rollout found for thread"},
      {"end of input", {R"({"method":"x"})"}, false, "EOF"},
      {"silent server", {}, true, "thread/resume timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recordingInput in;
    scriptedReader reader(in, c.lines, c.block);
    auto r = codexCallSync(in, reader, "thread/resume", "{}", milliseconds(50));
    ASSERT_FALSE(r);
    // Server errors and time limits name the method, while the end of input comes through as plain
    // EOF.
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace veltrix::remote
