// The read-only views through the fake relay: a remote client obtains the
// session's content key, sends sealed file, git and catalogue requests, and
// gets exactly one sealed reply per request, also when fifty arrive at once.
#include <map>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/strings.h"
#include "fakes/fake_relay/fake_relay.h"
#include "fakes/relay_client/relay_client.h"
#include "remote/session/session_fixture.h"

namespace veltrix::remote {
namespace {

using fakes::FakeRelay;
using fakes::FakeRelayConnection;
using fakes::RelayClient;
using nlohmann::json;
using namespace std::chrono_literals;

// Plays the remote client against a session service that has dialled a fake relay. The fixture
// makes the session's folder a git repository, StartRelay starts the service and keeps its relay
// connection, and Handshake must follow, because sealing requests and opening replies rest on the
// key it accepts. Requests then go out through SendSealed, while Replies reads the connection's
// recorded frames afresh on each call, so its counts cover the whole run. One test sends a request
// of each type and reads the answers; the other sends fifty without waiting in between and counts
// replies by id.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new SessionTestHome);

class ViewsRelayTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_TRUE(relay_.Start());
    // These bounds are set while the service is still idle; StartRelay starts it later, so the
    // relay connection begins with them in place.
    auto& t = ServiceTestPeer(*svc_).timing();
    t.relayKeepalive = 400ms;
    t.relayCloseAnswer = 800ms;
    t.relayRegisterReply = testing_sanitizer::Bound(std::chrono::milliseconds(1500));
    t.relayDial = 5s;
    // The session's folder is a repository with one commit and one change.
    for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) env::Set(name, "Ann");
    // git refuses to commit without an identity, and the variables supply one on a machine that
    // has no git configuration.
    for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) env::Set(name, "ann@example.com");
    Git({"init", "-q", "-b", "main"});
    WriteFileText(work_ + "/a.txt", "one\n");
    Git({"add", "-A"});
    Git({"commit", "-q", "-m", "first"});
    // Left uncommitted on purpose: the status lists a.txt and the diff holds "+two", while the log
    // still has the single commit "first".
    WriteFileText(work_ + "/a.txt", "two\n");
  }

  // Runs git inside work_ by way of -C, so the test's own working directory doesn't matter. The
  // assertion ends this helper alone; a caller carries on with its next command after a failure.
  void Git(std::vector<std::string> args) {
    process::Options o;
    o.argv = {"git", "-C", work_};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stderr_to_stdout = true;
    auto r = process::Run(o, std::chrono::seconds(60));
    ASSERT_TRUE(r && r->status.Success()) << strings::Join(args, " ");
  }

  // Returns the session id, or "" when the start fails. A function with a return value can't use
  // ASSERT macros, so callers must check the id before they go on to use conn_.
  std::string StartRelay() {
    Config c = BaseConfig();
    // The port is known once SetUp has started the relay, so the URL is put together here.
    c.ServerURL = "http://127.0.0.1:" + std::to_string(relay_.Port());
    c.Token = "views-token";
    c.TrustedClientKeys = {client_.PublicKeyBase64()};
    auto r = svc_->Start(&c);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return "";
    EXPECT_TRUE(WaitRun(1));
    conn_ = relay_.WaitConnection(5s);
    EXPECT_TRUE(conn_);
    return *r;
  }

  // Asks for the content key under request id "k1" and hands the answer to the client, which
  // returns an error text; "" means the key was accepted.
  void Handshake(const std::string& sid) {
    ASSERT_TRUE(conn_->Send(R"({"type":"session-key-request","payload":)" + client_.KeyRequestPayload("k1", "") +
                            "}"));
    auto reply = conn_->WaitType("session-key-response", 5s);
    ASSERT_TRUE(reply);
    ASSERT_EQ(client_.AcceptKeyResponse(json::parse(*reply)["payload"].dump(), sid, "k1"), "");
  }

  bool SendSealed(const std::string& sid, const std::string& type, const std::string& payload) {
    // The clear frame names the session "other" while the payload is sealed for the real sid.
    // Replies expects the real sid on each answer, so a service that echoed the outer value would
    // fail there.
    return conn_->Send(R"({"type":")" + type + R"(","sid":"other","payload":)" +
                       client_.SealPayload(payload, sid, type) + "}");
  }

  // The opened payloads of every view reply so far, by request id; a reply
  // that does not open counts under "<sealed>".
  std::multimap<std::string, json> Replies(const std::string& sid, std::vector<std::string>* types = nullptr) {
    std::multimap<std::string, json> out;
    for (const auto& frame : conn_->Frames()) {
      auto j = json::parse(frame);
      const std::string type = j.value("type", "");
      // The key answer also ends in "-response", so it has to be left out by name or the Handshake
      // would count as a view reply.
      if (!strings::HasSuffix(type, "-response") || type == "session-key-response") continue;
      EXPECT_EQ(j["sid"], sid) << frame;
      EXPECT_FALSE(j["payload"].contains("request_id")) << "a reply travelled in clear: " << frame;
      auto opened = client_.OpenPayload(j["payload"].dump(), sid, type);
      if (!opened) {
        // An unopened reply still adds to the size, so WaitReplies can finish and the test can
        // then report it by its key.
        out.emplace("<sealed>", json());
        continue;
      }
      auto payload = json::parse(*opened);
      if (types != nullptr) types->push_back(type);
      // A multimap keeps both replies if one request is answered twice; a plain map would hide the
      // second.
      out.emplace(payload.value("request_id", ""), payload);
    }
    return out;
  }

  // Waits for at least n replies, not exactly n. Callers therefore pause and count again
  // afterwards to catch a surplus one.
  bool WaitReplies(const std::string& sid, size_t n, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Replies(sid).size() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // One request of each view type, with id `id`.
  static std::vector<std::pair<std::string, std::string>> EveryView(const std::string& id) {
    // The order matters: the first test ties ids v0 to v7 to these positions. The id is pasted in
    // unescaped, so it must hold no quotes or backslashes.
    return {
        {"list-dir", R"({"path":"","request_id":")" + id + R"("})"},
        {"read-file", R"({"path":"nothing-here.txt","request_id":")" + id + R"("})"},
        {"git-status", R"({"path":"","request_id":")" + id + R"("})"},
        {"git-diff", R"({"path":"","file_path":"a.txt","request_id":")" + id + R"("})"},
        {"git-log", R"({"path":"","limit":3,"request_id":")" + id + R"("})"},
        {"git-commit-detail", R"({"path":"","commit":"HEAD","request_id":")" + id + R"("})"},
        {"list-commands", R"({"query":"zzz","request_id":")" + id + R"("})"},
        {"list-skills", R"({"request_id":")" + id + R"("})"},
    };
  }

  // The relay is started in SetUp; conn_ stays null until StartRelay has run.
  FakeRelay relay_;
  RelayClient client_;
  std::shared_ptr<FakeRelayConnection> conn_;
};

