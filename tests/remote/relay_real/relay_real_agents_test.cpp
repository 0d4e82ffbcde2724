// Relay sessions of the real `claude` and `codex` programs (installed by
// scripts/bootstrap), offline: their model APIs are the loopback stand-ins,
// the relay is the fake relay and the remote client is relay_client. Each
// test is skipped when its program is not installed.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/uuid.h"
#include "fakes/fake_anthropic/fake_anthropic.h"
#include "fakes/fake_openai/fake_openai.h"
#include "fakes/fake_relay/fake_relay.h"
#include "fakes/relay_client/relay_client.h"
#include "remote/runtime/service.h"
#include "remote/support/service_test_peer.h"
#include "remote/support/session_harness.h"
#include "support/procs.h"

namespace veltrix::remote {
namespace {

using fakes::FakeRelay;
using fakes::FakeRelayConnection;
using fakes::RelayClient;
using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// The real programs start slowly (node) on a loaded machine.
constexpr milliseconds kTurnLimit{90000};
constexpr milliseconds kStartLimit{60000};

const std::string kToken = "real-agent-token";

std::string ProgramPath(const char* envName, const char* builtIn) {
  const char* e = std::getenv(envName);
  if (e != nullptr && *e != '\0') return e;
  return builtIn;
}

nlohmann::json parse(const std::string& frame) { return nlohmann::json::parse(frame); }

// Leaves HOME, TMPDIR and the stand-in's variables as they were found.
class RelayRealAgent : public ::testing::Test {
 protected:
  // Skips (true) when `program` is not installed; otherwise a private HOME
  // with a working folder, and the fake relay running.
  bool Prepare(const std::string& program, const char* what) {
    if (::access(program.c_str(), X_OK) != 0) {
      skipReason_ = std::string(what) + " is not installed at " + program +
                    " (scripts/bootstrap installs it); skipping the real-agent relay test";
      return false;
    }
    home_ = testing_support::MakeTempDir("veltrix-relay-real");
    EXPECT_FALSE(home_.empty());
    work_ = home_ + "/work";
    std::filesystem::create_directories(work_);
    std::filesystem::create_directories(home_ + "/tmp");
    for (const char* name : {"HOME", "TMPDIR"}) saved_.emplace_back(name, env::Get(name));
    env::Set("HOME", home_);
    env::Set("TMPDIR", home_ + "/tmp");
    EXPECT_TRUE(relay_.Start());
    return true;
  }

  void SetEnvEntries(const std::vector<std::string>& entries) {
    for (const auto& kv : entries) {
      auto eq = kv.find('=');
      const std::string name = kv.substr(0, eq);
      saved_.emplace_back(name, env::Get(name));
      env::Set(name, kv.substr(eq + 1));
    }
  }

  void TearDown() override {
    if (svc_) (void)svc_->Stop();
    if (agentPid_ > 0) {
      bool gone = testing_support::WaitGone(agentPid_, milliseconds(10000));
      EXPECT_TRUE(gone) << "agent " << agentPid_ << " survived the test";
      if (!gone) ::kill(-agentPid_, SIGKILL);
    }
    svc_.reset();
    relay_.Stop();
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second.empty()) {
        env::Unset(it->first);
      } else {
        env::Set(it->first, it->second);
      }
    }
    if (!home_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(home_, ec);
    }
  }

  Config RelayConfig(const std::string& program) {
    Config c;
    c.Command = program;
    c.WorkingDir = work_;
    c.SessionID = uuid::NewV4();
    c.ServerURL = "http://127.0.0.1:" + std::to_string(relay_.Port());
    c.Token = kToken;
    c.TrustedClientKeys = {client_.PublicKeyBase64()};
    return c;
  }

  // Starts the relay session and takes the relay's side of it; the agent's
  // pid is kept for the checks after the stop.
  std::string StartRelay(Config c) {
    svc_ = std::make_unique<Service>();
    auto r = svc_->Start(&c);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return "";
    {
      base::MutexLock lock(ServiceTestPeer(*svc_).mu());
      if (ServiceTestPeer(*svc_).cmd()) agentPid_ = ServiceTestPeer(*svc_).cmd()->pid();
    }
    EXPECT_GT(agentPid_, 0);
    conn_ = relay_.WaitConnection(10s);
    EXPECT_TRUE(conn_);
    return *r;
  }

