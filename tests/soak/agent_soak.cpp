// agent_soak: kills an app running agent sessions, again and again.
//
//   agent_soak [--agent fake|claude] [--kills N] [--seed S]
//
// Each round starts this program again as the "app" (--app): a desktop
// agentapp::Service on a private HOME that opens a session and sends one
// input after another, printing "ACK <session> <text>" once SendInput
// accepted an input. The driver SIGKILLs the app at a random point of a turn
// (seeded; the seed is printed) and checks within 2 s that no process of the
// agents' groups, and none working in the sessions' folder, is left (zombies
// count as gone), that the model stand-in sees no request once they are
// gone (the real `claude` against a loopback stand-in: a request between the
// kill and the watchdog's kill of the agents' groups can still come, and is
// counted), and that the store
// (~/.veltrix/agent_sessions.json and its journal, read as the App reads
// them) parses and holds every acknowledged input. The fake agent starts a grandchild that ignores SIGTERM.
//
// Every other round kills the app inside the first 300 ms of a turn (the
// first or the second of its session), when Claude Code may have left a
// transcript without a conversation. After every kill the killed session is
// sent an input again by a new app (--answer), which waits for the turn's
// end: the session must answer (an assistant message after the input, no
// error), whatever the kill left behind.
//
// Exit status 0 when every round passed, 1 when one failed, 77 when the
// real `claude` is asked for and not installed.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/process.h"
#include "support/procs.h"
#include "fakes/fake_anthropic/fake_anthropic.h"
#include "foundation/clientconfig/clientconfig.h"
#include "desktop/sessionstore/session_store.h"
#include "services/agentapp/agentapp.h"
#include "services/agentapp/stored_session.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using veltrix::process::Child;

// ---------------------------------------------------------------------------
// The app

