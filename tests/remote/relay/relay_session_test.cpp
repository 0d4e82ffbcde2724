// Relay sessions of fake_claude against the fake relay: registration and its
// failures, wss through a proxy, request dispatch, keepalive, stop. The log
// and the console of the whole binary are scanned for the token at the end.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/env.h"
#include "base/http.h"
#include "base/strings.h"
#include "base/ws/ws.h"
#include "fakes/fake_relay/fake_relay.h"
#include "fakes/relay_client/relay_client.h"
#include "foundation/applog/applog.h"
#include "foundation/buildconfig/buildconfig.h"
#include "foundation/clientconfig/clientconfig.h"
#include "remote/runtime/claude_sessions.h"
#include "remote/relay/relay_conn.h"
#include "remote/relay/relay_dispatch.h"
#include "remote/relay/relay_outbound.h"
#include "remote/relay/urls.h"
#include "remote/session/session_fixture.h"
#include "support/artifacts.h"
#include "support/canary.h"

namespace veltrix::remote {
namespace {

using fakes::FakeRelay;
using fakes::FakeRelayConnection;
using fakes::RelayClient;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A token whose query-escaped form differs from its raw form.
const std::string kToken(testsupport::canary::kRelayToken);

// HOME is read again at each call and has to be set by then, because a std::string cannot be built
// from the null pointer that getenv gives for an unset name.
std::string logDir() { return std::string(std::getenv("HOME")) + "/relay-logs"; }
std::string consolePath() { return std::string(std::getenv("HOME")) + "/relay-console.txt"; }

// A file that cannot be opened reads as an empty string: the failed stream's iterator already
// equals the end iterator.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string allLogs() {
  std::string out;
  std::error_code ec;
  // With the error code passed in, a log folder that cannot be opened gives an empty range instead
  // of an exception.
  for (const auto& e : std::filesystem::recursive_directory_iterator(logDir(), ec)) {
    if (e.is_regular_file()) out += readAll(e.path().string());
  }
  return out + readAll(consolePath());
}

// Waits up to 10 s until the logs past their first `from` bytes hold
// `line` (the session's threads may still be writing it when the test
// looks); `seen` gets those logs.
bool logsReach(const std::string& line, size_t from = 0, std::string* seen = nullptr) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const std::string logs = allLogs();
    // substr throws when its start lies past the end, so logs shorter than `from` count as nothing
    // added.
    const std::string added = from < logs.size() ? logs.substr(from) : std::string();
    // Written on each pass, before the search, so a caller whose wait fails still has the last
    // text to print.
    if (seen != nullptr) *seen = added;
    if (added.find(line) != std::string::npos) return true;
    // The clock is looked at only after a search, so the logs are searched at least once however
    // late the call gets here.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// HOME, the log folder and the console of the whole binary; at the end no
// log line and no console output may hold the token.
class RelayTestHome : public SessionTestHome {
 public:
  // The base set-up runs before anything here that reads HOME, and the folder exists before the
  // log is opened in it.
  void SetUp() override {
    SessionTestHome::SetUp();
    std::filesystem::create_directories(logDir());
    // O_APPEND makes each write land at the end of the file, so console text kept from earlier
    // writes is not overwritten.
    consoleFd_ = ::open(consolePath().c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
    // Both console arguments get the same descriptor, so whatever is written through either one
    // ends up in the single file that allLogs reads. This is done before Init.
    applog::SetConsoleForTest(consoleFd_, consoleFd_);
    ASSERT_TRUE(applog::Init(logDir()));
  }
  // The scan works on one copy of the logs, taken while the files are still in place. The token
  // searches would also succeed on empty text, so the logs are first required to hold something.
  void TearDown() override {
    const std::string logs = allLogs();
    EXPECT_FALSE(logs.empty());
    EXPECT_EQ(logs.find(kToken), std::string::npos) << "a log holds the token";
    // The relay URL carries the token in its query-escaped form, for example "T+" as "T%2B", and a
    // search for the raw form would not find that.
    EXPECT_EQ(logs.find(http::QueryEscape(kToken)), std::string::npos) << "a log holds the escaped token";
    // The log is reset before the descriptor it was given is closed; after the close, the number
    // could be reused for another file.
    applog::ResetForTest();
    ::close(consoleFd_);
    // The logs are kept before the base tear-down runs, under names relative to HOME.
    testsupport::KeepLogs(std::getenv("HOME"), {"relay-logs", "relay-console.txt"});
    SessionTestHome::TearDown();
  }

 private:
  int consoleFd_ = -1;
};
// Registration happens while the binary's static objects are set up, before the tests run.
// GoogleTest takes ownership of the environment, so nothing here deletes it; the constant exists
// only to make the call.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new RelayTestHome);

// Text that is not JSON throws, which fails the calling test instead of yielding an empty value.
nlohmann::json parse(const std::string& frame) { return nlohmann::json::parse(frame); }

// Gives each test its own relay and client. The usual order is StartRelay, which sets conn_, then
// Handshake, which gives client_ the content key, and only then SendSealed or OpenedTexts, which
// need both.
class RelaySessionTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_TRUE(relay_.Start());
    // The timings are shortened before a session is started. A test that wants another value
    // changes it after this and before its own Start.
    auto& t = ServiceTestPeer(*svc_).timing();
    t.relayKeepalive = 400ms;
    t.relayCloseAnswer = 800ms;
    // The "silence" case of StartFailures has to sit out this whole wait, so it is kept short.
    t.relayRegisterReply = testing_sanitizer::Bound(std::chrono::milliseconds(1500));
    t.relayDial = 5s;
  }

