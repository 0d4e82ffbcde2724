// bench_remote_pipeline: one local session against fake_claude, which writes
// N realistic stream-json lines as fast as it can. Reports lines per second
// through the whole pipeline (pipe, line reader, JSON classification, sink),
// the per-line latency from the agent's write to the sink's call, and the
// peak resident memory of this process.
//
// Usage: bench_remote_pipeline [--text-bytes B] [N ...]
//        (defaults: B = 200, N = 1000 10000 100000)
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/uuid.h"
#include "common/pipeline_support.h"
#include "foundation/applog/applog.h"
#include "remote/runtime/service.h"

namespace {

using namespace veltrix;

using bench_common::AssistantLine;
using bench_common::MonoNanos;
using bench_common::Percentile;

// Times how fast a burst of agent lines travels through a local session to a callback. main builds
// one line into gLine, which RunOnce copies into a scenario file, so it must be set before the
// first run. Each RunOnce starts its own service, sends one input and then sleeps on a condition
// variable while the sink records a latency per text message. The turn-end message wakes it, after
// which it stops the session and prints one table row.
std::string gLine;

// State shared by the sink and RunOnce, with mu guarding both latencies and ended. The sink holds
// its own shared_ptr, so the collector stays alive as long as any copy of the sink does.
struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<long long> latencies;
  bool ended = false;
};

bool RunOnce(const std::string& dir, long n) {
  std::string scenario = dir + "/scenario.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // scenario before the agent is started.
  std::ofstream(scenario) << "wait_user\nemit_many " << n << " " << gLine
                          << "\nemit {\"type\":\"result\",\"subtype\":\"success\"}\nwait_eof\n";
  env::Set("FAKE_CLAUDE_SCENARIO", scenario);

  auto col = std::make_shared<Collector>();
  col->latencies.reserve(static_cast<size_t>(n));
  remote::messageSink sink = [col](const protocol::Message& m) -> Result<void> {
    // Read before the search and the lock, so neither counts towards the latency.
    long long now = MonoNanos();
    if (m.Type == protocol::kTypeText) {
      const auto* t = std::get_if<protocol::TextPayload>(&m.Payload);
      if (t != nullptr) {
        // The last match is taken, so the same text earlier in the block does no harm. The key is
        // 11 characters long, and the digits start right after it.
        size_t at = t->Data.rfind("\"bench_ns\":");
        if (at != std::string::npos) {
          long long sent = std::strtoll(t->Data.c_str() + at + 11, nullptr, 10);
          std::lock_guard<std::mutex> lock(col->mu);
          col->latencies.push_back(now - sent);
        }
      }
    } else if (m.Type == protocol::kTypeTurnEnd) {
      std::lock_guard<std::mutex> lock(col->mu);
      col->ended = true;
      col->cv.notify_all();
    }
    return {};
  };

  remote::Service svc;
  remote::Config cfg;
  cfg.Command = FAKE_CLAUDE_PATH;
  cfg.WorkingDir = dir;
  cfg.SessionID = uuid::NewV4();
  auto started = svc.StartLocal(&cfg, sink);
  if (!started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().message().c_str());
    return false;
  }
  // Taken after StartLocal has returned, so the rate leaves out the time that call takes.
  auto t0 = std::chrono::steady_clock::now();
  if (auto r = svc.SendInput("go"); !r) {
    std::fprintf(stderr, "input failed: %s\n", r.error().message().c_str());
    return false;
  }
  {
    std::unique_lock<std::mutex> lock(col->mu);
    // The predicate also covers a turn that ended before this wait began, when the notification
    // has already gone by.
    if (!col->cv.wait_for(lock, std::chrono::minutes(5), [&] { return col->ended; })) {
      std::fprintf(stderr, "timed out after %zu lines\n", col->latencies.size());
      return false;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  (void)svc.Stop();

  std::vector<long long> lat;
  {
    std::lock_guard<std::mutex> lock(col->mu);
    lat = col->latencies;
  }
  // ru_maxrss is the peak over the life of the process, so a later row can never show less than an
  // earlier one.
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  // Nanoseconds to microseconds: 1,500,000 becomes 1500.0.
  double p50 = Percentile(lat, 0.50) / 1000.0;
  double p99 = Percentile(lat, 0.99) / 1000.0;
  std::printf("%9ld  %9zu  %12.0f  %10.1f  %10.1f  %12.1f\n", n, lat.size(),
              static_cast<double>(lat.size()) / secs, p50, p99, static_cast<double>(ru.ru_maxrss) / 1024.0);
  std::fflush(stdout);
  // A lost line fails the run: 998 latencies for n = 1000 return false, and main then exits with
  // 1.
  return lat.size() == static_cast<size_t>(n);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  size_t textBytes = 200;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--text-bytes" && i + 1 < argc) {
      textBytes = static_cast<size_t>(std::atol(argv[++i]));
    } else {
      sizes.push_back(std::atol(arg.c_str()));
    }
  }
  gLine = AssistantLine(textBytes);
  if (sizes.empty()) sizes = {1000, 10000, 100000};

  char tmpl[] = "/tmp/veltrix-bench-pipeline-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) return 1;
  // The session's log lines would drown the figures.
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) applog::SetConsoleForTest(devnull, devnull);
  // A private home: the session looks for transcripts there.
  env::Set("HOME", dir);
  env::Unset("FAKE_CLAUDE_RECORD_DIR");

  std::printf("remote pipeline: fake_claude -> pipe -> session -> sink, %zu-byte text blocks, %zu-byte lines\n",
              textBytes, gLine.size());
  std::printf("%9s  %9s  %12s  %10s  %10s  %12s\n", "lines", "received", "lines/s", "p50 us", "p99 us",
              "peak RSS MiB");
  bool ok = true;
  // RunOnce stands left of the &&, so the remaining sizes still run after one has failed.
  for (long n : sizes) ok = RunOnce(dir, n) && ok;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
