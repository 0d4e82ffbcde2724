// app_soak: SIGKILLs the whole App, again and again, on one HOME.
//
//   app_soak [--cycles N] [--seed S] [--real-every K] [--minutes M]
//
// Each cycle starts page_harness (the real App behind the bridge over HTTP)
// on the HOME kept for the whole run, lists the agent sessions, creates a
// Claude Code session and a Codex session, sends each an input and waits
// for both turns to end. The App runs fake_claude and fake_codex; every K-th
// cycle (default 50, from the first) the real `claude` and `codex` against
// the loopback model stand-ins, or a printed note when they are not
// installed. After a random delay (seeded; the seed is printed) drawn for
// one of the phases start-up, session creation, mid-turn and idle, the
// harness is SIGKILLed. Then:
//   - within 2 s no live process carries the run's marker variable, set on
//     the harness and inherited by everything it starts, and none is left
//     below this program, a subreaper (zombies count as gone);
//   - every store the App writes under HOME reads through the App's own
//     readers, and no broken store was put aside;
//   - every later start lists every session whose creation the harness
//     answered.
// A last start without a kill lists the sessions once more and ends the
// harness by closing its standard input. With --minutes no cycle starts
// after that time.
//
// Exit status 0 when every check passed, 1 otherwise.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/process.h"
#include "desktop/sessionstore/session_store.h"
#include "fakes/fake_anthropic/fake_anthropic.h"
#include "fakes/fake_openai/fake_openai.h"
#include "foundation/clientconfig/clientconfig.h"
#include "services/agentapp/stored_session.h"
#include "services/chatapp/records.h"
#include "support/procs.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kMarkName = "VELTRIX_SOAK_MARK";

// ---------------------------------------------------------------------------
// Scenarios of the fake agents: a turn of a few hundred milliseconds, and a
// grandchild that ignores SIGTERM.

constexpr const char* kClaudeScenario = R"(grandchild
wait_user
emit {"type":"system","subtype":"init","cwd":"${cwd}","session_id":"${session_id}","model":"${model}","permissionMode":"${permission_mode}"}
emit {"type":"assistant","message":{"content":[{"type":"text","text":"part one"}]},"session_id":"${session_id}"}
sleep 150
emit {"type":"assistant","message":{"content":[{"type":"text","text":"part two"}]},"session_id":"${session_id}"}
sleep 150
emit {"type":"result","subtype":"success","is_error":false,"result":"done","session_id":"${session_id}","usage":{"input_tokens":1,"output_tokens":1}}
serve
)";

constexpr const char* kCodexScenario = R"(grandchild
reply thread/start {"thread":{"id":"thr-soak","cwd":""}}
error thread/read thread thr-soak is not materialized yet
reply turn/start {"turn":{"id":"turn-1"}}
after turn/start {"method":"turn/started","params":{"threadId":"${thread}","turn":{"id":"turn-1"}}}
after_many turn/start 6 50000 {"method":"item/agentMessage/delta","params":{"threadId":"thr-soak","itemId":"m1","delta":"part ${i} "}}
after turn/start {"method":"item/completed","params":{"item":{"type":"agentMessage","id":"m1","text":"part 0 part 1 part 2 part 3 part 4 part 5 "}}}
after turn/start {"method":"turn/completed","params":{"threadId":"${thread}","turn":{"id":"turn-1","status":"completed"}}}
)";

// ---------------------------------------------------------------------------
// /proc