  // Needs a started relay, since the address holds its port. The extra path and query send every
  // session that keeps this address through the rewriting checked in ServerURLs, and the loopback
  // host is what permits plain ws.
  Config RelayConfig() {
    Config c = BaseConfig();
    c.ServerURL = "http://127.0.0.1:" + std::to_string(relay_.Port()) + "/base?keep=1";
    c.Token = kToken;
    c.TrustedClientKeys = {client_.PublicKeyBase64()};
    return c;
  }

  // Starts a relay session and takes the relay's side of it.
  std::string StartRelay(Config c) {
    // EXPECT is used with a plain return because the ASSERT macros can only leave a function that
    // returns void. A failed start therefore gives "" and leaves conn_ as it was.
    auto r = svc_->Start(&c);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return "";
    // Waits for run 1 specifically, so this helper suits only the first session of a test;
    // CloseCodesOfTheRelay starts its sessions by hand and counts the runs.
    EXPECT_TRUE(WaitRun(1));
    conn_ = relay_.WaitConnection(5s);
    EXPECT_TRUE(conn_);
    return *r;
  }
  std::string StartRelay() { return StartRelay(RelayConfig()); }

  // The client obtains the session's content key.
  void Handshake(const std::string& sid) {
    // The request names a session id that does not exist, yet the reply must carry the registered
    // one: the id in an incoming frame does not decide which session answers.
    ASSERT_TRUE(conn_->Send(R"({"type":"session-key-request","sid":"ignored","payload":)" +
                            client_.KeyRequestPayload("k1", "") + "}"));
    auto reply = conn_->WaitType("session-key-response", 5s);
    ASSERT_TRUE(reply);
    auto j = parse(*reply);
    EXPECT_EQ(j["sid"], sid);
    // An empty string means the client took the key. A failed ASSERT in this helper leaves only
    // the helper, so the calling test goes on.
    ASSERT_EQ(client_.AcceptKeyResponse(j["payload"].dump(), sid, "k1"), "");
  }

  // Sends a protected request as a remote client must.
  void SendSealed(const std::string& sid, const std::string& type, const std::string& payload) {
    // The frame says "other" while the payload is sealed for the real session id and type. The
    // request is accepted all the same, so what counts is what the payload was sealed for, not the
    // frame's own id.
    ASSERT_TRUE(conn_->Send(R"({"type":")" + type + R"(","sid":"other","payload":)" +
                            client_.SealPayload(payload, sid, type) + "}"));
  }

  // The opened payloads of the "text" frames after `skip`.
  std::vector<std::string> OpenedTexts(const std::string& sid, size_t skip = 0) {
    // `skip` counts frames of every type, not only texts. With register, turn-start, text, text
    // and a skip of 2, both texts are returned. A payload that does not open leaves a marker in
    // its place, so the caller can see the failure.
    std::vector<std::string> out;
    auto frames = conn_->Frames();
    for (size_t i = skip; i < frames.size(); i++) {
      auto j = parse(frames[i]);
      if (j["type"] != "text") continue;
      auto opened = client_.OpenPayload(j["payload"].dump(), sid, "text");
      out.push_back(opened ? *opened : "<sealed: does not open>");
    }
    return out;
  }

