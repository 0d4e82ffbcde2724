// bench_agentapp_pipeline: the desktop agent session path end to end. A
// session whose store already holds H messages (0, 1,000, 10,000, 30,000) gets one
// input; fake_claude answers with stream-json lines, each a new assistant
// message stamped with the moment it was written. Reported per H:
//   - applied messages per second with the agent writing as fast as it can;
//   - at about 1,000 lines per second: median and p99 time from the agent's
//     line to the store write that first holds it and to the first
//     "agent:session-updated" event that carries it;
//   - bytes written to the store per message; peak RSS of this process;
//   - a second agent streaming many small text deltas (as the Codex driver
//     does): deltas per second until the finished message is announced;
//   - the same figures for a Codex session (histories up to 10,000):
//     fake_codex streams each message as three small
//     "item/agentMessage/delta" notifications (the first stamped) and its
//     completed agent item, one frame each, with a command item (started,
//     output, completed) every 50 messages.
//
// The session is opened (its store read) before the input; "open" is that
// read, "send" the input's call, "us/msg" the time from the input to the
// event of the last message per message, "stream" the same from the
// return of the input's call, each with its ratio to the first history's.
//
// Usage: bench_agentapp_pipeline [lines [histories]]   (default 3000 and
// "0,1000,10000,30000"; BENCH_REPS, default 3, runs of each burst;
// BENCH_ONLY=claude or codex runs one of the two)
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/strings.h"
#include "base/gotime.h"
#include "foundation/applog/applog.h"
#include "foundation/clientconfig/clientconfig.h"
#include "services/agentapp/agentapp.h"
#include "services/agentapp/records.h"
#include "desktop/sessionstore/session_store.h"

namespace {

using namespace veltrix;
using namespace veltrix::agentapp;
using veltrix::sessionstore::sessionStore;

long long MonoNanos() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

double Percentile(std::vector<long long> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  return static_cast<double>(v[k]);
}

long PeakRSSKiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

const char* kLine =
    R"({"type":"assistant","uuid":"u-${mono_ns}","timestamp":"2026-12-15T06:01:09.603Z","message":{"role":"assistant",)"
    R"("content":[{"type":"text","text":"bench ${mono_ns} Here is the next part of the answer: the function reads the )"
    R"(configuration, checks every entry against the schema and returns the first failure it finds."}]}})";

// Watches the store folder for renames onto the store file (each a write).
class StoreWatch {
 public:
  StoreWatch(const std::string& dir, const std::string& file) : file_(file) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
    thread_ = std::thread([this] { Loop(); });
  }
  ~StoreWatch() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // The last write at or before `t`, or 0.
  long long LastWriteBefore(long long t) {
    std::lock_guard<std::mutex> lock(mu_);
    long long best = 0;
    for (long long w : writes_) {
      if (w <= t) best = w;
    }
    return best;
  }
  long long Bytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    writes_.clear();
    bytes_ = 0;
  }

 private:
  void Loop() {
    char buf[4096];
    while (!stop_) {
      struct pollfd p {fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t off = 0; off < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->len == 0 || std::string(e->name) != std::filesystem::path(file_).filename().string()) continue;
        struct stat st {};
        ::stat(file_.c_str(), &st);
        std::lock_guard<std::mutex> lock(mu_);
        writes_.push_back(MonoNanos());
        bytes_ += st.st_size;
      }
    }
  }
  std::string file_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<long long> writes_;
  long long bytes_ = 0;
};

// Collects the stamps of the messages each event carries for the first time.
struct EventCollector {
  std::mutex mu;
  std::condition_variable cv;
  size_t lastLen = 0;
  long long seen = 0;
  std::vector<long long> eventLatency;
  std::vector<long long> storeLatency;
  long long lastEventAt = 0;
  bool finished = false;  // an event with "pendingTurn":false holding `marker`
  std::string marker;
  StoreWatch* watch = nullptr;