// Live processes whose environment holds `mark` ("NAME=value").
std::vector<veltrix::testprocs::ProcInfo> Marked(const std::string& mark) {
  std::vector<veltrix::testprocs::ProcInfo> out;
  for (const auto& p : veltrix::testprocs::AllProcesses()) {
    if (!p.Live()) continue;
    std::ifstream f("/proc/" + std::to_string(p.pid) + "/environ", std::ios::binary);
    if (!f) continue;
    std::string env((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (size_t at = 0; at < env.size();) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (env.compare(at, end - at, mark) == 0) {
        out.push_back(p);
        break;
      }
      at = end + 1;
    }
  }
  return out;
}

// Live processes below this one: after the harness is gone, whatever it
// left (orphans come to this subreaper), also the agents' watchdogs, which
// run with an empty environment.
std::vector<veltrix::testprocs::ProcInfo> Descendants() {
  const auto all = veltrix::testprocs::AllProcesses();
  std::set<pid_t> tree = {::getpid()};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      if (tree.count(p.ppid) != 0 && tree.insert(p.pid).second) grew = true;
    }
  }
  std::vector<veltrix::testprocs::ProcInfo> out;
  for (const auto& p : all) {
    if (p.Live() && p.pid != ::getpid() && tree.count(p.pid) != 0) out.push_back(p);
  }
  return out;
}

// What is left of the run: marked or below this process.
std::vector<veltrix::testprocs::ProcInfo> Leftovers(const std::string& mark) {
  auto out = Marked(mark);
  for (const auto& p : Descendants()) {
    if (std::none_of(out.begin(), out.end(), [&](const auto& q) { return q.pid == p.pid; })) out.push_back(p);
  }
  return out;
}

std::string CommandLine(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

void ReapOrphans() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// ---------------------------------------------------------------------------
// The stores, read the way the App reads them

// "" when every store under `home` reads; else what is wrong, one a line.
std::string CheckStores(const std::string& home, const std::string& scratch) {
  using namespace veltrix;
  std::string problems;
  const std::string dir = home + "/.veltrix";
  const std::string agent = dir + "/agent_sessions.json";
  if (fs::exists(agent)) {
    sessionstore::sessionStore<agentapp::storedSession> store(agent, {"agent_sessions.json", "agent"});
    if (auto r = store.read(); !r) problems += r.error().message() + "\n";
  }
  const std::string chat = dir + "/chat_sessions.json";
  if (fs::exists(chat)) {
    sessionstore::sessionStore<chatapp::SessionDTO> store(chat, {"chat_sessions.json", "chat"});
    if (auto r = store.read(); !r) problems += r.error().message() + "\n";
  }
  // The configuration reader may rewrite what it read: it reads a copy.
  const std::string config = dir + "/config.yaml";
  if (fs::exists(config)) {
    std::error_code ec;
    fs::create_directories(scratch, ec);
    const std::string copy = scratch + "/config.yaml";
    fs::copy_file(config, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      problems += "copy config.yaml: " + ec.message() + "\n";
    } else {
      clientconfig::ConfigManager manager(copy);
      if (auto r = manager.Load(); !r) problems += "config.yaml: " + r.error().message() + "\n";
    }
  }
  // A store the App found broken is kept aside as NAME.invalid-<time>.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(".invalid-") != std::string::npos) problems += "a broken store was kept aside: " + name + "\n";
  }
  return problems;
}

// ---------------------------------------------------------------------------
// One start of the harness

enum Phase { kStartup, kCreate, kTurn, kIdle, kPhases };
const char* const kPhaseNames[kPhases] = {"start-up", "session creation", "mid-turn", "idle"};

struct Run {
  // Filled by the client thread.
  std::atomic<int> phase{kStartup};
  std::atomic<bool> killed{false};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> created;  // sessions whose creation was answered
  std::string problem;               // a failure before the kill
  bool listed = false;               // the start's listing was checked
  std::set<std::string> listed_ids;
  bool finished = false;             // the client thread is done
  std::atomic<bool> ready{false};    // the harness said READY (or the kill came first)

  Clock::time_point began[kPhases + 1] = {};  // when each phase began (kPhases: the kill)

  void Enter(int p) {
    std::lock_guard<std::mutex> lock(mu);
    phase = p;
    began[p] = Clock::now();
    cv.notify_all();
  }
  void Fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    if (!killed && problem.empty()) problem = what;
    cv.notify_all();
  }
};