  // Only the running flag is polled. It can turn false before the disconnect work is finished, so
  // a test that checks what happens later in that work needs a wait of its own.
  bool WaitStopped(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (!svc_->IsRunning()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  FakeRelay relay_;
  RelayClient client_;
  // Null until StartRelay or the test itself takes a connection from the relay; the helpers above
  // use it without a check.
  std::shared_ptr<FakeRelayConnection> conn_;
};

TEST_F(RelaySessionTest, RegisterFrameAndPublication) {
  const std::string sid = StartRelay();
  EXPECT_EQ(sid, "relay-s1");
  EXPECT_TRUE(svc_->IsRunning());
  EXPECT_EQ(svc_->SessionID(), "relay-s1");
  auto frames = conn_->Frames();
  ASSERT_FALSE(frames.empty());
  // The frame is compared as text, so the order of the keys counts too. In the format string a
  // doubled brace stands for one, so the closing four braces become the two that end the payload
  // and the frame. The pid is that of agent run 1, which shows that the agent is already running
  // when the session registers.
  const std::string expected = fmt::format(
      R"({{"type":"register","payload":{{"session_id":"{}","hostname":"{}","cwd":"{}","pid":{},"command":"{}",)"
      R"("os":"linux","version":"{}","permission_mode":"default"}}}})",
      kSessionID, relayHostname(), work_, RunPid(1), FakeClaudePath(), buildconfig::GetVersionString());
  EXPECT_EQ(frames[0], expected);

  // Keepalives carry the registered id, not before one period.
  auto keepalive = conn_->WaitType("keepalive", 5s);
  ASSERT_TRUE(keepalive);
  auto k = parse(*keepalive);
  EXPECT_EQ(k["sid"], "relay-s1");
  EXPECT_EQ(k["payload"]["mode"], "remote");
  // The catalog belongs to management connections; see the register frame in ManagementConnection.
  EXPECT_FALSE(k["payload"].contains("runtime_catalog"));
}

TEST_F(RelaySessionTest, FirstKeepaliveComesOnePeriodAfterRegistration) {
  // Replaces the 400 ms of SetUp before the session starts, so that the period stands out more
  // clearly from the time the start takes.
  ServiceTestPeer(*svc_).timing().relayKeepalive = 1500ms;
  auto started = std::chrono::steady_clock::now();
  StartRelay();
  ASSERT_TRUE(conn_->WaitType("keepalive", 10s));
  // The clock was started before the session, so the span also covers the start-up. As a lower
  // bound it cannot fail because of a slow machine.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
}

TEST_F(RelaySessionTest, StartFailures) {
  struct Case {
    std::string name;
    // A script that returns an empty optional sends no reply. A null script leaves the one of an
    // earlier case in place, which does no harm because those cases name a server other than the
    // fake relay.
    FakeRelay::RegisterScript script;
    bool management = false;
    std::string serverURL;  // "" for the fake relay
    std::string error;
  } cases[] = {
      {"other type", [](const std::string&) { return std::optional<std::string>(R"({"type":"error"})"); }, false, "",
       "invalid register response"},
      {"not JSON", [](const std::string&) { return std::optional<std::string>("nope"); }, false, "",
       "invalid register response"},
      {"silence", [](const std::string&) { return std::optional<std::string>(); }, false, "",
       "failed to read register response: "},
      {"manager reply without host id", FakeRelay::ManagerRegistered(""), true, "",
       "invalid manager register response"},
      {"manager reply of a proxy", FakeRelay::Registered("x"), true, "", "invalid register response"},
      {"plain ws to another host", nullptr, false, "http://relay.example.com/?token=" + kToken,
       "invalid server URL: plain ws is allowed only for loopback hosts"},
      {"nothing listens", nullptr, false, "ws://127.0.0.1:1", "failed to connect server: websocket connect 127.0.0.1:1"},
      {"unparsable URL", nullptr, false, "http://[::1", "invalid server URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.script) relay_.SetRegisterScript(c.script);
    Config cfg = RelayConfig();
    cfg.Management = c.management;
    if (!c.serverURL.empty()) cfg.ServerURL = c.serverURL;
    // Some cases fail before they reach the fake relay. Comparing this count afterwards tells
    // whether there is a connection whose end has to be checked.
    size_t accepted = relay_.Accepted();
    auto r = svc_->Start(&cfg);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
    // Messages may be built from the server URL, and one case even has the token in its own
    // address, so both the raw and the escaped form are looked for.
    EXPECT_THAT(r.error().message(), Not(HasSubstr(kToken)));
    EXPECT_THAT(r.error().message(), Not(HasSubstr(http::QueryEscape(kToken))));
    EXPECT_FALSE(svc_->IsRunning());
    // A failed start must leave no session id behind, or the next case would begin from stale
    // state.
    EXPECT_EQ(svc_->SessionID(), "");
    if (relay_.Accepted() > accepted) {
      auto conn = relay_.WaitConnection(1s);
      ASSERT_TRUE(conn);
      EXPECT_TRUE(conn->WaitEnded(5s)) << "the socket stays open";
    }
  }
  // Each agent the failed starts ran is gone (checked at TearDown too).
  for (int run = 1; std::filesystem::exists(RunDir(run)); ++run) {
    EXPECT_TRUE(testing_support::WaitGone(RunPid(run))) << "run " << run;
  }
}

// Two steps are tested together. The first turns http into ws and https into wss, replaces the
// path, keeps other query values and replaces an old token: "/x?a=1&token=old" becomes
// "/ws/terminal/register?a=1&token=T%2B". The second refuses anything but wss unless the host is
// loopback.
TEST_F(RelaySessionTest, ServerURLs) {
  struct Case {
    std::string server;
    std::string url;  // "" when refused
  } cases[] = {
      {"http://127.0.0.1:9/x?a=1&token=old", "ws://127.0.0.1:9/ws/terminal/register?a=1&token=T%2B"},
      {"https://relay.example.com/p", "wss://relay.example.com/ws/terminal/register?token=T%2B"},
      {"wss://relay.example.com", "wss://relay.example.com/ws/terminal/register?token=T%2B"},
      {"ws://localhost:8080", "ws://localhost:8080/ws/terminal/register?token=T%2B"},
      {"ws://[::1]:8080", "ws://[::1]:8080/ws/terminal/register?token=T%2B"},
      {"http://relay.example.com", ""},
      {"ftp://relay.example.com", ""},
      {"ws://127.0.0.1.example.com", ""},
  };
  for (const auto& c : cases) {
    // Building the URL succeeds even for the servers that are refused, ftp included; the refusal
    // comes from the next call. "127.0.0.1.example.com" is there because it starts like a loopback
    // address but is an ordinary name.
    auto url = buildWSURL(c.server, kRelayRegisterPath, "T+");
    ASSERT_TRUE(url) << c.server;
    auto secure = requireSecureUnlessLoopback(*url);
    if (c.url.empty()) {
      EXPECT_FALSE(secure) << c.server;
    } else {
      EXPECT_TRUE(secure) << c.server;
      EXPECT_EQ(*url, c.url);
    }
  }
}

// Clients are paired through remote.trusted_client_keys of config.yaml,
// which the relay reads at every key request.
TEST_F(RelaySessionTest, KeyRequestsAnswerOnlyThePairedClients) {
  // The mode is global to the process. The guard below resets it in its destructor, so a failed
  // ASSERT that leaves the test early does not pass desktop mode on to the next test.
  clientconfig::SetDesktopMode(true);
  struct Restore {
    ~Restore() { clientconfig::SetDesktopMode(false); }
  } restore;
  const std::string configPath = std::string(std::getenv("HOME")) + "/.veltrix/config.yaml";
  // Rewrites the whole file each time, so a call replaces the earlier list rather than adding to
  // it. An empty list leaves the key out altogether.
  auto pair = [&](const std::vector<std::string>& fingerprints) {
    std::string text = clientconfig::FileHeader() + "saas:\n    api_key: \"\"\n    access_token: \"\"\n"
                       "    refresh_token: \"\"\n    email: a@b.c\nremote:\n    enabled: true\n";
    if (!fingerprints.empty()) text += "    trusted_client_keys:\n";
    for (const auto& f : fingerprints) text += "        - " + f + "\n";
    WriteFileText(configPath, text);
  };
  auto fingerprint = [](const RelayClient& c) {
    // The hash is taken over the decoded key bytes, not over their Base64 text; a hash of the text
    // would match no entry of the list.
    return crypto::SHA256Hex(*crypto::Base64Decode(c.PublicKeyBase64()));
  };
  RelayClient stranger;  // not const: it takes the key once paired
  // Listed in upper case: the list is read without regard to case.
  pair({strings::ToUpper(fingerprint(client_))});
  Config c = RelayConfig();
  // Removes the key that RelayConfig puts in, so that only the file can pair a client.
  c.TrustedClientKeys.clear();
  const std::string sid = StartRelay(c);
  ASSERT_FALSE(sid.empty());

  size_t seen = 0;
  // Sends one key request and returns the payload of its reply. The request id is searched with
  // its quotes, so "k1" would not match inside "k10", and `seen` makes the search begin after the
  // frames that were there at the end of the previous call. Each call needs an id of its own.
  auto ask = [&](const RelayClient& who, const std::string& request) {
    EXPECT_TRUE(conn_->Send(R"({"type":"session-key-request","payload":)" + who.KeyRequestPayload(request, "") + "}"));
    auto reply = conn_->WaitFrame(
        [&](const std::string& f) { return f.find("\"" + request + "\"") != std::string::npos; }, 5s, seen);
    EXPECT_TRUE(reply) << request;
    seen = conn_->Frames().size();
    return reply ? parse(*reply)["payload"] : nlohmann::json();
  };
  auto listed = ask(client_, "k1");
  EXPECT_EQ(client_.AcceptKeyResponse(listed.dump(), sid, "k1"), "");
  auto unlisted = ask(stranger, "k2");
  // The whole payload is compared, so a refusal that also carried key material or any other field
  // would fail here.
  EXPECT_EQ(unlisted, nlohmann::json::parse(R"({"request_id":"k2","error":"client key is not trusted"})"));
  // The refusal names the fingerprint to copy into the list.
  EXPECT_THAT(allLogs(), HasSubstr("session-key-request refused: session=" + sid + " request=k2 client_key_fingerprint=" +
                                   fingerprint(stranger)));
  EXPECT_THAT(allLogs(), HasSubstr("remote.trusted_client_keys in " + configPath));

  // The list changes while the session runs: the removed key is refused at
  // its next request, the added one answered.
  pair({fingerprint(stranger)});
  // The client was given the key under "k1" on this same connection, so an earlier success must
  // not be remembered as a pairing.
  EXPECT_EQ(ask(client_, "k3")["error"], "client key is not trusted");
  EXPECT_EQ(stranger.AcceptKeyResponse(ask(stranger, "k4").dump(), sid, "k4"), "");
  // A file that does not parse pairs nobody.
  WriteFileText(configPath, "remote: [\n");
  EXPECT_EQ(ask(stranger, "k5")["error"], "client key is not trusted");
  EXPECT_TRUE(svc_->IsRunning());
}

TEST_F(RelaySessionTest, ManagementConnection) {
  // The script has to be set before the connection is made, since it answers the register frame.
  // The host id it gives becomes the id of the connection, in the result and in the keepalives.
  relay_.SetRegisterScript(FakeRelay::ManagerRegistered("host-7"));
  Config c = RelayConfig();
  c.Management = true;
  c.ClaudeEnabled = true;
  auto r = svc_->StartManagement(c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "host-7");
  EXPECT_TRUE(svc_->IsManagementRunning());
  // A management connection is no session and runs no agent, which is also why its register frame
  // reports pid 0.
  EXPECT_TRUE(svc_->LocalSessionIDs().empty());
  conn_ = relay_.WaitConnection(5s);
  auto reg = parse(conn_->Frames()[0]);
  EXPECT_EQ(reg["type"], "manager-register");
  EXPECT_EQ(reg["payload"]["command"], "remote-manager");
  EXPECT_EQ(reg["payload"]["pid"], 0);
  ASSERT_EQ(reg["payload"]["runtime_catalog"].size(), 1u);
  auto k = conn_->WaitType("keepalive", 5s);
  ASSERT_TRUE(k);
  EXPECT_EQ(parse(*k)["payload"]["mode"], "manager");
  EXPECT_EQ(parse(*k)["sid"], "host-7");
  // Session requests are not taken on a management connection.
  ASSERT_TRUE(conn_->Send(R"({"type":"input","payload":{"data":"x"}})"));
  // A key request is, under the manager's scope.
  ASSERT_TRUE(conn_->Send(R"({"type":"session-key-request","payload":)" +
                          client_.KeyRequestPayload("m1", "manager-content") + "}"));
  auto reply = conn_->WaitType("session-key-response", 5s);
  ASSERT_TRUE(reply);
  // The request asked for the "manager-content" scope, and the response is accepted under the host
  // id, which takes the place of a session id here.
  EXPECT_EQ(client_.AcceptKeyResponse(parse(*reply)["payload"].dump(), "host-7", "m1"), "");
  EXPECT_TRUE(svc_->Stop());
  EXPECT_FALSE(svc_->IsManagementRunning());
}

TEST_F(RelaySessionTest, TurnThroughTheRelaySealedEndToEnd) {
  Scenario("serve\n");
  const std::string sid = StartRelay();
  Handshake(sid);
  SendSealed(sid, "input", R"({"data":"hello relay"})");
  // Waiting for the end of the turn first means that the copy of the frames taken next holds the
  // turn from its start to its end.
  ASSERT_TRUE(conn_->WaitType("turn-end", 10s));
  auto frames = conn_->Frames();
  // turn-start, sealed texts, turn-end "completed"; the agent got the text.
  auto start = conn_->WaitType("turn-start", 1s);
  ASSERT_TRUE(start);
  EXPECT_EQ(parse(*start)["sid"], sid);
  // WaitType also finds frames that have already arrived, so asking again for the start and the
  // end of the turn returns at once.
  auto end = parse(*conn_->WaitType("turn-end", 1s));
  EXPECT_EQ(end["payload"]["status"], "completed");
  auto texts = OpenedTexts(sid);
  ASSERT_FALSE(texts.empty());
  for (const auto& t : texts) EXPECT_NE(t, "<sealed: does not open>");
  // The input must not show up in clear in any frame the relay received, whatever its type. The
  // agent's stdin below is where the plain text belongs.
  for (const auto& f : frames) EXPECT_THAT(f, Not(HasSubstr("hello relay")));
  ASSERT_TRUE(WaitStdin(1, 1));
  EXPECT_THAT(StdinLines(1)[0], HasSubstr("hello relay"));
}

TEST_F(RelaySessionTest, StreamHistoryIsSealed) {
  // The relay's address also takes the history pushes here.
  fakes::FakeConnectProxy front(relay_.Port());
  ASSERT_TRUE(front.Start());
  Scenario("serve\n");
  Config c = RelayConfig();
  // Points the session at the front instead of the relay. The front passes the relay connection on
  // to relay_ and keeps the bodies posted to it, so both kinds of traffic can be checked.
  c.ServerURL = "http://127.0.0.1:" + std::to_string(front.Port());
  const std::string sid = StartRelay(c);
  Handshake(sid);
  SendSealed(sid, "input", R"({"data":"confidential words"})");
  ASSERT_TRUE(conn_->WaitType("turn-end", 10s));
  // The history is pushed apart from the relay connection, so a push may arrive only after the
  // turn-end frame and has to be waited for.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (front.Posts().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  auto posts = front.Posts();
  ASSERT_FALSE(posts.empty());
  size_t opened = 0;
  for (const auto& body : posts) {
    EXPECT_THAT(body, Not(HasSubstr("confidential words")));
    auto j = parse(body);
    for (const auto& m : j["messages"]) {
      EXPECT_EQ(m["role"], "protected");
      // A message is opened with the session id and the source id that stand next to it in the
      // push, so those fields must agree with what was used to seal it.
      auto plain = client_.OpenHistory(m["content"].get<std::string>(), j["session_id"].get<std::string>(),
                                       m["source_id"].get<std::string>());
      ASSERT_TRUE(plain);
      opened++;
    }
  }
  // Without this count, posts with empty message lists would pass the loop without a single
  // message having been opened.
  EXPECT_GT(opened, 0u);
}

TEST_F(RelaySessionTest, FramesThatAreDropped) {
  Scenario("serve\n");
  const std::string sid = StartRelay();
  Handshake(sid);
  // None of these may end the session or reach the agent: text that does not parse, a type one
  // letter short of a real one, an unknown type, two types the relay has no business sending now,
  // and an input that was not sealed.
  for (const std::string& junk : {
           std::string("not json"),
           std::string(R"({"type":"inpu","payload":{"data":"short type"}})"),
           std::string(R"({"type":"aaaaaaaaaaaaaaaaaaaa","payload":{}})"),
           std::string(R"({"type":"registered","sid":"x"})"),
           std::string(R"({"type":"keepalive"})"),
           // A protected type sent plain.
           std::string(R"({"type":"input","payload":{"data":"plain input"}})"),
       }) {
    ASSERT_TRUE(conn_->Send(junk));
  }
  // A tampered blob, and one with an 8-byte nonce.
  auto tampered = parse(client_.SealPayload(R"({"data":"tampered"})", sid, "input"));
  std::string ct = *crypto::Base64Decode(tampered["ciphertext"].get<std::string>());
  ct[0] ^= 1;
  tampered["ciphertext"] = crypto::Base64Encode(ct);
  ASSERT_TRUE(conn_->Send(R"({"type":"input","payload":)" + tampered.dump() + "}"));
  auto shortNonce = parse(client_.SealPayload(R"({"data":"short nonce"})", sid, "input"));
  // The text is 8 bytes long. The nonce still decodes as Base64, so it is its length that is
  // wrong, not its encoding.
  shortNonce["nonce"] = crypto::Base64Encode("12345678");
  ASSERT_TRUE(conn_->Send(R"({"type":"input","payload":)" + shortNonce.dump() + "}"));

  // The valid input goes last on the same connection. Once its turn has ended, a stdin with
  // exactly one line shows that none of the earlier frames got through.
  SendSealed(sid, "input", R"({"data":"the real one"})");
  ASSERT_TRUE(WaitStdin(1, 1));
  ASSERT_TRUE(conn_->WaitType("turn-end", 10s));
  auto lines = StdinLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("the real one"));
  EXPECT_TRUE(svc_->IsRunning());
}

TEST_F(RelaySessionTest, InputEdgeCases) {
  Scenario("serve\n");
  const std::string sid = StartRelay();
  Handshake(sid);
  // "/help" is answered here: no turn, nothing for the agent. (Its history
  // push to the relay's address fails, so the answer is logged, with the
  // token removed, instead of sent.)
  size_t before = conn_->Frames().size();
  SendSealed(sid, "input", R"({"data":"/help"})");
  // An empty input still reaches the agent and begins a turn.
  SendSealed(sid, "input", R"({"data":""})");
  auto start = conn_->WaitType("turn-start", 5s, before);
  ASSERT_TRUE(start);
  ASSERT_TRUE(WaitStdin(1, 1));
  auto lines = StdinLines(1);
  // Two inputs were sent and one line arrived: the empty input counts, the slash command does not.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], Not(HasSubstr("/help")));
  // The line is written by another thread, so it is waited for rather than looked up once.
  EXPECT_TRUE(logsReach("[Remote] local slash command error: "));
  // Other control actions are only logged.
  SendSealed(sid, "control", R"({"action":"pause"})");
  SendSealed(sid, "control", R"({"action":"interrupt"})");
  EXPECT_TRUE(svc_->IsRunning());
}

TEST(RelaySystemErrorLine, IsValidJSONWithoutTheLineEnd) {
  // The message has both quotes, which must be escaped, and a trailing CR LF, which must be cut
  // off. The exact text is compared first; parsing it then shows that the escaping gives back the
  // original message.
  std::string line = relaySystemErrorLine("write \"stdin\": broken pipe\r\n");
  EXPECT_EQ(line, R"({"type":"system","subtype":"error","message":"write \"stdin\": broken pipe"})");
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["message"], "write \"stdin\": broken pipe");
}

