/*
 * Checks how a Service passes an outgoing message to its port and then to its observers, and how
 * it decodes incoming payloads. The tests install a port through ServiceTestPeer, either a local
 * sink or a relayOutbound over a fake connection, call writeJSON, and compare what the recorders
 * and the connection hold. With writeJSON the port comes first: a message it refuses reaches no
 * observer. Local lifecycle messages differ, since observers hear of them even when the sink
 * fails. The recorder and fakeConnection store before they fail, so their counts include refused
 * attempts.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/applog/applog.h"
#include "remote/relay/relay_outbound.h"
#include "remote/runtime/service.h"
#include "remote/support/service_test_peer.h"

namespace veltrix::remote {
namespace {

// Every test of this binary runs with a temporary HOME.
class tempHomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/rt-core-a-home-XXXXXX";
    // mkdtemp rewrites the trailing X characters in place, so tmpl has to be a writable array and
    // is copied into home_ afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

 private:
  std::string home_;
};
// Environments have to be registered before RUN_ALL_TESTS, and initialising a namespace-scope
// variable does that. GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kHome = ::testing::AddGlobalTestEnvironment(new tempHomeEnvironment);

// Records what a sink or observer received; fails when told to.
struct recorder {
  std::mutex mu;
  std::vector<protocol::Message> got;
  std::string failWith;

  // The returned function holds a plain pointer to this recorder, so the recorder must stay alive
  // and in place while messages are delivered to it.
  messageSink sink() {
    return [this](const protocol::Message& m) -> Result<void> {
      std::lock_guard<std::mutex> lock(mu);
      got.push_back(m);
      // The message is already stored here, so a failing observer still counts one message, as
      // first does in the "boom" test.
      if (!failWith.empty()) return Fail(failWith);
      return {};
    };
  }
  std::vector<protocol::Message> messages() {
    std::lock_guard<std::mutex> lock(mu);
    return got;
  }
};

class fakeConnection : public relayConnection {
 public:
  Result<void> WriteMessage(int messageType, std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu);
    frames.emplace_back(messageType, std::string(data));
    // The frame is kept even when the write fails, which matters for the frame counts in
    // RelayFramesAndProtection.
    if (!failWith.empty()) return Fail(failWith);
    return {};
  }
  std::mutex mu;
  std::vector<std::pair<int, std::string>> frames;
  std::string failWith;
};

// Seals every payload into a RawJSON marker.
class fakeProtector : public contentProtector {
 public:
  // Drops the real payload and returns just the kind and the management flag, so the frame shows
  // what the port passed in. Kind "text" with management true gives
  // {"sealed":"text","management":true}.
  Result<protocol::Payload> ProtectPayload(std::string_view, std::string_view kind, const protocol::Payload&,
                                           bool management) override {
    if (!failWith.empty()) return Fail(failWith);
    return protocol::Payload{protocol::RawJSON{"{\"sealed\":\"" + std::string(kind) + "\",\"management\":" +
                                               (management ? "true" : "false") + "}"}};
  }
  // Ignores the sealed input and hands fixed JSON to decodeInto, so a target holding "opened"
  // proves that decoding went through the protector.
  Result<void> DecodePayload(std::string_view, std::string_view, const protocol::Payload&, bool,
                             const std::function<Result<void>(std::string_view)>& decodeInto) override {
    return decodeInto(R"({"data":"opened"})");
  }
  Result<std::vector<protocol::SessionHistoryMessage>> ProtectHistoryBatch(
      std::string_view, const std::vector<protocol::SessionHistoryMessage>& messages) override {
    return messages;
  }
  std::string failWith;
};

// Puts the service in local mode for session s1 with the given sink as its port. The fields change
// together under the service's mutex, which is released on return, before the tests call
// writeJSON.
void startLocal(Service& s, messageSink sink) {
  base::MutexLock lock(ServiceTestPeer(s).mu());
  ServiceTestPeer(s).sessionID() = "s1";
  ServiceTestPeer(s).localMode() = true;
  ServiceTestPeer(s).port() = newSinkPort(std::move(sink));
}

TEST(MessagePath, LocalSinkThenObservers) {
  Service s;
  recorder sink, observer;
  startLocal(s, sink.sink());
  s.AddMessageObserver(observer.sink());

  ASSERT_TRUE(s.writeJSON("text", "s1", protocol::TextPayload{"line", true}));
  auto got = sink.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (protocol::Message{"text", "s1", protocol::TextPayload{"line", true}}));
  EXPECT_EQ(observer.messages(), got);
}

// The sink's own error text comes back from writeJSON, and the failure ends the path, so observers
// are not told of a turn-end that was not delivered.
TEST(MessagePath, FailingSinkReachesNoObserver) {
  Service s;
  recorder sink, observer;
  sink.failWith = "sink closed";
  startLocal(s, sink.sink());
  s.AddMessageObserver(observer.sink());

  auto r = s.writeJSON("turn-end", "s1", protocol::TurnEndPayload{"", "completed"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sink closed");
  EXPECT_TRUE(observer.messages().empty());
}

TEST(MessagePath, LocalModeNeverProtects) {
  Service s;
  recorder sink, observer;
  startLocal(s, sink.sink());
  s.AddMessageObserver(observer.sink());

  protocol::PermissionRequestPayload request{"r1", "Bash", R"({"command":"ls"})", "ls", 5};
  ASSERT_TRUE(s.writeJSON("permission-request", "s1", request));
  auto delivered = sink.messages();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].Payload, protocol::Payload{request});
  // A local session keeps no history and writes its texts itself.
  base::MutexLock lock(ServiceTestPeer(s).mu());
  auto& port = ServiceTestPeer(s).port();
  EXPECT_EQ(port->OpenTextWriter([](const std::string&, protocol::TextPayload) -> Result<void> { return {}; },
                                  nullptr),
            nullptr);
  EXPECT_EQ(port->OpenStreamHistory("s1", nullptr), nullptr);
  // A push reports success although a local session keeps no history, so callers need no special
  // case for local mode.
  EXPECT_TRUE(port->PushHistory("s1", "", {protocol::SessionHistoryMessage{}}));
  EXPECT_EQ(port->WriteFrame(kCloseMessage, "\x03\xe8").error().message(), "websocket is not connected");
}

TEST(MessagePath, WithoutSinkOrConnection) {
  Service s;
  recorder observer;
  s.AddMessageObserver(observer.sink());
  auto r = s.writeJSON("keepalive", "s1", protocol::KeepalivePayload{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "websocket is not connected");
  EXPECT_TRUE(observer.messages().empty());
  EXPECT_EQ(s.writeMessage(kCloseMessage, "\x03\xe8").error().message(), "websocket is not connected");
}

// The steps build on each other: conn, protector and observer stay while the port is replaced, so
// the counts of frames and seen messages carry over. Inserting a write shifts the later numbers.
TEST(MessagePath, RelayFramesAndProtection) {
  Service s;
  auto conn = std::make_shared<fakeConnection>();
  auto protector = std::make_shared<fakeProtector>();
  recorder observer;
  ServiceTestPeer(s).port() = std::make_shared<relayOutbound>(conn, nullptr, false);
  s.AddMessageObserver(observer.sink());

  // Plain relay frame.
  ASSERT_TRUE(s.writeJSON("keepalive", "", {}));
  // Protected relay frame; observers see the plain payload.
  ServiceTestPeer(s).port() = std::make_shared<relayOutbound>(conn, protector, true);
  ASSERT_TRUE(s.writeJSON("text", "s2", protocol::TextPayload{"x", false}));
  ASSERT_EQ(conn->frames.size(), 2u);
  EXPECT_EQ(conn->frames[0], (std::pair<int, std::string>{kTextMessage, R"({"type":"keepalive"})"}));
  EXPECT_EQ(conn->frames[1].second, R"({"type":"text","sid":"s2","payload":{"sealed":"text","management":true}})");
  auto seen = observer.messages();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Payload, (protocol::Payload{protocol::TextPayload{"x", false}}));

  // A protection failure sends nothing.
  protector->failWith = "master key is unavailable";
  auto r = s.writeJSON("text", "s2", protocol::TextPayload{"y", false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "master key is unavailable");
  EXPECT_EQ(conn->frames.size(), 2u);

  // A write failure is returned and no observer hears of it.
  ServiceTestPeer(s).port() = std::make_shared<relayOutbound>(conn, nullptr, true);
  conn->failWith = "broken pipe";
  EXPECT_FALSE(s.writeJSON("text", "s2", protocol::TextPayload{"z", false}));
  // Still the keepalive and "x": neither "y", which could not be sealed, nor "z", whose write
  // failed, was announced.
  EXPECT_EQ(observer.messages().size(), 2u);

  // Without its socket the port writes nothing; it still opens payloads.
  protector->failWith.clear();
  // conn is still set to fail with "broken pipe", so the different error expected below shows that
  // the connection was not tried.
  auto gone = std::make_shared<relayOutbound>(conn, protector, true)->Disconnected();
  ServiceTestPeer(s).port() = gone;
  auto lost = s.writeJSON("keepalive", "s2", protocol::KeepalivePayload{});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "websocket is not connected");
  // Two successful writes plus the recorded "z" make three; a keepalive that reached conn would
  // make four.
  EXPECT_EQ(conn->frames.size(), 3u);
  protocol::TextPayload opened;
  ASSERT_TRUE(s.decodePayload("s2", "input", protocol::Payload{protocol::RawJSON{R"({"sealed":1})"}}, &opened));
  EXPECT_EQ(opened.Data, "opened");
}

// The relay's port keeps the history only with the service address and a
// token, and seals the texts of an output reader beside it.
TEST(MessagePath, RelayPortHooks) {
  // A blank url or token counts as missing: the rows holding just spaces expect no history,
  // exactly like the row with empty strings.
  struct row {
    std::string url, token;
    bool history;
  };
  for (const auto& r : std::vector<row>{{"", "", false},
                                        {"http://127.0.0.1:9", "  ", false},
                                        {" ", "tok", false},
                                        {"http://127.0.0.1:9", "tok", true}}) {
    SCOPED_TRACE(r.url + "|" + r.token);
    relayOutbound port(std::make_shared<fakeConnection>(), std::make_shared<fakeProtector>(), false, r.url, r.token);
    EXPECT_EQ(port.OpenStreamHistory("s1", nullptr) != nullptr, r.history);
    EXPECT_EQ(port.OpenCodexHistory("s1", nullptr, nullptr, nullptr) != nullptr, r.history);
    if (!r.history) {
      EXPECT_TRUE(port.PushHistory("s1", "", {protocol::SessionHistoryMessage{}}));
    }
  }

  auto conn = std::make_shared<fakeConnection>();
  relayOutbound port(conn, nullptr, false);
  std::vector<std::string> written;
  // The callback appends to written by reference. written is declared before writer, so it is
  // destroyed after it.
  auto writer = port.OpenTextWriter(
      [&](const std::string& sid, protocol::TextPayload text) -> Result<void> {
        written.push_back(sid + ":" + text.Data);
        return {};
      },
      [] {});
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(writer->Write("s1", protocol::TextPayload{"a", false}, true));
  ASSERT_TRUE(writer->Write("s1", protocol::TextPayload{"b", false}, false));
  // Drain comes before written is read, so that both texts have reached the callback by then.
  writer->Drain();
  EXPECT_EQ(written, (std::vector<std::string>{"s1:a", "s1:b"}));
}

TEST(MessagePath, DecodePayload) {
  Service s;
  protocol::TextPayload target;
  ASSERT_TRUE(s.decodePayload("s", "input", protocol::Payload{protocol::RawJSON{R"({"data":"plain"})"}}, &target));
  EXPECT_EQ(target.Data, "plain");

  protocol::SessionConfigPayload cfg;
  EXPECT_FALSE(s.decodePayload("s", "session-config", protocol::Payload{protocol::RawJSON{R"({"restart":"yes"})"}}, &cfg));

  // The connection is null here: decoding needs the protector, not a socket.
  ServiceTestPeer(s).port() = std::make_shared<relayOutbound>(nullptr, std::make_shared<fakeProtector>(), false);
  ASSERT_TRUE(s.decodePayload("s", "input", protocol::Payload{protocol::RawJSON{R"({"sealed":1})"}}, &target));
  EXPECT_EQ(target.Data, "opened");
}

// Captures the error log while alive.
class errorLogCapture {
 public:
  errorLogCapture() {
    path_ = std::filesystem::temp_directory_path() / ("rt-core-a-log-" + std::to_string(getpid()));
    fd_ = open(path_.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
    applog::SetConsoleForTest(fd_, fd_);
  }
  // Descriptors 1 and 2 are put back before fd_ is closed, so the log is not left pointing at a
  // closed descriptor.
  ~errorLogCapture() {
    applog::SetConsoleForTest(1, 2);
    close(fd_);
    std::filesystem::remove(path_);
  }
  // Opens the file anew by path, so reading starts at the beginning and leaves the write position
  // of fd_ alone.
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// log is declared first and so destroyed last, which keeps the capture in place while the service
// is torn down. writeJSON still succeeds, since an observer's error is logged and not returned.
TEST(MessageObservers, ErrorsAreLoggedAndTheNextObserverIsCalled) {
  errorLogCapture log;
  Service s;
  recorder sink, first, second;
  first.failWith = "boom";
  startLocal(s, sink.sink());
  s.AddMessageObserver(first.sink());
  s.AddMessageObserver(second.sink());

  ASSERT_TRUE(s.writeJSON("turn-start", "s1", protocol::TurnStartPayload{"turn-1"}));
  EXPECT_EQ(first.messages().size(), 1u);
  EXPECT_EQ(second.messages().size(), 1u);
  EXPECT_NE(log.text().find("[Remote] message observer error: boom"), std::string::npos) << log.text();
}

TEST(MessageObservers, RemoverStopsDeliveryAndIsIdempotent) {
  Service s;
  recorder sink, kept, removed;
  startLocal(s, sink.sink());

  auto noop = s.AddMessageObserver(nullptr);
  noop();
  noop();
  // A null observer yields a callable remover but takes no number, so the counter is still 0.
  EXPECT_EQ(ServiceTestPeer(s).nextMessageObserverID(), 0);

  s.AddMessageObserver(kept.sink());
  auto remove = s.AddMessageObserver(removed.sink());
  // kept holds number 0 and removed holds number 1, the key looked up at the end of the test.
  EXPECT_EQ(ServiceTestPeer(s).nextMessageObserverID(), 2);
  ASSERT_TRUE(s.writeJSON("text", "s1", protocol::TextPayload{"1", false}));
  remove();
  remove();
  ASSERT_TRUE(s.writeJSON("text", "s1", protocol::TextPayload{"2", false}));
  EXPECT_EQ(kept.messages().size(), 2u);
  EXPECT_EQ(removed.messages().size(), 1u);

  // Numbers are never reused.
  s.AddMessageObserver(removed.sink());
  EXPECT_EQ(ServiceTestPeer(s).nextMessageObserverID(), 3);
  EXPECT_EQ(ServiceTestPeer(s).messageObservers().count(1), 0u);
}

// The remover runs after the Service and the recorder are gone, so it must not depend on either
// still being alive.
TEST(MessageObservers, RemoverOutlivesTheSession) {
  std::function<void()> remove;
  {
    Service s;
    recorder observer;
    remove = s.AddMessageObserver(observer.sink());
  }
  remove();  // does nothing
}

// The observer adds and removes another observer during delivery. If observers were called under a
// non-recursive lock that AddMessageObserver also takes, this test would hang.
TEST(MessageObservers, ObserverMayCallTheSession) {
  Service s;
  recorder sink;
  startLocal(s, sink.sink());
  std::atomic<int> calls{0};
  s.AddMessageObserver([&](const protocol::Message&) -> Result<void> {
    ++calls;
    auto remover = s.AddMessageObserver([](const protocol::Message&) -> Result<void> { return {}; });
    remover();
    return {};
  });
  ASSERT_TRUE(s.writeJSON("text", "s1", protocol::TextPayload{}));
  EXPECT_EQ(calls.load(), 1);
}

TEST(MessageObservers, ConcurrentWritersKeepPerTaskOrder) {
  Service s;
  recorder sink, observer;
  startLocal(s, sink.sink());
  s.AddMessageObserver(observer.sink());
  constexpr int kTasks = 4;
  constexpr int kPerTask = 50;
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&s, t] {
      for (int i = 0; i < kPerTask; ++i) {
        ASSERT_TRUE(s.writeJSON("text", "s1", protocol::TextPayload{std::to_string(t) + ":" + std::to_string(i), false}));
      }
    });
  }
  for (auto& t : tasks) t.join();
  auto got = sink.messages();
  ASSERT_EQ(got.size(), static_cast<size_t>(kTasks * kPerTask));
  std::vector<int> next(kTasks, 0);
  for (const auto& m : got) {
    const auto& data = std::get<protocol::TextPayload>(m.Payload).Data;
    // Reads a single digit, so kTasks must not exceed 10.
    int task = data[0] - '0';
    // Tasks may interleave freely, but "2:7" is accepted only when next[2] is 7, that is after
    // "2:0" to "2:6" were seen in order.
    EXPECT_EQ(data, std::to_string(task) + ":" + std::to_string(next[task]));
    ++next[task];
  }
  EXPECT_EQ(observer.messages().size(), got.size());
}

TEST(LocalLifecycle, EmitLocalSessionLifecycle) {
  Service s;
  recorder sink, observer;
  startLocal(s, sink.sink());
  s.AddMessageObserver(observer.sink());

  // A state or session id that is blank after trimming produces no message, neither for the sink
  // nor for observers.
  s.emitLocalSessionLifecycle("s1", "  ", "x");
  s.emitLocalSessionLifecycle(" ", "resumed", "x");
  EXPECT_TRUE(sink.messages().empty());
  EXPECT_TRUE(observer.messages().empty());

  s.emitLocalSessionLifecycle(" s1 ", " resumed ", " auto-reconnected ");
  auto delivered = sink.messages();
  ASSERT_EQ(delivered.size(), 1u);
  const auto& m = delivered[0];
  EXPECT_EQ(m.Type, "session-lifecycle");
  EXPECT_EQ(m.SessionID, "s1");
  const auto& p = std::get<protocol::SessionLifecyclePayload>(m.Payload);
  EXPECT_EQ(p.State, "resumed");
  EXPECT_EQ(p.Reason, "auto-reconnected");
  EXPECT_GT(p.OccurredAt, 0);
  EXPECT_EQ(observer.messages().size(), 1u);

  // A failing sink is ignored; the observers still hear of it.
  sink.failWith = "gone";
  s.emitLocalSessionLifecycle("s1", "stopped", "");
  // The count goes from 1 to 2, where writeJSON would have stopped at the failing sink.
  EXPECT_EQ(observer.messages().size(), 2u);
}

// The localMode flag, not the kind of port, decides whether the sink is used. That is why this
// test sets the port itself instead of calling startLocal.
TEST(LocalLifecycle, OutsideLocalModeOnlyObservers) {
  Service s;
  recorder sink, observer;
  ServiceTestPeer(s).port() = newSinkPort(sink.sink());  // a sink without local mode is not used here
  s.AddMessageObserver(observer.sink());
  s.emitLocalSessionLifecycle("s1", "resumed", "auto-reconnected");
  EXPECT_TRUE(sink.messages().empty());
  auto seen = observer.messages();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Type, "session-lifecycle");
}

}  // namespace
}  // namespace veltrix::remote