TEST_F(ViewsRelayTest, EveryViewGetsOneSealedReply) {
  Scenario("serve\n");
  const std::string sid = StartRelay();
  ASSERT_FALSE(sid.empty());
  Handshake(sid);
  auto views = EveryView("");
  for (size_t i = 0; i < views.size(); i++) {
    std::string payload = views[i].second;
    // Replaces the 15 characters of "request_id":"" with a numbered id, so the third entry, at
    // index 2, asks as "v2".
    payload.replace(payload.find(R"("request_id":"")"), 15, R"("request_id":"v)" + std::to_string(i) + R"(")");
    ASSERT_TRUE(SendSealed(sid, views[i].first, payload));
  }
  ASSERT_TRUE(WaitReplies(sid, views.size(), 30s));
  std::this_thread::sleep_for(200ms);  // a second reply would show now
  std::vector<std::string> types;
  auto replies = Replies(sid, &types);
  ASSERT_EQ(replies.size(), views.size());
  EXPECT_EQ(replies.count("<sealed>"), 0u);
  for (size_t i = 0; i < views.size(); i++) {
    const std::string id = "v" + std::to_string(i);
    ASSERT_EQ(replies.count(id), 1u) << id;
  }
  // Eight replies and eight distinct types together mean that each type came back exactly once.
  EXPECT_EQ(std::set<std::string>(types.begin(), types.end()),
            (std::set<std::string>{"list-dir-response", "read-file-response", "git-status-response",
                                   "git-diff-response", "git-log-response", "git-commit-detail-response",
                                   "list-commands-response", "list-skills-response"}));

  // What the answers say.
  const json listed = replies.find("v0")->second;
  // The empty path resolved to the home folder here, whereas the git requests below answered
  // theirs from the repository made in SetUp.
  EXPECT_EQ(listed["path"], home_);
  EXPECT_TRUE(replies.find("v1")->second.contains("error"));
  EXPECT_EQ(replies.find("v2")->second["files"][0]["path"], "a.txt");
  EXPECT_THAT(replies.find("v3")->second["diff"].get<std::string>(), ::testing::HasSubstr("+two"));
  EXPECT_EQ(replies.find("v4")->second["commits"].size(), 1u);
  EXPECT_EQ(replies.find("v5")->second["subject"], "first");
  EXPECT_EQ(replies.find("v6")->second["commands"], json::array());
  EXPECT_EQ(replies.find("v7")->second["skills"], json::array());
}

TEST_F(ViewsRelayTest, FiftyRequestsAtOnce) {
  Scenario("serve\n");
  const std::string sid = StartRelay();
  ASSERT_FALSE(sid.empty());
  Handshake(sid);
  for (int i = 0; i < 50; i++) {
    auto views = EveryView("c" + std::to_string(i));
    // Cycles through the eight types: 50 = 6 * 8 + 2, so list-dir and read-file go out seven times
    // and the others six. Request c48, for example, is a list-dir again.
    const auto& [type, payload] = views[size_t(i) % views.size()];
    ASSERT_TRUE(SendSealed(sid, type, payload));
  }
  ASSERT_TRUE(WaitReplies(sid, 50, 120s)) << Replies(sid).size() << " replies";
  std::this_thread::sleep_for(200ms);
  auto replies = Replies(sid);
  EXPECT_EQ(replies.size(), 50u);
  for (int i = 0; i < 50; i++) EXPECT_EQ(replies.count("c" + std::to_string(i)), 1u) << i;
  // Answering is not enough; the session must also have survived the burst.
  EXPECT_TRUE(svc_->IsRunning());
}

}  // namespace
}  // namespace veltrix::remote