TEST_F(RelaySessionTest, SessionConfig) {
  Scenario("serve\n");
  // The relay hands out sid_ instead of its usual "relay-s1", so the registered id is the same one
  // the transcript is stored under and the restart is expected to resume.
  relay_.SetRegisterScript(FakeRelay::Registered(sid_));
  const std::string sid = StartRelay();
  // Puts a transcript with one user message in the folder that belongs to work_, before the change
  // that resumes the session.
  WriteFileText(home_ + "/.claude/projects/" + encodeClaudeProjectPath(work_) + "/" + sid_ + ".jsonl",
                R"({"type":"user","message":{"role":"user","content":"hi"}})" "\n");
  Handshake(sid);
  // "plan" on a Claude Code session in "default": no restart, one keepalive
  // that already carries the new mode.
  size_t before = conn_->Frames().size();
  SendSealed(sid, "session-config", R"({"permission_mode":"plan"})");
  // The frames are searched for the new mode, not for the next keepalive, because a keepalive sent
  // before the change may still carry the old one.
  auto k = conn_->WaitFrame(
      [](const std::string& f) { return f.find("\"permission_mode\":\"plan\"") != std::string::npos; }, 5s, before);
  ASSERT_TRUE(k);
  EXPECT_EQ(parse(*k)["type"], "keepalive");
  EXPECT_EQ(svc_->CurrentPermissionMode(), "plan");
  // Each start of the agent gets a run folder of its own, so a missing second folder means that
  // the agent was not restarted.
  EXPECT_FALSE(std::filesystem::exists(RunDir(2)));

  // A model change restarts the agent and resumes its session.
  SendSealed(sid, "session-config", R"({"model":"opus","apply_model":true})");
  // The second run is the restart; its arguments must name both the session to resume and the new
  // model.
  ASSERT_TRUE(WaitRun(2));
  auto argv = Argv(2);
  EXPECT_THAT(argv, ::testing::Contains("--resume"));
  EXPECT_THAT(argv, ::testing::Contains(sid_));
  EXPECT_THAT(argv, ::testing::Contains("opus"));
  EXPECT_TRUE(svc_->IsRunning());
}