  void Handshake(const std::string& sid) {
    ASSERT_TRUE(conn_->Send(R"({"type":"session-key-request","payload":)" + client_.KeyRequestPayload("k1", "") +
                            "}"));
    auto reply = conn_->WaitType("session-key-response", 10s);
    ASSERT_TRUE(reply);
    ASSERT_EQ(client_.AcceptKeyResponse(parse(*reply)["payload"].dump(), sid, "k1"), "");
  }

  void SendSealed(const std::string& sid, const std::string& type, const std::string& payload) {
    ASSERT_TRUE(conn_->Send(R"({"type":")" + type + R"(","payload":)" + client_.SealPayload(payload, sid, type) +
                            "}"));
  }

  // The opened payload of a sealed frame; fails the test when it does not open.
  nlohmann::json OpenFrame(const std::string& frame, const std::string& sid) {
    auto j = parse(frame);
    const std::string type = j.value("type", "");
    auto opened = client_.OpenPayload(j["payload"].dump(), sid, type);
    EXPECT_TRUE(opened) << "a sealed " << type << " does not open: " << frame;
    return opened ? nlohmann::json::parse(*opened) : nlohmann::json::object();
  }

  // The assistant texts of the agent lines the relay received sealed.
  std::string AssistantText(const std::string& sid) {
    std::string out;
    for (const auto& frame : conn_->Frames()) {
      if (parse(frame).value("type", "") != "text") continue;
      auto line = nlohmann::json::parse(OpenFrame(frame, sid).value("data", ""), nullptr, false);
      if (!line.is_object() || line.value("type", "") != "assistant") continue;
      for (const auto& block : line["message"].value("content", nlohmann::json::array())) {
        if (block.value("type", "") == "text") out += block.value("text", "") + "\n";
      }
    }
    return out;
  }