  void OnEvent(const std::string& payload) {
    long long now = MonoNanos();
    std::lock_guard<std::mutex> lock(mu);
    size_t from = lastLen > 600 ? lastLen - 600 : 0;
    for (size_t at = payload.find("\"bench ", from); at != std::string::npos; at = payload.find("\"bench ", at + 1)) {
      long long stamp = std::atoll(payload.c_str() + at + 7);
      if (stamp <= 0) continue;
      ++seen;
      eventLatency.push_back(now - stamp);
      long long w = watch ? watch->LastWriteBefore(now) : 0;
      if (w >= stamp) storeLatency.push_back(w - stamp);
    }
    lastLen = payload.size();
    lastEventAt = now;
    if (payload.find("\"pendingTurn\":false") != std::string::npos &&
        payload.find(marker) != std::string::npos) {
      finished = true;
    }
    cv.notify_all();
  }
};

std::string Scenario(int lines, bool paced) {
  std::string s = "wait_user\n";
  s += R"(emit {"type":"system","subtype":"init","session_id":"${session_id}"})";
  s += "\n";
  if (paced) {
    for (int i = 0; i < lines / 10; ++i) s += std::string("emit_many 10 ") + kLine + "\nsleep 10\n";
  } else {
    s += "emit_many " + std::to_string(lines) + " " + kLine + "\n";
  }
  s += R"(emit {"type":"result","subtype":"success","is_error":false,"result":"done"})";
  s += "\nwait_eof\n";
  return s;
}

std::string DeltaScenario(int deltas) {
  std::string s = "wait_user\n";
  s += R"(emit {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})";
  s += "\nemit_many " + std::to_string(deltas) +
       R"( {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"tok "}})" + "\n";
  s += R"(emit {"type":"content_block_stop","index":0})";
  s += "\n";
  s += R"(emit {"type":"message_stop"})";
  s += "\n";
  s += R"(emit {"type":"result","subtype":"success","is_error":false,"result":"done"})";
  s += "\nwait_eof\n";
  return s;
}

// The Codex app-server's side of one turn: `lines` streamed agent
// messages, as fast as it can or about 1,000 per second.
std::string CodexScenario(int lines, bool paced) {
  const std::string head = R"({"method":")";
  const std::string ids = R"("threadId":"thr-bench","turnId":"turn-1")";
  auto delta = [&](const std::string& text) {
    return head + R"(item/agentMessage/delta","params":{)" + ids + R"(,"itemId":"m${i}","delta":")" + text + R"("}})";
  };
  const std::string message =
      delta("bench ${mono_ns} Here is the next part of the answer: ") + "\\n" +
      delta("the function reads the configuration, checks every entry ") + "\\n" +
      delta("against the schema and returns the first failure it finds.") + "\\n" + head +
      R"(item/completed","params":{"item":{"type":"agentMessage","id":"m${i}","text":"bench"},)" + ids + "}}";
  // A command item; its id is given (one per block of 50 messages).
  auto command = [&](const std::string& id) {
    return head + R"(item/started","params":{"item":{"type":"commandExecution","id":")" + id +
           R"(","command":"ls -la","cwd":"/w"},)" + ids + "}}\\n" + head +
           R"(item/commandExecution/outputDelta","params":{"itemId":")" + id + R"(","delta":"a.txt b.txt"}})" + "\\n" +
           head + R"(item/completed","params":{"item":{"type":"commandExecution","id":")" + id +
           R"(","command":"ls -la","cwd":"/w","aggregatedOutput":"a.txt b.txt"},)" + ids + "}}";
  };
  std::string s =
      "reply thread/start {\"thread\":{\"id\":\"thr-bench\"},\"model\":\"gpt-bench\"}\n"
      "error thread/read thread thr-bench is not materialized yet\n"
      "reply turn/start {\"turn\":{\"id\":\"turn-1\"}}\n"
      "after turn/start " + head + R"(turn/started","params":{"threadId":"thr-bench","turn":{"id":"turn-1"}}})" + "\n";
  const int us = paced ? 1000 : 0;
  for (int done = 0; done < lines; done += 50) {
    const int n = std::min(50, lines - done);
    s += "after_many turn/start " + std::to_string(n) + " " + std::to_string(us) + " " +
         strings::ReplaceAll(message, "m${i}", "m" + std::to_string(done) + "-${i}") + "\n";
    s += "after_many turn/start 1 0 " + command("c" + std::to_string(done)) + "\n";
  }
  s += "after turn/start " + head +
       R"(turn/completed","params":{"threadId":"thr-bench","turn":{"id":"turn-1","status":"completed"}}})" + "\n";
  return s;
}