TEST_F(RelaySessionTest, CloseCodesOfTheRelay) {
  struct Case {
    uint16_t code;
    // In the WebSocket standard 1000 is a normal closure, 1001 means going away and 1011 is an
    // internal error. The first two are orderly ends, so only the last is logged as a read error.
    // It stands last, so its log line cannot be there yet while the two quiet cases are checked.
    bool logged;
  } cases[] = {{1000, false}, {1001, false}, {1011, true}};
  // The same service runs one agent per case, so the run number goes on counting through the loop.
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const size_t logBefore = allLogs().size();
    Config cfg = RelayConfig();
    auto r = svc_->Start(&cfg);
    ASSERT_TRUE(r);
    ++run;
    ASSERT_TRUE(WaitRun(run));
    conn_ = relay_.WaitConnection(5s);
    ASSERT_TRUE(conn_);
    ASSERT_TRUE(conn_->SendClose(c.code));
    ASSERT_TRUE(WaitStopped(10s));
    ASSERT_TRUE(testing_support::WaitGone(RunPid(run)));
    // The stop logs its end once the agent is gone, the reader its error
    // once it ends: either may come after the test gets here.
    std::string added;
    EXPECT_TRUE(logsReach("[Remote] Session disconnected: relay-s1", logBefore, &added)) << added;
    if (c.logged) {
      EXPECT_TRUE(logsReach("[Remote] WS read error", logBefore, &added)) << added;
    } else {
      // Looks in the text that the wait above stored on its last pass, not in a new read of the
      // logs.
      EXPECT_EQ(added.find("[Remote] WS read error"), std::string::npos) << added;
    }
  }
}

