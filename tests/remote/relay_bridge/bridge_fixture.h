// Sessions of fake_claude against the fake relay for the bridge's tests:
// the relay, a remote client, observers' records and small waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_relay/fake_relay.h"
#include "support/canary.h"
#include "fakes/relay_client/relay_client.h"
#include "remote/runtime/claude_sessions.h"
#include "remote/session/session_fixture.h"

namespace veltrix::remote {

// A token whose query-escaped form differs from its raw form.
inline const std::string kBridgeToken(testsupport::canary::kBridgeToken);

// Throws on text that is not JSON, so a broken frame ends the test with an exception and never
// passes as an empty value.
inline nlohmann::json ParseFrame(const std::string& frame) { return nlohmann::json::parse(frame); }

// Waits (polling) until `cond` holds or `timeout` ran out.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  // The condition comes before the clock: it is tried at least once even with a zero timeout, and
  // once more after the last sleep. It runs on the caller's thread, so it may use the test's
  // locals.
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// What a session's message observer heard: "type sid state/reason".
class ObserverLog {
 public:
  // The returned sink keeps a pointer to this log, so the log must outlive the session that holds
  // the sink. Lines are built before the lock is taken, which keeps JSON parsing out of the
  // critical section.
  messageSink Observer() {
    return [this](const protocol::Message& m) -> Result<void> {
      std::string line = m.Type + " " + m.SessionID;
      if (m.Type == "session-lifecycle") {
        // Parsing without exceptions: a missing or broken payload leaves the line as type and sid.
        // With state "paused" and reason "x", session s1 gives "session-lifecycle s1 paused/x".
        auto j = nlohmann::json::parse(protocol::PayloadJSON(m.Payload).value_or("{}"), nullptr, false);
        if (j.is_object()) line += " " + j.value("state", "") + "/" + j.value("reason", "");
      }
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
      cv_.notify_all();
      return {};
    };
  }
  std::vector<std::string> Lifecycle() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      // 18 is the length of the prefix with its space, so "session-lifecycle s1 paused/x" comes
      // out as "s1 paused/x".
      if (l.rfind("session-lifecycle ", 0) == 0) out.push_back(l.substr(18));
    }
    return out;
  }
  bool WaitLifecycle(const std::string& line, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    return WaitFor([&] {
      for (const auto& l : Lifecycle()) {
        if (l == line) return true;
      }
      return false;
    }, timeout);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Tests run the inherited service against a relay in the same process, while the client plays the
// remote end. A test first starts a session with RelayConfig, then calls Handshake for the scope
// it needs, and only then can seal requests and open replies.
class BridgeTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_TRUE(relay_.Start());
    Shorten(*svc_);
  }

  static void Shorten(Service& s) {
    using namespace std::chrono_literals;
    auto& t = ServiceTestPeer(s).timing();
    t.relayKeepalive = 400ms;
    t.relayCloseAnswer = 800ms;
    t.relayRegisterReply = testing_sanitizer::Bound(std::chrono::milliseconds(2000));
    t.relayDial = 5s;
  }

  Config RelayConfig() {
    Config c = BaseConfig();
    // The port is known only once the relay has started, so this must not be called before SetUp
    // has run.
    c.ServerURL = "http://127.0.0.1:" + std::to_string(relay_.Port());
    c.Token = kBridgeToken;
    c.TrustedClientKeys = {client_.PublicKeyBase64()};
    return c;
  }

  // The client obtains the content key of `scope` for `sid` over `conn`.
  void Handshake(fakes::FakeRelayConnection& conn, const std::string& sid, const std::string& scope) {
    static int n = 0;
    // The counter is shared by the whole process, so ids do not repeat between connections. The
    // search below includes the quotes, so "k1" does not match a reply for "k10".
    const std::string id = "k" + std::to_string(++n);
    ASSERT_TRUE(conn.Send(R"({"type":"session-key-request","payload":)" + client_.KeyRequestPayload(id, scope) + "}"));
    auto reply = conn.WaitFrame(
        [&](const std::string& f) { return f.find("\"" + id + "\"") != std::string::npos; },
        std::chrono::milliseconds(5000));
    // A failed assertion here leaves only this helper; the calling test goes on without a key.
    ASSERT_TRUE(reply);
    ASSERT_EQ(client_.AcceptKeyResponse(ParseFrame(*reply)["payload"].dump(), sid, id), "");
  }

  void SendSealed(fakes::FakeRelayConnection& conn, const std::string& sid, const std::string& type,
                  const std::string& payload, const std::string& scope = "session-content") {
    // The type goes both into the plain frame and into the seal, and the two must agree for the
    // payload to open.
    ASSERT_TRUE(conn.Send(R"({"type":")" + type + R"(","payload":)" + client_.SealPayload(payload, sid, type, scope) +
                          "}"));
  }

  // The opened payloads of the frames of `type` after `skip`.
  std::vector<nlohmann::json> Opened(const fakes::FakeRelayConnection& conn, const std::string& sid,
                                     const std::string& type, size_t skip = 0) {
    std::vector<nlohmann::json> out;
    auto frames = conn.Frames();
    // The skip counts raw frames of every type, not frames of the wanted type.
    for (size_t i = skip; i < frames.size(); i++) {
      auto j = ParseFrame(frames[i]);
      if (j["type"] != type) continue;
      auto opened = client_.OpenPayload(j["payload"].dump(), sid, type);
      // A payload that fails to open still takes a place in the result, so positions and counts
      // stay right and a comparison shows the failure.
      out.push_back(opened ? nlohmann::json::parse(*opened) : nlohmann::json("<does not open>"));
    }
    return out;
  }
  // Waits for the n-th (from 1) opened payload of `type`.
  std::optional<nlohmann::json> WaitOpened(const fakes::FakeRelayConnection& conn, const std::string& sid,
                                           const std::string& type, size_t n = 1) {
    std::optional<nlohmann::json> found;
    WaitFor([&] {
      // Each poll opens the connection's frames again from the start, so n counts from the first
      // frame and includes replies already seen. The result stays empty on timeout.
      auto all = Opened(conn, sid, type);
      if (all.size() < n) return false;
      found = all[n - 1];
      return true;
    });
    return found;
  }

  void WriteTranscript(const std::string& dir, const std::string& sid) {
    // The folder name is derived from the path as given, so callers pass the canonical path, the
    // form a child reports as its current folder.
    WriteFileText(home_ + "/.claude/projects/" + encodeClaudeProjectPath(dir) + "/" + sid + ".jsonl",
                  R"({"type":"user","message":{"role":"user","content":"hi"}})" "\n");
  }

  fakes::FakeRelay relay_;
  fakes::RelayClient client_;
};

}  // namespace veltrix::remote