void SeedStore(const std::string& path, int history, const char* runtime = "claude") {
  sessionStore<SessionDTO> store(path, {"agent_sessions.json", "agent"});
  (void)store.update([&](sessionStore<SessionDTO>::File& f) -> Result<void> {
    SessionDTO s;
    s.ID = "11111111-2222-4333-8444-555555555555";
    s.Runtime = runtime;
    s.Model = s.Runtime == "codex" ? "gpt-bench" : "claude-sonnet-4-6";
    s.Title = "bench";
    s.WorkingDir = env::Get("HOME") + "/work";
    gotime::Time t = gotime::UTC(gotime::FromUnixMilli(1700000000000));
    for (int i = 0; i < history; ++i) {
      MessageDTO m;
      m.ID = "hist-" + std::to_string(i);
      m.Role = i % 2 ? "assistant" : "user";
      m.Content = "An earlier message of the conversation, about as long as a typical answer line of the agent, #" +
                  std::to_string(i);
      m.MessageType = "text";
      m.CreatedAt = gotime::Add(t, static_cast<int64_t>(i) * gotime::kMillisecond);
      s.Messages.push_back(std::move(m));
    }
    s.CreatedAt = s.UpdatedAt = t;
    f.sessions.push_back(std::move(s));
    return {};
  });
}

struct RunResult {
  double seconds = 0;      // from the input to the last message's event
  double openSeconds = 0;  // the session's first read
  double sendSeconds = 0;  // SendInput (stores the input, starts the agent)
  long long applied = 0;
  std::vector<long long> eventLatency, storeLatency;
  long long bytes = 0;
};