TEST_F(RelaySessionTest, TCPDropEndsTheSession) {
  StartRelay();
  // The connection goes away without a close frame, so the session has to end on the broken
  // connection alone.
  conn_->Drop();
  EXPECT_TRUE(WaitStopped(ServiceTestPeer(*svc_).timing().relayKeepalive + 5s));
  EXPECT_TRUE(testing_support::WaitGone(RunPid(1)));
}

// The content keys of a connection are dropped when it ends, by a drop of
// the relay as by a stop.
class forgetCountingProtector : public remote::contentProtector {
 public:
  // Wraps a protector and passes every call on unchanged, so the session works as before while
  // ForgetKeys is counted. Shared ownership keeps the wrapped protector alive after the port it
  // came from is replaced.
  explicit forgetCountingProtector(std::shared_ptr<remote::contentProtector> inner) : inner_(std::move(inner)) {}
  Result<std::vector<protocol::SessionHistoryMessage>> ProtectHistoryBatch(
      std::string_view sessionID, const std::vector<protocol::SessionHistoryMessage>& messages) override {
    return inner_->ProtectHistoryBatch(sessionID, messages);
  }
  Result<protocol::Payload> ProtectPayload(std::string_view sessionID, std::string_view kind,
                                           const protocol::Payload& payload, bool management) override {
    return inner_->ProtectPayload(sessionID, kind, payload, management);
  }
  Result<void> DecodePayload(std::string_view sessionID, std::string_view kind, const protocol::Payload& payload,
                             bool management,
                             const std::function<Result<void>(std::string_view json)>& decodeInto) override {
    return inner_->DecodePayload(sessionID, kind, payload, management, decodeInto);
  }
  Result<protocol::SessionKeyResponsePayload> BuildSessionKeyResponse(
      std::string_view sessionID, const protocol::SessionKeyRequestPayload& request) override {
    return inner_->BuildSessionKeyResponse(sessionID, request);
  }
  void ForgetKeys() override {
    // Counted before the call is passed on, so a test that sees the count rise may be a moment
    // ahead of the actual removal.
    ++forgotten;
    inner_->ForgetKeys();
  }
  // Atomic because the test polls it while the service may be ending the session on another
  // thread.
  std::atomic<int> forgotten{0};