  // Stops the session; then neither the agent nor anything it started, by
  // its group or by working in the test's folder, may live (bounded wait).
  void StopAndExpectNoProcess() {
    ASSERT_TRUE(svc_->Stop());
    EXPECT_FALSE(svc_->IsRunning());
    EXPECT_TRUE(testing_support::WaitGone(agentPid_, milliseconds(5000))) << "agent " << agentPid_ << " survived";
    auto end = std::chrono::steady_clock::now() + 5s;
    std::vector<pid_t> left;
    do {
      left.clear();
      for (const auto& p : testprocs::AllProcesses(true)) {
        if (p.Live() && p.pid != ::getpid() && p.cwd.rfind(work_, 0) == 0) left.push_back(p.pid);
      }
      if (left.empty()) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    EXPECT_THAT(left, ::testing::IsEmpty()) << "processes left in " << work_;
    EXPECT_TRUE(conn_->WaitEnded(10s)) << "the relay socket stays open after the stop";
  }

  std::string skipReason_;
  std::string home_;
  std::string work_;
  std::vector<std::pair<std::string, std::string>> saved_;
  FakeRelay relay_;
  RelayClient client_;
  std::shared_ptr<FakeRelayConnection> conn_;
  std::unique_ptr<Service> svc_;
  pid_t agentPid_ = -1;
};

TEST_F(RelayRealAgent, ClaudeTurnWithAPermissionSealedEndToEnd) {
  fakes::FakeAnthropic model;
  if (!Prepare(ProgramPath("VELTRIX_CLAUDE", CLAUDE_PATH), "Claude Code")) GTEST_SKIP() << skipReason_;
  ASSERT_TRUE(model.Start());
  SetEnvEntries(model.ClaudeEnv(home_));
  relay_.SetRegisterScript(FakeRelay::Registered("relay-claude-1"));
  // The relay's address also takes the history pushes.
  fakes::FakeConnectProxy front(relay_.Port());
  ASSERT_TRUE(front.Start());
  Config c = RelayConfig(ProgramPath("VELTRIX_CLAUDE", CLAUDE_PATH));
  c.ServerURL = "http://127.0.0.1:" + std::to_string(front.Port());

  const std::string sid = StartRelay(c);
  ASSERT_EQ(sid, "relay-claude-1");
  ASSERT_TRUE(conn_);
  Handshake(sid);
  SendSealed(sid, "input", R"({"data":"USE_TOOL please write a file"})");

  auto start = conn_->WaitType("turn-start", kStartLimit);
  ASSERT_TRUE(start) << "no turn-start";
  EXPECT_EQ(parse(*start)["sid"], sid);

  // The agent asks before running its tool; the remote client allows it.
  auto ask = conn_->WaitType("permission-request", kTurnLimit);
  ASSERT_TRUE(ask) << "no permission-request";
  auto request = OpenFrame(*ask, sid);
  EXPECT_EQ(request.value("tool", ""), "Bash");
  EXPECT_EQ(request.value("summary", ""), "echo hi > made_by_tool.txt && cat made_by_tool.txt");
  const std::string requestID = request.value("request_id", "");
  ASSERT_FALSE(requestID.empty());
  nlohmann::json allow = {{"request_id", requestID}, {"approved", true}};
  SendSealed(sid, "permission-response", allow.dump());

  auto end = conn_->WaitType("turn-end", kTurnLimit);
  ASSERT_TRUE(end) << "no turn-end";
  EXPECT_EQ(parse(*end)["payload"]["status"], "completed");
  EXPECT_TRUE(std::filesystem::exists(work_ + "/made_by_tool.txt"));

  // The stand-in's reply after the tool result reached the client sealed,
  // and no frame holds the conversation in the clear (a request shows only
  // its id, tool and summary).
  const std::string text = AssistantText(sid);
  EXPECT_THAT(text, HasSubstr("Tool result seen: [tool_result] hi"));
  for (const auto& f : conn_->Frames()) {
    EXPECT_THAT(f, Not(HasSubstr("USE_TOOL")));
    EXPECT_THAT(f, Not(HasSubstr("Tool result seen")));
    EXPECT_THAT(f, Not(HasSubstr("[tool_result]")));
  }
  auto meta = parse(*ask)["payload"]["meta"];
  EXPECT_EQ(meta, (nlohmann::json{{"request_id", requestID},
                                  {"summary", "echo hi > made_by_tool.txt && cat made_by_tool.txt"},
                                  {"tool", "Bash"}}));
  // The history the agent's lines made went to the service sealed.
  ASSERT_FALSE(front.Posts().empty());
  for (const auto& post : front.Posts()) {
    EXPECT_THAT(post, Not(HasSubstr("USE_TOOL")));
    EXPECT_THAT(post, Not(HasSubstr("Tool result seen")));
  }
  // Order on the wire: turn-start, the request, turn-end.
  std::vector<std::string> order;
  for (const auto& f : conn_->Frames()) {
    const std::string type = parse(f).value("type", "");
    if (type == "turn-start" || type == "permission-request" || type == "turn-end") order.push_back(type);
  }
  EXPECT_THAT(order, ::testing::ElementsAre("turn-start", "permission-request", "turn-end"));

  StopAndExpectNoProcess();
}

TEST_F(RelayRealAgent, CodexRegisterCarriesTheThreadID) {
  fakes::FakeOpenAI model;
  if (!Prepare(ProgramPath("VELTRIX_CODEX", CODEX_PATH), "the Codex CLI")) GTEST_SKIP() << skipReason_;
  ASSERT_TRUE(model.Start());
  std::filesystem::create_directories(home_ + "/codex");
  SetEnvEntries(model.CodexEnv(home_ + "/codex"));
  relay_.SetRegisterScript(FakeRelay::Registered("relay-codex-1"));

  Config c = RelayConfig(ProgramPath("VELTRIX_CODEX", CODEX_PATH));
  const std::string sid = StartRelay(c);
  ASSERT_EQ(sid, "relay-codex-1");
  ASSERT_TRUE(conn_);
  const std::string thread = svc_->RuntimeSessionID();
  ASSERT_FALSE(thread.empty()) << "the app-server reported no thread";

  auto frames = conn_->Frames();
  ASSERT_FALSE(frames.empty());
  auto reg = parse(frames[0]);
  EXPECT_EQ(reg["type"], "register");
  EXPECT_EQ(reg["payload"].value("runtime_session_id", ""), thread);
  EXPECT_EQ(reg["payload"].value("command", ""), c.Command);
  EXPECT_EQ(reg["payload"].value("cwd", ""), work_);

  StopAndExpectNoProcess();
}

}  // namespace
}  // namespace veltrix::remote