RunResult RunOnce(const std::string& home, int history, const std::string& scenario, long long expect,
                  const std::string& marker, bool codex = false) {
  std::filesystem::remove_all(home + "/.veltrix");
  std::filesystem::remove_all(home + "/.claude");
  const std::string store = home + "/.veltrix/agent_sessions.json";
  SeedStore(store, history, codex ? "codex" : "claude");
  const std::string rec = home + "/rec";
  std::filesystem::remove_all(rec);
  std::filesystem::create_directories(rec);
  {
    std::ofstream(rec + "/scenario.txt") << scenario;
  }
  env::Set("FAKE_CLAUDE_RECORD_DIR", rec);
  env::Set("FAKE_CLAUDE_SCENARIO", rec + "/scenario.txt");
  env::Set("FAKE_CODEX_SCENARIO", rec + "/scenario.txt");

  StoreWatch watch(home + "/.veltrix", store);
  EventCollector events;
  events.watch = &watch;
  events.marker = marker;
  Options o;
  o.App.Context = [] { return std::shared_ptr<appctx::ShellContext>(reinterpret_cast<appctx::ShellContext*>(1), [](auto*) {}); };
  o.App.Emit = [&events](const appctx::ContextPtr&, const std::string&, const std::string& payload) { events.OnEvent(payload); };
  o.FindCommand = [codex](std::string_view) { return std::string(codex ? FAKE_CODEX_PATH : FAKE_CLAUDE_PATH); };
  auto svc = NewService(std::move(o));
  watch.Reset();
  {
    std::lock_guard<std::mutex> lock(events.mu);
    events.seen = 0;
    events.eventLatency.clear();
    events.storeLatency.clear();
    events.finished = false;
  }
  // Opening the session (the store's first read) comes before the input,
  // as in the window; it is reported on its own.
  long long opened = MonoNanos();
  if (auto had = svc->GetSession("11111111-2222-4333-8444-555555555555"); !had) {
    std::fprintf(stderr, "seeded session missing: %s\n", had.error().message().c_str());
    std::exit(1);
  }
  long long start = MonoNanos();
  auto sent = svc->SendInput({"11111111-2222-4333-8444-555555555555", "go"});
  if (!sent) {
    std::fprintf(stderr, "send failed: %s\n", sent.error().message().c_str());
    std::exit(1);
  }
  RunResult r;
  r.openSeconds = static_cast<double>(start - opened) / 1e9;
  r.sendSeconds = static_cast<double>(MonoNanos() - start) / 1e9;
  {
    std::unique_lock<std::mutex> lock(events.mu);
    events.cv.wait_for(lock, std::chrono::seconds(300), [&] { return events.finished && events.seen >= expect; });
    r.seconds = static_cast<double>(events.lastEventAt - start) / 1e9;
    r.applied = events.seen;
    r.eventLatency = events.eventLatency;
    r.storeLatency = events.storeLatency;
  }
  r.bytes = watch.Bytes();
  svc.reset();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int lines = argc > 1 ? std::atoi(argv[1]) : 3000;
  char tmpl[] = "/tmp/bench-agentapp-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string home = tmpl;
  ::setenv("HOME", home.c_str(), 1);
  std::filesystem::create_directories(home + "/work");
  clientconfig::SetDesktopMode(true);
  int devnull = ::open("/dev/null", O_WRONLY);
  applog::SetConsoleForTest(devnull, devnull);

  std::printf("agentapp pipeline: %d assistant lines per run (fake_claude)\n", lines);
  const char* repsEnv = std::getenv("BENCH_REPS");
  const int reps = std::max(1, repsEnv != nullptr ? std::atoi(repsEnv) : 3);
  std::printf("%8s %-7s %12s %8s %8s %8s %8s %10s %10s %10s %10s %12s %10s\n", "history", "mode", "msgs/s", "us/msg",
              "stream", "open", "send", "event p50", "event p99", "store p50", "store p99", "bytes/msg", "peak RSS");
  std::vector<int> histories = {0, 1000, 10000, 30000};
  if (argc > 2) {
    histories.clear();
    for (const char* p = argv[2]; *p != '\0';) {
      histories.push_back(std::atoi(p));
      while (*p != '\0' && *p != ',') ++p;
      if (*p == ',') ++p;
    }
  }
  const std::string only = env::Get("BENCH_ONLY");
  double baseCost = 0, baseStream = 0;  // us per message with the first history (burst)
  for (int history : histories) {
    if (only == "codex") break;
    for (bool paced : {false, true}) {
      // Bursts run BENCH_REPS times; the run of median rate is shown.
      std::vector<RunResult> runs;
      for (int i = 0; i < (paced ? 1 : reps); ++i) {
        runs.push_back(RunOnce(home, history, Scenario(lines, paced), lines, "\"bench "));
      }
      auto rateOf = [](const RunResult& r) { return r.seconds > 0 ? static_cast<double>(r.applied) / r.seconds : 0; };
      std::sort(runs.begin(), runs.end(), [&](const RunResult& a, const RunResult& b) { return rateOf(a) < rateOf(b); });
      const RunResult& r = runs[runs.size() / 2];
      double rate = rateOf(r);
      double cost = rate > 0 ? 1e6 / rate : 0;
      // The same without the input's call: the stream alone.
      double streamCost = r.applied > 0 ? (r.seconds - r.sendSeconds) * 1e6 / static_cast<double>(r.applied) : 0;
      std::printf("%8d %-7s %12.0f %8.0f %8.0f %6.0fms %6.0fms %8.1fms %8.1fms %8.1fms %8.1fms %12.0f %8ldMiB", history,
                  paced ? "1k/s" : "burst", rate, cost, streamCost, r.openSeconds * 1e3, r.sendSeconds * 1e3,
                  Percentile(r.eventLatency, 0.5) / 1e6, Percentile(r.eventLatency, 0.99) / 1e6,
                  Percentile(r.storeLatency, 0.5) / 1e6, Percentile(r.storeLatency, 0.99) / 1e6,
                  r.applied > 0 ? static_cast<double>(r.bytes) / static_cast<double>(r.applied) : 0,
                  PeakRSSKiB() / 1024);
      if (!paced) {
        if (baseCost == 0) baseCost = cost, baseStream = streamCost;
        std::printf("  %.2fx (stream %.2fx)  [%.0f-%.0f msgs/s]", baseCost > 0 ? cost / baseCost : 0,
                    baseStream > 0 ? streamCost / baseStream : 0, rateOf(runs.front()), rateOf(runs.back()));
      }
      std::printf("\n");
      if (r.applied < lines) std::printf("         (only %lld of %d messages seen)\n", r.applied, lines);
    }
    // Many small deltas: one message at the end.
    const int deltas = lines * 10;
    long long t0 = MonoNanos();
    RunResult d = RunOnce(home, history, DeltaScenario(deltas), 0, "tok tok");
    double secs = static_cast<double>(MonoNanos() - t0) / 1e9;
    (void)d;
    std::printf("%8d %-7s %12.0f deltas/s (%d deltas, one message, %.2fs with start and stop)\n", history, "deltas",
                static_cast<double>(deltas) / secs, deltas, secs);
  }
  // Codex sessions: the app-server's notifications through the driver's
  // translation, the display parser and the store.
  std::printf("codex: %d streamed agent messages per run (fake_codex, three deltas each)\n", lines);
  double codexBase = 0;
  for (int history : histories) {
    if (history > 10000 || only == "claude") continue;
    for (bool paced : {false, true}) {
      std::vector<RunResult> runs;
      for (int i = 0; i < (paced ? 1 : reps); ++i) {
        runs.push_back(RunOnce(home, history, CodexScenario(lines, paced), lines, "\"bench ", true));
      }
      auto rateOf = [](const RunResult& r) { return r.seconds > 0 ? static_cast<double>(r.applied) / r.seconds : 0; };
      std::sort(runs.begin(), runs.end(), [&](const RunResult& a, const RunResult& b) { return rateOf(a) < rateOf(b); });
      const RunResult& r = runs[runs.size() / 2];
      double rate = rateOf(r);
      double cost = rate > 0 ? 1e6 / rate : 0;
      double streamCost = r.applied > 0 ? (r.seconds - r.sendSeconds) * 1e6 / static_cast<double>(r.applied) : 0;
      std::printf("%8d %-7s %12.0f %8.0f %8.0f %6.0fms %6.0fms %8.1fms %8.1fms %8.1fms %8.1fms %12.0f %8ldMiB", history,
                  paced ? "1k/s" : "burst", rate, cost, streamCost, r.openSeconds * 1e3, r.sendSeconds * 1e3,
                  Percentile(r.eventLatency, 0.5) / 1e6, Percentile(r.eventLatency, 0.99) / 1e6,
                  Percentile(r.storeLatency, 0.5) / 1e6, Percentile(r.storeLatency, 0.99) / 1e6,
                  r.applied > 0 ? static_cast<double>(r.bytes) / static_cast<double>(r.applied) : 0,
                  PeakRSSKiB() / 1024);
      if (!paced) {
        if (codexBase == 0) codexBase = cost;
        std::printf("  %.2fx  [%.0f-%.0f msgs/s]", codexBase > 0 ? cost / codexBase : 0, rateOf(runs.front()),
                    rateOf(runs.back()));
      }
      std::printf("\n");
      if (r.applied < lines) std::printf("         (only %lld of %d messages seen)\n", r.applied, lines);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