 private:
  std::shared_ptr<remote::contentProtector> inner_;
};

// Puts a counting protector over the running session's own.
std::shared_ptr<forgetCountingProtector> CountForgetting(Service& svc) {
  ServiceTestPeer peer(svc);
  // The service's own lock is held from reading the port until the new one is in place, so the
  // service cannot change it in between.
  base::MutexLock lock(peer.mu());
  auto relay = relayOutboundOf(peer.port());
  // Null tells the caller that there is nothing to wrap, so this has to be called after the
  // session has started; the tests assert on the result.
  if (!relay || !relay->Protector()) return nullptr;
  auto counting = std::make_shared<forgetCountingProtector>(relay->Protector());
  peer.port() = relay->WithProtector(counting);
  return counting;
}

TEST_F(RelaySessionTest, ContentKeysGoWhenTheRelayDrops) {
  StartRelay();
  // The protector is swapped while the session runs and before the drop, otherwise the count would
  // miss the call.
  auto counting = CountForgetting(*svc_);
  ASSERT_TRUE(counting);
  conn_->Drop();
  ASSERT_TRUE(WaitStopped(ServiceTestPeer(*svc_).timing().relayKeepalive + 5s));
  // The session counts as stopped before its disconnect path has run to the
  // end, where the keys go: wait for them.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (counting->forgotten.load() < 1 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  // At least one call is required, not exactly one, so the test allows more than one step of the
  // disconnect to drop the keys.
  EXPECT_GE(counting->forgotten.load(), 1);
}

TEST_F(RelaySessionTest, ContentKeysGoWhenTheSessionStops) {
  StartRelay();
  auto counting = CountForgetting(*svc_);
  ASSERT_TRUE(counting);
  ASSERT_TRUE(svc_->Stop());
  // Checked without a wait, unlike after a drop: the keys must be gone by the time Stop returns.
  EXPECT_GE(counting->forgotten.load(), 1);
}

TEST_F(RelaySessionTest, StopSendsLifecycleAndCloseFrame) {
  StartRelay();
  // The spaces around the reason are there to be trimmed; the lifecycle frame below must carry
  // "user-stop" without them.
  ASSERT_TRUE(svc_->StopWithReason(" user-stop "));
  ASSERT_TRUE(conn_->WaitEnded(5s));
  // The frames stay readable after the connection has ended, so the lifecycle frame can be looked
  // up once everything has been received.
  auto lifecycle = conn_->WaitType("session-lifecycle", 1s);
  ASSERT_TRUE(lifecycle);
  EXPECT_EQ(parse(*lifecycle)["payload"]["state"], "stopped");
  EXPECT_EQ(parse(*lifecycle)["payload"]["reason"], "user-stop");
  EXPECT_EQ(conn_->ClientCloseCode(), 1000);
  EXPECT_FALSE(svc_->IsRunning());
}

TEST_F(RelaySessionTest, StopAgainstASilentRelayIsBounded) {
  StartRelay();
  // From here on the relay does not answer, so Stop cannot count on a reply to its close frame and
  // must give up by itself.
  conn_->Freeze();
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc_->Stop());
  auto took = std::chrono::steady_clock::now() - started;
  // The close answer is waited for 800 ms; the agent's grace comes on top.
  EXPECT_LT(took, 8s);
  EXPECT_FALSE(svc_->IsRunning());
}

// ---------------------------------------------------------------------------
// wss and proxies

class RelayTLSTest : public RelaySessionTest {
 protected:
  // Calls the set-up of SessionTest directly and passes over that of RelaySessionTest, so the
  // plain relay_ is not started and the timings have to be set again here.
  void SetUp() override {
    SessionTest::SetUp();
    // The object's address in the name keeps this fixture's folder apart from others under the
    // same home.
    certsDir_ = home_ + "/certs-" + std::to_string(reinterpret_cast<uintptr_t>(this));
    std::filesystem::create_directories(certsDir_);
    certs_ = fakes::MakeTestCertificates(certsDir_, {"relay.test"}, {"127.0.0.1"});
    tls_ = std::make_unique<FakeRelay>(certs_);
    ASSERT_TRUE(tls_->Start());
    auto& t = ServiceTestPeer(*svc_).timing();
    t.relayKeepalive = 400ms;
    t.relayCloseAnswer = 800ms;
    t.relayDial = 5s;
  }
  // The variables belong to the whole process. Clearing them here, not at the end of a test, also
  // covers a test that an ASSERT leaves early.
  void TearDown() override {
    env::Unset("HTTPS_PROXY");
    env::Unset("https_proxy");
    env::Unset("NO_PROXY");
    RelaySessionTest::TearDown();
  }