class Bridge {
 public:
  Bridge(int port, std::string token) : client_("127.0.0.1", port), token_(std::move(token)) {
    client_.set_connection_timeout(5s);
    client_.set_read_timeout(90s);
    client_.set_write_timeout(10s);
  }
  // The call's result, or nullopt with `error` set.
  std::optional<json> Call(const std::string& method, const json& args, std::string* error) {
    json body = {{"method", method}, {"args", args}};
    auto res = client_.Post("/__bridge/call", {{"X-Veltrix-Token", token_}}, body.dump(), "application/json");
    if (!res) {
      *error = method + ": " + httplib::to_string(res.error());
      return std::nullopt;
    }
    if (res->status != 200) {
      *error = method + ": HTTP " + std::to_string(res->status);
      return std::nullopt;
    }
    json reply = json::parse(res->body, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) {
      *error = method + ": a reply that is not JSON";
      return std::nullopt;
    }
    if (!reply.value("ok", false)) {
      *error = method + ": " + reply.value("error", std::string("(no error text)"));
      return std::nullopt;
    }
    return reply.contains("result") ? reply["result"] : json();
  }

 private:
  httplib::Client client_;
  std::string token_;
};

// Reads lines of `fd` until "READY {...}"; false when the harness died or
// gave up first.
bool ReadReady(int fd, Run& run, int* port, std::string* token) {
  std::string buf;
  const auto end = Clock::now() + 60s;
  while (!run.killed && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 50);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char chunk[4096];
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf.append(chunk, static_cast<size_t>(got));
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (line.rfind("READY ", 0) != 0) continue;
      json ready = json::parse(line.substr(6), nullptr, false);
      if (ready.is_discarded() || !ready.is_object()) return false;
      const std::string url = ready.value("url", "");
      auto colon = url.rfind(':');
      if (colon == std::string::npos) return false;
      *port = std::atoi(url.c_str() + colon + 1);
      *token = ready.value("token", "");
      return *port > 0;
    }
  }
  return false;
}

// The ids of every Claude Code and Codex session the App lists.
bool ListAll(Bridge& bridge, std::set<std::string>* ids, std::string* error) {
  for (const char* runtime : {"claude", "codex"}) {
    auto list = bridge.Call("ListAgentSessions", json::array({runtime}), error);
    if (!list) return false;
    if (!list->is_array()) {
      *error = "ListAgentSessions: not a list";
      return false;
    }
    for (const auto& s : *list) {
      if (s.is_object() && s.contains("id") && s["id"].is_string()) ids->insert(s["id"].get<std::string>());
    }
  }
  return true;
}

// The client's side of one start: list, create, send, wait, idle.
void Drive(Run& run, int stdout_fd, const std::string& project, const std::string& text) {
  int port = 0;
  std::string token;
  if (!ReadReady(stdout_fd, run, &port, &token)) {
    if (run.killed) run.ready = true;  // killed in its start-up, as meant
    run.Fail("the harness did not get ready");
    return;
  }
  run.ready = true;
  Bridge bridge(port, token);
  std::string error;
  std::set<std::string> ids;
  if (!ListAll(bridge, &ids, &error)) return run.Fail(error);
  {
    std::lock_guard<std::mutex> lock(run.mu);
    run.listed = true;
    run.listed_ids = std::move(ids);
  }
  run.Enter(kCreate);
  std::vector<std::string> mine;
  for (const char* runtime : {"claude", "codex"}) {
    auto s = bridge.Call("CreateAgentSession", json::array({{{"runtime", runtime}, {"workingDir", project}}}), &error);
    if (!s) return run.Fail(error);
    if (!s->is_object() || !s->contains("id") || !(*s)["id"].is_string()) {
      return run.Fail("CreateAgentSession: no session id");
    }
    std::string id = (*s)["id"].get<std::string>();
    {
      std::lock_guard<std::mutex> lock(run.mu);
      run.created.push_back(id);
    }
    mine.push_back(id);
  }
  run.Enter(kTurn);
  for (const auto& id : mine) {
    if (!bridge.Call("SendAgentInput", json::array({{{"sessionId", id}, {"content", text}}}), &error)) {
      return run.Fail(error);
    }
  }
  const auto end = Clock::now() + 90s;
  for (const auto& id : mine) {
    for (;;) {
      if (run.killed) return;
      auto s = bridge.Call("GetAgentSession", json::array({id}), &error);
      if (!s) return run.Fail(error);
      if (s->is_object() && !s->value("pendingTurn", false)) {
        if (!s->value("lastError", std::string()).empty()) {
          return run.Fail("session " + id + " ended its turn with: " + (*s)["lastError"].get<std::string>());
        }
        break;
      }
      if (Clock::now() > end) return run.Fail("the turn of session " + id + " did not end");
      std::this_thread::sleep_for(20ms);
    }
  }
  run.Enter(kIdle);
}