int RunApp(const std::string& work, const std::string& agent, const std::string& round) {
  using namespace veltrix;
  clientconfig::SetDesktopMode(true);
  agentapp::Options o;
  o.App.Context = [] {
    return std::shared_ptr<appctx::ShellContext>(reinterpret_cast<appctx::ShellContext*>(1), [](auto*) {});
  };
  o.App.Emit = [](const appctx::ContextPtr&, const std::string&, const std::string&) {};
  o.FindCommand = [agent](std::string_view) { return agent; };
  auto svc = agentapp::NewService(std::move(o));
  agentapp::CreateSessionRequestDTO req;
  req.Runtime = "claude";
  req.WorkingDir = work;
  auto s = svc->CreateSession(req);
  if (!s) {
    std::fprintf(stderr, "create session: %s\n", s.error().message().c_str());
    return 1;
  }
  for (int turn = 0;; ++turn) {
    const std::string text = "SLOW soak round " + round + " turn " + std::to_string(turn);
    auto sent = svc->SendInput({s->ID, text});
    if (!sent) {
      std::fprintf(stderr, "send input: %s\n", sent.error().message().c_str());
      return 1;
    }
    std::printf("ACK %s %s\n", s->ID.c_str(), text.c_str());
    std::fflush(stdout);
    const auto end = Clock::now() + 60s;
    for (;;) {
      auto now = svc->GetSession(s->ID);
      if (now && !now->PendingTurn) break;
      if (Clock::now() > end) {
        std::fprintf(stderr, "turn did not end\n");
        return 1;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
}

// Sends one input to the stored session `id` and waits for its answer:
// prints "ACK" as RunApp does, then "ANSWERED <ms>", and exits 0; exits 1
// with what went wrong when the turn ends without an answer or with an error.
int RunAnswer(const std::string& agent, const std::string& id) {
  using namespace veltrix;
  clientconfig::SetDesktopMode(true);
  agentapp::Options o;
  o.App.Context = [] {
    return std::shared_ptr<appctx::ShellContext>(reinterpret_cast<appctx::ShellContext*>(1), [](auto*) {});
  };
  o.App.Emit = [](const appctx::ContextPtr&, const std::string&, const std::string&) {};
  o.FindCommand = [agent](std::string_view) { return agent; };
  auto svc = agentapp::NewService(std::move(o));
  const std::string text = "soak answer check for " + id;
  const auto start = Clock::now();
  auto sent = svc->SendInput({id, text});
  if (!sent) {
    std::fprintf(stderr, "send input: %s\n", sent.error().message().c_str());
    return 1;
  }
  std::printf("ACK %s %s\n", id.c_str(), text.c_str());
  std::fflush(stdout);
  const auto end = Clock::now() + 90s;
  for (;;) {
    auto now = svc->GetSession(id);
    if (now && !now->PendingTurn) {
      bool after = false, answered = false;
      for (const auto& m : now->Messages) {
        if (m.Role == "user" && m.Content == text) after = true;
        if (after && m.Role == "assistant" && !m.Content.empty() && m.MessageType == "text") answered = true;
      }
      if (!answered || !now->LastError.empty()) {
        std::fprintf(stderr, "no answer: %s\n", now->LastError.empty() ? "no assistant message after the input"
                                                                       : now->LastError.c_str());
        return 1;
      }
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      std::printf("ANSWERED %lld\n", static_cast<long long>(ms));
      std::fflush(stdout);
      return 0;
    }
    if (Clock::now() > end) {
      std::fprintf(stderr, "the turn did not end\n");
      return 1;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// ---------------------------------------------------------------------------
// /proc

using Proc = veltrix::testprocs::ProcInfo;

std::vector<Proc> Processes() { return veltrix::testprocs::AllProcesses(true); }

// The process groups of `root`'s descendants, other than root's own.
std::set<pid_t> DescendantGroups(pid_t root) {
  auto all = Processes();
  std::set<pid_t> tree = {root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      if (tree.count(p.ppid) != 0 && tree.insert(p.pid).second) grew = true;
    }
  }
  std::set<pid_t> groups;
  for (const auto& p : all) {
    if (tree.count(p.pid) != 0 && p.pid != root && p.pgrp != root) groups.insert(p.pgrp);
  }
  return groups;
}

// Live processes in `groups` or working below `work`.
std::vector<Proc> Leftovers(const std::set<pid_t>& groups, const std::string& work) {
  std::vector<Proc> out;
  for (const auto& p : Processes()) {
    if (!p.Live()) continue;
    if (groups.count(p.pgrp) != 0 || p.cwd == work || p.cwd.rfind(work + "/", 0) == 0) out.push_back(p);
  }
  return out;
}

// ---------------------------------------------------------------------------
// The driver

constexpr const char* kScenarioTurn = R"(wait_user
emit {"type":"system","subtype":"init","session_id":"${session_id}","permissionMode":"${permission_mode}"}
emit {"type":"assistant","message":{"content":[{"type":"text","text":"part one"}]},"session_id":"${session_id}"}
sleep 120
emit {"type":"assistant","message":{"content":[{"type":"text","text":"part two"}]},"session_id":"${session_id}"}
sleep 120
emit {"type":"result","subtype":"success","is_error":false,"result":"done","session_id":"${session_id}"}
)";

struct Ack {
  std::string session;
  std::string text;
};

// Reads the app's "ACK" lines.
class AckReader {
 public:
  explicit AckReader(int fd) : thread_([this, fd] { Loop(fd); }) {}
  ~AckReader() { Join(); }
  // Waits for the end of the app's output (the app is dead by then).
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits until `n` inputs were acknowledged.
  bool WaitCount(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return acks_.size() >= n || done_; }) && acks_.size() >= n;
  }
  std::vector<Ack> Acks() {
    std::lock_guard<std::mutex> lock(mu_);
    return acks_;
  }
  // Log lines about a transcript without a conversation.
  int NoConversation() {
    std::lock_guard<std::mutex> lock(mu_);
    return no_conversation_;
  }
  // The milliseconds of an "ANSWERED" line, or -1.
  long long AnsweredMs() {
    std::lock_guard<std::mutex> lock(mu_);
    return answered_ms_;
  }

 private:
  void Loop(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        // The app's log (its standard output): a transcript the kill left
        // without a conversation, set aside or refused by `claude`.
        if (line.find("holds no conversation") != std::string::npos ||
            line.find("no conversation to resume") != std::string::npos) {
          std::lock_guard<std::mutex> lock(mu_);
          ++no_conversation_;
        }
        if (line.rfind("ANSWERED ", 0) == 0) {
          std::lock_guard<std::mutex> lock(mu_);
          answered_ms_ = std::atoll(line.c_str() + 9);
          continue;
        }
        if (line.rfind("ACK ", 0) != 0) continue;
        auto sp = line.find(' ', 4);
        if (sp == std::string::npos) continue;
        std::lock_guard<std::mutex> lock(mu_);
        acks_.push_back({line.substr(4, sp - 4), line.substr(sp + 1)});
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Ack> acks_;
  long long answered_ms_ = -1;
  int no_conversation_ = 0;
  bool done_ = false;
  std::thread thread_;
};

// "" when the store (the file and its journal, read the way the App reads
// them) parses and holds every acknowledged input as a user message of its
// session; else what is wrong.
std::string CheckStore(const std::string& path, const std::vector<Ack>& acks) {
  using namespace veltrix;
  if (!std::filesystem::exists(path) && !std::filesystem::exists(path + ".journal")) {
    return acks.empty() ? "" : "store missing";
  }
  sessionstore::sessionStore<agentapp::storedSession> store(path, {"agent_sessions.json", "agent"});
  auto file = store.read();
  if (!file) return "store does not read: " + file.error().message();
  std::map<std::string, std::set<std::string>> inputs;
  for (const auto& s : file->sessions) {
    auto& texts = inputs[s.head.ID];
    for (size_t i = 0; i < s.messages.size(); ++i) {
      if (s.messages[i].Role == "user") texts.insert(s.messages[i].Content);
    }
  }
  for (const auto& a : acks) {
    auto it = inputs.find(a.session);
    if (it == inputs.end()) return "acknowledged session " + a.session + " is missing";
    if (it->second.count(a.text) == 0) return "acknowledged input \"" + a.text + "\" is missing";
  }
  return "";
}

std::vector<std::string> WithEnv(std::vector<std::string> env, const std::vector<std::string>& set) {
  for (const auto& kv : set) {
    const std::string name = kv.substr(0, kv.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    env.push_back(kv);
  }
  return env;
}

void ReapOrphans() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

int RunDriver(const std::string& self, const std::string& agent, int kills, uint64_t seed) {
  const bool real = agent == "claude";
  const std::string command = real ? CLAUDE_PATH : FAKE_CLAUDE_PATH;
  if (real && ::access(command.c_str(), X_OK) != 0) {
    std::printf("agent_soak: Claude Code is not installed at %s; skipped\n", command.c_str());
    return 77;
  }
  // Orphaned agents come to us and are reaped here, not left to PID 1.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  char tmpl[] = "/tmp/veltrix-soak-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  const std::string home = root + "/home";
  const std::string work = home + "/work";
  const std::string rec = root + "/rec";
  std::filesystem::create_directories(work);
  std::filesystem::create_directories(rec);
  {
    std::ofstream sc(rec + "/scenario.txt");
    sc << "wait_user\ngrandchild\n"
       << std::string(kScenarioTurn).substr(std::strlen("wait_user\n"));
    for (int i = 0; i < 3; ++i) sc << kScenarioTurn;
    sc << "serve\n";
  }
  veltrix::fakes::FakeAnthropic::Options fo;
  fo.slow_delta = 100ms;
  fo.slow_deltas = 20;
  veltrix::fakes::FakeAnthropic model(fo);
  std::vector<std::string> extra = {"HOME=" + home, "FAKE_CLAUDE_SCENARIO=" + rec + "/scenario.txt",
                                    "FAKE_CLAUDE_RECORD_DIR=" + rec};
  if (real) {
    if (!model.Start()) {
      std::fprintf(stderr, "agent_soak: cannot start the model stand-in\n");
      return 1;
    }
    for (const auto& kv : model.ClaudeEnv(home)) extra.push_back(kv);
  }
  const std::vector<std::string> env = WithEnv(veltrix::env::Environ(), extra);
  // A turn of the fake lasts about 250 ms; one of the real program (start,
  // a streamed answer of 2 s) a few seconds.
  const int turn_ms = real ? 4000 : 400;
  std::mt19937_64 rng(seed);
  std::printf("agent_soak: agent %s, %d kills, seed %llu\n", agent.c_str(), kills,
              static_cast<unsigned long long>(seed));
  std::fflush(stdout);

  std::vector<Ack> acked;
  const std::string store = home + "/.veltrix/agent_sessions.json";
  int failures = 0;
  long long worst_ms = 0;
  size_t during_cleanup = 0;  // model requests between a kill and the agents' end
  int early_kills = 0;        // kills inside the first 300 ms of a turn
  int answers = 0;            // killed sessions that answered the next input
  long long slowest_answer_ms = 0;
  int without_conversation = 0;  // killed sessions whose transcript held no conversation
  for (int round = 0; round < kills; ++round) {
    veltrix::process::Options o;
    o.argv = {self, "--app", work, command, std::to_string(round)};
    o.env = env;
    o.pipe_stdout = true;
    o.die_with_parent = true;  // the app goes too if this driver is killed
    auto app = veltrix::process::Spawn(o);
    if (!app) {
      std::fprintf(stderr, "agent_soak: start app: %s\n", app.error().message().c_str());
      return 1;
    }
    std::string problem;
    std::set<pid_t> groups;
    size_t requests_at_kill = 0;
    Clock::time_point killed;
    // Every other round: inside the first 300 ms of the session's first or
    // second turn.
    const bool early = round % 2 == 1;
    std::string killedSession;
    {
      AckReader reader(app->StdoutFd());
      const size_t turn = early ? std::uniform_int_distribution<size_t>(1, 2)(rng) : 1;
      if (!reader.WaitCount(turn, 90s)) {
        problem = "the app acknowledged no input";
      } else {
        std::uniform_int_distribution<int> delay(0, early ? 300 : turn_ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
      }
      // Freeze the app so the snapshot of its agents is complete, then kill.
      ::kill(app->pid(), SIGSTOP);
      groups = DescendantGroups(app->pid());
      ::kill(app->pid(), SIGKILL);
      killed = Clock::now();
      requests_at_kill = model.Requests().size();
      (void)app->Wait();
      // The pipe is closed only once its reader is done with it.
      reader.Join();
      for (auto& a : reader.Acks()) acked.push_back(a);
      if (!reader.Acks().empty()) killedSession = reader.Acks().front().session;
    }
    app->CloseStdout();
    if (early) ++early_kills;
    // Every agent process is gone within 2 s.
    std::vector<Proc> left;
    long long late_request_ms = -1;
    for (;;) {
      left = Leftovers(groups, work);
      if (late_request_ms < 0 && model.Requests().size() != requests_at_kill) {
        late_request_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count();
      }
      if (left.empty() || Clock::now() - killed > 2s) break;
      std::this_thread::sleep_for(5ms);
    }
    worst_ms = std::max<long long>(
        worst_ms, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count());
    if (!left.empty() && problem.empty()) {
      problem = std::to_string(left.size()) + " agent process(es) left, e.g. pid " + std::to_string(left[0].pid);
    }
    if (real && problem.empty()) {
      // Requests sent before the agents died may still be on their way in;
      // any that comes after that came from a process that escaped.
      const size_t atCleanUp = model.Requests().size();
      if (atCleanUp != requests_at_kill) {
        during_cleanup += atCleanUp - requests_at_kill;
        if (late_request_ms < 0) {
          late_request_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count();
        }
        std::printf("agent_soak: round %d: a model request came %lld ms after the kill, before the agents were gone\n",
                    round, late_request_ms);
      }
      std::this_thread::sleep_for(300ms);
      if (model.Requests().size() != atCleanUp) {
        problem = "the model stand-in saw a request after every agent process was gone";
      }
    }
    if (problem.empty()) problem = CheckStore(store, acked);
    // The killed session answers the next input, in a new app.
    if (problem.empty() && !killedSession.empty()) {
      veltrix::process::Options a;
      a.argv = {self, "--answer", command, killedSession};
      a.env = env;
      a.pipe_stdout = true;
      a.die_with_parent = true;
      auto answering = veltrix::process::Spawn(a);
      if (!answering) {
        problem = "start the answering app: " + answering.error().message();
      } else {
        long long ms = -1;
        {
          AckReader reader(answering->StdoutFd());
          auto status = answering->Wait();
          reader.Join();
          for (auto& ack : reader.Acks()) acked.push_back(ack);
          ms = reader.AnsweredMs();
          if (reader.NoConversation() > 0) ++without_conversation;
          if (!status || !status->Success() || ms < 0) {
            problem = std::string("the killed session did not answer") + (early ? " (killed early)" : "");
          }
        }
        answering->CloseStdout();
        if (ms >= 0) {
          ++answers;
          slowest_answer_ms = std::max(slowest_answer_ms, ms);
        }
        // Its agents went with it.
        for (int i = 0; i < 400 && !Leftovers({}, work).empty(); ++i) std::this_thread::sleep_for(5ms);
        if (problem.empty() && !Leftovers({}, work).empty()) problem = "the answering app left an agent behind";
        if (problem.empty()) problem = CheckStore(store, acked);
      }
    }
    ReapOrphans();
    if (!problem.empty()) {
      ++failures;
      std::printf("agent_soak: round %d: %s\n", round, problem.c_str());
      // Nothing may stay behind even when a round failed.
      for (const auto& p : Leftovers(groups, work)) ::kill(p.pid, SIGKILL);
    }
  }
  ReapOrphans();
  std::printf(
      "agent_soak: %d of %d rounds failed (seed %llu); %zu inputs acknowledged; %zu model requests (%zu during a "
      "clean-up); slowest clean-up %lld ms; %d kills inside the first 300 ms of a turn; %d of %d killed sessions "
      "answered the next input (slowest %lld ms), %d of them from a transcript without a conversation\n",
      failures, kills, static_cast<unsigned long long>(seed), acked.size(), model.Requests().size(), during_cleanup,
      worst_ms, early_kills, answers, kills, slowest_answer_ms, without_conversation);
  model.Stop();
  if (failures == 0) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  } else {
    std::printf("agent_soak: files kept in %s\n", root.c_str());
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "--app") return RunApp(args[1], args[2], args[3]);
  if (args.size() == 3 && args[0] == "--answer") return RunAnswer(args[1], args[2]);
  std::string agent = "fake";
  int kills = 100;
  uint64_t seed = std::random_device{}();
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--agent") agent = args[i + 1];
    else if (args[i] == "--kills") kills = std::atoi(args[i + 1].c_str());
    else if (args[i] == "--seed") seed = std::strtoull(args[i + 1].c_str(), nullptr, 10);
    else {
      std::fprintf(stderr, "usage: agent_soak [--agent fake|claude] [--kills N] [--seed S]\n");
      return 2;
    }
  }
  if (agent != "fake" && agent != "claude") {
    std::fprintf(stderr, "agent_soak: --agent is fake or claude\n");
    return 2;
  }
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return RunDriver(self, agent, kills, seed);
}