  std::string certsDir_;
  fakes::TestCertificates certs_;
  std::unique_ptr<FakeRelay> tls_;
};

TEST_F(RelayTLSTest, WSSToANameThroughTheProxy) {
  fakes::FakeConnectProxy proxy(tls_->Port());
  ASSERT_TRUE(proxy.Start());
  env::Set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.Port()));
  // Must be set before Start, because the handshake checks the relay's certificate against this
  // file.
  ServiceTestPeer(*svc_).timing().relayCAFile = certs_.caFile;
  Config c = RelayConfig();
  // The name goes to the proxy in the CONNECT line and is not resolved here, so the test works
  // without a DNS entry for it.
  c.ServerURL = "https://relay.test:" + std::to_string(tls_->Port());
  auto r = svc_->Start(&c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(WaitRun(1));
  auto conn = tls_->WaitConnection(5s);
  ASSERT_TRUE(conn);
  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0], HasSubstr("CONNECT relay.test:" + std::to_string(tls_->Port()) + " HTTP/1.1"));
  // The proxy sees only the host and port. The request path with the token travels inside the TLS
  // tunnel.
  EXPECT_THAT(requests[0], Not(HasSubstr("token")));
  EXPECT_TRUE(svc_->Stop());
}

TEST_F(RelayTLSTest, CertificatesThatAreRefused) {
  struct Case {
    std::string name;
    // An empty path leaves the choice of CA to the system store.
    std::string caFile;
    std::string server;
  } cases[] = {
      {"system store does not know the test CA", "", "wss://127.0.0.1:" + std::to_string(tls_->Port())},
      {"another name", certs_.caFile, "wss://localhost:" + std::to_string(tls_->Port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceTestPeer(*svc_).timing().relayCAFile = c.caFile;
    Config cfg = RelayConfig();
    cfg.ServerURL = c.server;
    auto r = svc_->Start(&cfg);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("failed to connect server: websocket tls handshake"));
    EXPECT_THAT(r.error().message(), HasSubstr("certificate verify failed"));
    // The error must not quote the request path, because the token stands in the query right
    // behind it.
    EXPECT_THAT(r.error().message(), Not(HasSubstr("/ws/terminal")));
    EXPECT_FALSE(svc_->IsRunning());
  }
  // The same address with the test CA is accepted.
  ServiceTestPeer(*svc_).timing().relayCAFile = certs_.caFile;
  Config ok = RelayConfig();
  ok.ServerURL = "wss://127.0.0.1:" + std::to_string(tls_->Port());
  auto r = svc_->Start(&ok);
  EXPECT_TRUE(r) << r.error().message();
}

TEST(ProxyFor, ChoosesAsGoDoes) {
  struct Case {
    std::string https, http, noProxy;
    bool tls;
    std::string host;
    std::string want;  // "host:port" or "" for direct
  } cases[] = {
      {"http://p:3128", "", "", true, "relay.example.com", "p:3128"},
      {"p:3128", "", "", true, "relay.example.com", "p:3128"},
      {"", "http://h:8080", "", true, "relay.example.com", ""},
      {"", "http://h:8080", "", false, "relay.example.com", "h:8080"},
      {"http://p:3128", "", "", true, "localhost", ""},
      {"http://p:3128", "", "", true, "127.0.0.1", ""},
      {"http://p:3128", "", "", true, "::1", ""},
      {"http://p:3128", "", "*", true, "relay.example.com", ""},
      {"http://p:3128", "", "example.com", true, "relay.example.com", ""},
      {"http://p:3128", "", "example.com", true, "example.com", ""},
      {"http://p:3128", "", ".example.com", true, "example.com", "p:3128"},
      {"http://p:3128", "", "ample.com", true, "relay.example.com", "p:3128"},
      {"http://p:3128", "", "10.0.0.0/8", true, "10.1.2.3", ""},
      {"http://p:3128", "", "example.com:80", true, "example.com", "p:3128"},
      {"http://p", "", "", true, "relay.example.com", "p:80"},
  };
  for (const auto& c : cases) {
    // All three are set in every round, if only to an empty value, so nothing is left over from
    // the previous case.
    env::Set("HTTPS_PROXY", c.https);
    env::Set("HTTP_PROXY", c.http);
    env::Set("NO_PROXY", c.noProxy);
    // The port is 443 in every case, which is why the entry "example.com:80" does not match and
    // the proxy is still used.
    auto p = ws::ProxyFor(c.tls, c.host, 443);
    ASSERT_TRUE(p) << p.error().message();
    std::string got = *p ? (*p)->host + ":" + std::to_string((*p)->port) : "";
    EXPECT_EQ(got, c.want) << c.host << " https=" << c.https << " no=" << c.noProxy;
  }
  // Lower-case forms count when the upper-case ones are empty.
  env::Set("HTTPS_PROXY", "");
  env::Set("https_proxy", "http://user:pw@low:1");
  env::Set("NO_PROXY", "");
  auto low = ws::ProxyFor(true, "relay.example.com", 443);
  ASSERT_TRUE(low && *low);
  EXPECT_EQ((*low)->host, "low");
  // The user and password of the proxy URL become a ready Basic header value and are no longer
  // part of the host.
  EXPECT_EQ((*low)->authorization, "Basic " + crypto::Base64Encode("user:pw"));
  env::Set("https_proxy", "socks5://s:1");
  // A proxy scheme that is not supported must be an error. Treating it as "no proxy" would connect
  // directly against the user's setting.
  EXPECT_FALSE(ws::ProxyFor(true, "relay.example.com", 443));
  for (const char* n : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "NO_PROXY"}) env::Unset(n);
}

}  // namespace
}  // namespace veltrix::remote
