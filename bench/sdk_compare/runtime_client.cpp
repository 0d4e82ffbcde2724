// The session runtime contender of bench_sdk_compare: one local
// remote::Service session against flood_agent, consuming every message the
// sink is given, timed from the start of the session to its turn end.
//
// Usage: sdk_compare_runtime FLOOD_AGENT WORK_DIR
// (FLOOD_N, FLOOD_BYTES and FLOOD_RSS_FILE reach flood_agent through the
// environment.) Prints one line:
//   RESULT messages=<messages seen> secs=<seconds> self_rss_kib=<peak>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "base/env.h"
#include "base/uuid.h"
#include "foundation/applog/applog.h"
#include "remote/runtime/service.h"
#include "sdk_compare/contender.h"

namespace {

using namespace veltrix;

struct Consumer {
  std::mutex mu;
  std::condition_variable cv;
  long long messages = 0;
  long long bytes = 0;
  bool ended = false;
  double endedAt = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FLOOD_AGENT WORK_DIR\n", argv[0]);
    return 2;
  }
  // The session's log lines would drown the figures.
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) applog::SetConsoleForTest(devnull, devnull);
  env::Set("HOME", argv[2]);

  auto c = std::make_shared<Consumer>();
  remote::messageSink sink = [c](const protocol::Message& m) -> Result<void> {
    if (m.Type == protocol::kTypeText) {
      const auto* t = std::get_if<protocol::TextPayload>(&m.Payload);
      std::lock_guard<std::mutex> lock(c->mu);
      ++c->messages;
      if (t != nullptr) c->bytes += static_cast<long long>(t->Data.size());
    } else if (m.Type == protocol::kTypeTurnEnd) {
      double now = benchsdk::MonoSeconds();
      std::lock_guard<std::mutex> lock(c->mu);
      ++c->messages;
      c->ended = true;
      c->endedAt = now;
      c->cv.notify_all();
    }
    return {};
  };

  double t0 = benchsdk::MonoSeconds();
  remote::Service svc;
  remote::Config cfg;
  cfg.Command = argv[1];
  cfg.WorkingDir = argv[2];
  cfg.SessionID = uuid::NewV4();
  if (auto r = svc.StartLocal(&cfg, sink); !r) {
    std::fprintf(stderr, "start failed: %s\n", r.error().message().c_str());
    return 1;
  }
  if (auto r = svc.SendInput("go"); !r) {
    std::fprintf(stderr, "input failed: %s\n", r.error().message().c_str());
    return 1;
  }
  double secs = 0;
  long long messages = 0;
  {
    std::unique_lock<std::mutex> lock(c->mu);
    if (!c->cv.wait_for(lock, std::chrono::minutes(5), [&] { return c->ended; })) {
      std::fprintf(stderr, "timed out after %lld messages\n", c->messages);
      return 1;
    }
    secs = c->endedAt - t0;
    messages = c->messages;
  }
  (void)svc.Stop();
  std::printf("RESULT messages=%lld secs=%.6f self_rss_kib=%ld\n", messages, secs, benchsdk::PeakRSSKiB());
  return 0;
}