// ---------------------------------------------------------------------------
// The run

struct Figures {
  int cycles = 0;
  int kills[kPhases] = {};
  int real_cycles = 0;
  int real_skipped = 0;
  int survivors = 0;
  int unreadable = 0;
  int lost = 0;
  int failures = 0;  // bridge calls that failed before a kill
  size_t sessions = 0;
  int temps = 0;               // temporary files of killed writes, removed between starts
  size_t marked_at_kills = 0;  // processes carrying the marker as kills came
  size_t most_marked = 0;
  long long slowest_cleanup_ms = 0;
};

std::vector<std::string> WithEnv(std::vector<std::string> env, const std::vector<std::string>& set) {
  for (const auto& kv : set) {
    const std::string name = kv.substr(0, kv.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    env.push_back(kv);
  }
  return env;
}

class Soak {
 public:
  Soak(uint64_t seed, int real_every, int minutes)
      : seed_(seed), real_every_(real_every), minutes_(minutes), rng_(seed) {}

  int Main(int cycles) {
    // Orphaned agents come to us and are reaped here, not left to PID 1.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    char tmpl[] = "/tmp/veltrix-appsoak-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    root_ = tmpl;
    work_ = root_ + "/w";
    home_ = work_ + "/home";
    project_ = home_ + "/project";
    fs::create_directories(project_);
    fs::create_directories(root_ + "/codexhome");
    std::ofstream(root_ + "/claude.txt") << kClaudeScenario;
    std::ofstream(root_ + "/codex.txt") << kCodexScenario;
    mark_ = std::string(kMarkName) + "=soak-" + std::to_string(::getpid()) + "-" + std::to_string(seed_);
    real_ok_ = ::access(CLAUDE_PATH, X_OK) == 0 && ::access(CODEX_PATH, X_OK) == 0;
    std::printf("app_soak: %d cycles, seed %llu, HOME %s\n", cycles, static_cast<unsigned long long>(seed_),
                home_.c_str());
    if (!real_ok_) {
      std::printf("app_soak: the real claude and codex are not both in .deps; their cycles run the fakes\n");
    }
    std::fflush(stdout);
    const auto began = Clock::now();
    for (int cycle = 0; cycle < cycles; ++cycle) {
      if (minutes_ > 0 && Clock::now() - began > std::chrono::minutes(minutes_)) {
        std::printf("app_soak: %d minutes are up after %d cycles\n", minutes_, cycle);
        break;
      }
      Cycle(cycle);
      if (unready_ >= 3) {
        std::printf("app_soak: the harness did not get ready 3 times running; stopped after %d cycles\n", cycle + 1);
        break;
      }
    }
    Final();
    ReapOrphans();
    const size_t model_requests = anthropic_.Requests().size() + openai_.Requests().size();
    anthropic_.Stop();
    openai_.Stop();
    const long long secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
    std::printf(
        "app_soak: cycles %d; kills: start-up %d, session creation %d, mid-turn %d, idle %d; real-agent cycles %d "
        "(skipped %d, %zu model requests); survivors %d; unreadable stores %d; lost sessions %d; failed calls %d; sessions created %zu; "
        "temporary files of killed writes %d; marked processes at the kills %zu (at most %zu); slowest clean-up %lld ms; %lld s; seed %llu\n",
        f_.cycles, f_.kills[kStartup], f_.kills[kCreate], f_.kills[kTurn], f_.kills[kIdle], f_.real_cycles,
        f_.real_skipped, model_requests, f_.survivors, f_.unreadable, f_.lost, f_.failures, f_.sessions, f_.temps, f_.marked_at_kills, f_.most_marked,
        f_.slowest_cleanup_ms, secs,
        static_cast<unsigned long long>(seed_));
    const bool good = f_.survivors == 0 && f_.unreadable == 0 && f_.lost == 0 && f_.failures == 0;
    // The HOME's logs go to the secrets scan when an artifacts folder is set.
    if (const char* kept = std::getenv("VELTRIX_TEST_ARTIFACTS"); kept != nullptr && *kept != '\0') {
      std::error_code ec;
      const fs::path to = fs::path(kept) / ("app_soak-" + std::to_string(::getpid()));
      fs::create_directories(to, ec);
      fs::copy(home_ + "/.local/state/veltrix/logs", to / "logs", fs::copy_options::recursive, ec);
    }
    if (good) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    } else {
      std::printf("app_soak: FAILED; files kept in %s\n", root_.c_str());
    }
    return good ? 0 : 1;
  }

 private:
  // The harness's command line and environment for one start.
  veltrix::process::Options HarnessOptions(bool real) {
    std::vector<std::string> argv = {PAGE_HARNESS_PATH, "--work", work_};
    std::vector<std::string> env_args = {"FAKE_CLAUDE_SCENARIO=" + root_ + "/claude.txt",
                                         "FAKE_CODEX_SCENARIO=" + root_ + "/codex.txt"};
    if (real) {
      if (!models_started_) {
        models_started_ = true;
        if (!anthropic_.Start() || !openai_.Start()) {
          std::fprintf(stderr, "app_soak: cannot start the model stand-ins\n");
          std::exit(1);
        }
      }
      argv.insert(argv.end(), {"--fake-claude", CLAUDE_PATH, "--fake-codex", CODEX_PATH});
      for (const auto& kv : anthropic_.ClaudeEnv(home_)) {
        if (kv.rfind("HOME=", 0) != 0) env_args.push_back(kv);
      }
      for (const auto& kv : openai_.CodexEnv(root_ + "/codexhome")) env_args.push_back(kv);
    } else {
      argv.insert(argv.end(), {"--fake-claude", FAKE_CLAUDE_PATH, "--fake-codex", FAKE_CODEX_PATH});
    }
    for (const auto& kv : env_args) argv.insert(argv.end(), {"--env", kv});
    // The harness's standard error (the App's log lines among it) goes to
    // a file of the run.
    argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>\"$VELTRIX_SOAK_LOG\""});
    veltrix::process::Options o;
    o.argv = argv;
    o.env = WithEnv(veltrix::env::Environ(), {mark_, "VELTRIX_SOAK_LOG=" + root_ + "/harness.log"});
    o.pipe_stdin = true;  // the harness ends when its standard input does
    o.pipe_stdout = true;
    return o;
  }

  // How long `phase` lasts, in ms: a running mean of what was seen, a guess
  // at first; idle lasts as long as the soak lets it.
  double Lasting(bool real, int phase) const {
    if (phase == kIdle) return real ? 1000 : 300;
    return lasting_[real ? 1 : 0][phase];
  }
  void Learn(bool real, int phase, Clock::duration took) {
    if (phase == kIdle) return;
    double& mean = lasting_[real ? 1 : 0][phase];
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    mean = mean * 0.8 + ms * 0.2;
  }

  // The sessions the listing of a start lacks: every session whose
  // creation was answered, in any earlier cycle, is listed at every start.
  void CheckListing(Run& run, int cycle) {
    std::lock_guard<std::mutex> lock(run.mu);
    if (!run.listed) return;
    unverified_.clear();
    for (const auto& id : created_) {
      if (run.listed_ids.count(id) != 0 || lost_.count(id) != 0) continue;
      lost_.insert(id);
      ++f_.lost;
      std::printf("app_soak: cycle %d: session %s, created earlier, is not listed\n", cycle, id.c_str());
    }
  }

  void Cycle(int cycle) {
    ++f_.cycles;
    const bool real_turn = real_every_ > 0 && cycle % real_every_ == 0;
    const bool real = real_turn && real_ok_;
    if (real_turn && !real) ++f_.real_skipped;
    if (real) ++f_.real_cycles;
    // Where to kill: a phase, and a point of it (a fraction of how long
    // that phase has lasted so far in cycles of this kind).
    const int target = static_cast<int>(rng_() % kPhases);
    const double fraction = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
    const auto wait = std::chrono::microseconds(static_cast<long long>(fraction * Lasting(real, target) * 1000.0));

    auto harness = veltrix::process::Spawn(HarnessOptions(real));
    if (!harness) {
      std::fprintf(stderr, "app_soak: start the harness: %s\n", harness.error().message().c_str());
      std::exit(1);
    }
    Run run;
    run.began[kStartup] = Clock::now();
    const std::string text = std::string(real ? "SLOW " : "") + "soak cycle " + std::to_string(cycle);
    std::thread client([&] {
      Drive(run, harness->StdoutFd(), project_, text);
      std::lock_guard<std::mutex> lock(run.mu);
      run.finished = true;
      run.cv.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(run.mu);
      run.cv.wait_for(lock, 120s, [&] { return run.phase >= target || !run.problem.empty() || run.finished; });
      run.cv.wait_for(lock, wait, [&] { return !run.problem.empty() || (run.finished && run.phase != kIdle); });
      const int at = run.phase;
      ++f_.kills[at];
      run.killed = true;
      run.began[kPhases] = Clock::now();
      // The phases that ended teach how long they last.
      for (int p = kStartup; p < at; ++p) Learn(real, p, run.began[p + 1] - run.began[p]);
    }
    // What carries the marker as the kill comes: the harness, and once
    // sessions run, their agents and the agents' own children.
    const size_t marked = Marked(mark_).size();
    ::kill(harness->pid(), SIGKILL);
    const auto killed = Clock::now();
    f_.marked_at_kills += marked;
    f_.most_marked = std::max(f_.most_marked, marked);
    (void)harness->Wait();
    client.join();
    harness->CloseStdout();
    harness->CloseStdin();
    unready_ = run.ready ? 0 : unready_ + 1;
    AfterStop(run, cycle, killed);
  }

  // The last start: no kill; its standard input is closed once it listed.
  void Final() {
    auto harness = veltrix::process::Spawn(HarnessOptions(false));
    if (!harness) {
      std::fprintf(stderr, "app_soak: start the harness: %s\n", harness.error().message().c_str());
      std::exit(1);
    }
    Run run;
    int port = 0;
    std::string token;
    if (!ReadReady(harness->StdoutFd(), run, &port, &token)) {
      run.Fail("the harness did not get ready");
    } else {
      Bridge bridge(port, token);
      std::string error;
      std::set<std::string> ids;
      if (!ListAll(bridge, &ids, &error)) run.Fail(error);
      std::lock_guard<std::mutex> lock(run.mu);
      run.listed = run.problem.empty();
      run.listed_ids = std::move(ids);
    }
    harness->CloseStdin();
    (void)harness->Wait();
    harness->CloseStdout();
    AfterStop(run, f_.cycles, Clock::now());
    // What no start could list counts as lost.
    for (const auto& id : unverified_) {
      if (!lost_.insert(id).second) continue;
      ++f_.lost;
      std::printf("app_soak: session %s was never listed after its creation\n", id.c_str());
    }
  }

  void AfterStop(Run& run, int cycle, Clock::time_point stopped) {
    std::vector<veltrix::testprocs::ProcInfo> left;
    for (;;) {
      left = Leftovers(mark_);
      if (left.empty() || Clock::now() - stopped > 2s) break;
      std::this_thread::sleep_for(5ms);
      ReapOrphans();
    }
    f_.slowest_cleanup_ms = std::max<long long>(
        f_.slowest_cleanup_ms, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count());
    if (!left.empty()) {
      f_.survivors += static_cast<int>(left.size());
      for (const auto& p : left) {
        std::printf("app_soak: cycle %d: pid %d lives on after the kill: %s\n", cycle, p.pid,
                    CommandLine(p.pid).c_str());
        ::kill(p.pid, SIGKILL);
      }
    }
    ReapOrphans();
    // What the program's own start-up does under its single-instance lock
    // (page_harness has neither): nobody of the run lives, so a temporary
    // file of an atomic replace was left by a killed write.
    f_.temps += veltrix::clientconfig::RemoveStaleTempFiles(home_ + "/.veltrix");
    const std::string stores = CheckStores(home_, root_ + "/scratch");
    if (!stores.empty()) {
      ++f_.unreadable;
      std::printf("app_soak: cycle %d: %s", cycle, stores.c_str());
    }
    CheckListing(run, cycle);
    {
      std::lock_guard<std::mutex> lock(run.mu);
      for (const auto& id : run.created) {
        created_.insert(id);
        unverified_.insert(id);
      }
      f_.sessions += run.created.size();
      if (!run.problem.empty()) {
        ++f_.failures;
        std::printf("app_soak: cycle %d: %s\n", cycle, run.problem.c_str());
      }
    }
    std::fflush(stdout);
  }

  uint64_t seed_;
  int real_every_;
  int minutes_;  // no new cycle after this long; 0: no limit
  int unready_ = 0;  // starts running that did not get ready before their kill
  std::mt19937_64 rng_;
  std::string root_, work_, home_, project_, mark_;
  bool real_ok_ = false;
  bool models_started_ = false;
  veltrix::fakes::FakeAnthropic anthropic_{[] {
    veltrix::fakes::FakeAnthropic::Options o;
    o.slow_delta = 100ms;
    o.slow_deltas = 20;
    return o;
  }()};
  veltrix::fakes::FakeOpenAI openai_{veltrix::fakes::FakeOpenAI::Options{50ms}};
  double lasting_[2][kPhases] = {{300, 50, 400, 0}, {400, 2000, 6000, 0}};
  std::set<std::string> created_;     // sessions whose creation was answered
  std::set<std::string> unverified_;  // created since the last listing
  std::set<std::string> lost_;        // created, then missing from a listing
  Figures f_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int cycles = 1000;
  int real_every = 50;
  int minutes = 0;
  uint64_t seed = std::random_device{}();
  for (size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) args.push_back("");
    if (args[i] == "--cycles") cycles = std::atoi(args[i + 1].c_str());
    else if (args[i] == "--seed") seed = std::strtoull(args[i + 1].c_str(), nullptr, 10);
    else if (args[i] == "--real-every") real_every = std::atoi(args[i + 1].c_str());
    else if (args[i] == "--minutes") minutes = std::atoi(args[i + 1].c_str());
    else {
      std::fprintf(stderr, "usage: app_soak [--cycles N] [--seed S] [--real-every K] [--minutes M]\n");
      return 2;
    }
  }
  if (cycles < 0) {
    std::fprintf(stderr, "app_soak: --cycles is a count\n");
    return 2;
  }
  return Soak(seed, real_every, minutes).Main(cycles);
}
