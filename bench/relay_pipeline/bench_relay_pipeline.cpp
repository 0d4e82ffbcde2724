// bench_relay_pipeline: one relay session against fake_claude, which writes
// N realistic stream-json lines as fast as it can; every line leaves the
// session sealed as a "text" message over a loopback WebSocket to the fake
// relay, where the test client opens it. Reports lines per second, the
// per-line latency from the agent's write to the relay's receipt, and the
// peak resident memory of this process (the relay and the client included).
//
// Usage: bench_relay_pipeline [--text-bytes B] [N ...]
//        (defaults: B = 200, N = 1000 10000 100000)
// Compare with bench_remote_pipeline of the same run (the local sink).
#include <fcntl.h>
#include <sys/mman.h>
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
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/uuid.h"
#include "common/pipeline_support.h"
#include "fakes/fake_relay/fake_relay.h"
#include "fakes/relay_client/relay_client.h"
#include "foundation/applog/applog.h"
#include "remote/runtime/service.h"

namespace {

using namespace veltrix;

using bench_common::AssistantLine;
using bench_common::MonoNanos;
using bench_common::Percentile;

std::string gLine;

struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  // Text frames as they arrived (receipt time, length, bytes), opened after
  // the run: opening each one on the relay's reader thread would make the
  // relay, not the session, the limit of the measurement. They go to a file
  // so that the peak memory stays the session's and the relay's.
  std::FILE* texts = nullptr;
  size_t count = 0;
  std::string keyReply;
  bool ended = false;
};

// The message type of a frame, read from its start ({"type":"...").
std::string_view FrameType(const std::string& frame) {
  constexpr std::string_view kPrefix = R"({"type":")";
  if (frame.compare(0, kPrefix.size(), kPrefix) != 0) return {};
  size_t end = frame.find('"', kPrefix.size());
  if (end == std::string::npos) return {};
  return std::string_view(frame).substr(kPrefix.size(), end - kPrefix.size());
}

bool RunOnce(const std::string& dir, long n) {
  std::string scenario = dir + "/scenario.txt";
  std::ofstream(scenario) << "wait_user\nemit_many " << n << " " << gLine
                          << "\nemit {\"type\":\"result\",\"subtype\":\"success\"}\nwait_eof\n";
  env::Set("FAKE_CLAUDE_SCENARIO", scenario);

  const std::string sid = "bench-" + uuid::NewV4();
  fakes::RelayClient client;
  auto col = std::make_shared<Collector>();
  // A memory file: the frames stay out of this process's resident memory,
  // and writing them costs the relay's reader no file system work.
  int textsFd = ::memfd_create("bench-relay-texts", MFD_CLOEXEC);
  std::FILE* textsFile = textsFd >= 0 ? ::fdopen(textsFd, "w+") : nullptr;
  if (textsFile == nullptr && textsFd >= 0) ::close(textsFd);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> texts(textsFile != nullptr ? textsFile : std::tmpfile(),
                                                        &std::fclose);
  if (!texts) return false;
  std::setvbuf(texts.get(), nullptr, _IOFBF, size_t{1} << 20);
  col->texts = texts.get();
  fakes::FakeRelay relay;
  relay.SetRegisterScript(fakes::FakeRelay::Registered(sid));
  relay.SetFrameObserver([col](const std::string& frame) {
    long long now = MonoNanos();
    std::string_view type = FrameType(frame);
    if (type == "text") {
      std::lock_guard<std::mutex> lock(col->mu);
      const uint64_t size = frame.size();
      std::fwrite(&now, sizeof now, 1, col->texts);
      std::fwrite(&size, sizeof size, 1, col->texts);
      std::fwrite(frame.data(), 1, frame.size(), col->texts);
      col->count++;
    } else if (type == "turn-end" || type == "session-key-response") {
      std::lock_guard<std::mutex> lock(col->mu);
      if (type == "turn-end") col->ended = true;
      if (type == "session-key-response") {
        auto j = nlohmann::json::parse(frame, nullptr, false);
        if (j.is_object()) col->keyReply = j["payload"].dump();
      }
      col->cv.notify_all();
    }
  });
  if (!relay.Start()) return false;
  // The relay's address also answers the session's history pushes.
  fakes::FakeConnectProxy front(relay.Port());
  front.SetKeepPosts(false);
  if (!front.Start()) return false;

  remote::Service svc;
  remote::Config cfg;
  cfg.Command = FAKE_CLAUDE_PATH;
  cfg.WorkingDir = dir;
  cfg.SessionID = uuid::NewV4();
  cfg.ServerURL = "http://127.0.0.1:" + std::to_string(front.Port());
  cfg.Token = "bench-token";
  cfg.TrustedClientKeys = {client.PublicKeyBase64()};
  auto started = svc.Start(&cfg);
  if (!started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().message().c_str());
    return false;
  }
  auto conn = relay.WaitConnection(std::chrono::seconds(10));
  if (!conn) return false;
  conn->Send(R"({"type":"session-key-request","payload":)" + client.KeyRequestPayload("k", "") + "}");
  {
    std::unique_lock<std::mutex> lock(col->mu);
    if (!col->cv.wait_for(lock, std::chrono::seconds(10), [&] { return !col->keyReply.empty(); })) return false;
    if (!client.AcceptKeyResponse(col->keyReply, sid, "k").empty()) return false;
  }
  auto t0 = std::chrono::steady_clock::now();
  conn->Send(R"({"type":"input","payload":)" + client.SealPayload(R"({"data":"go"})", sid, "input") + "}");
  {
    std::unique_lock<std::mutex> lock(col->mu);
    if (!col->cv.wait_for(lock, std::chrono::minutes(5), [&] { return col->ended; })) {
      std::fprintf(stderr, "timed out after %zu lines\n", col->count);
      return false;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  (void)svc.Stop();

  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);

  std::vector<long long> lat;
  lat.reserve(static_cast<size_t>(n));
  long unopened = 0;
  std::lock_guard<std::mutex> lock(col->mu);
  std::rewind(col->texts);
  long long at = 0;
  uint64_t size = 0;
  std::string frame;
  while (std::fread(&at, sizeof at, 1, col->texts) == 1 && std::fread(&size, sizeof size, 1, col->texts) == 1) {
    frame.resize(size);
    if (std::fread(frame.data(), 1, size, col->texts) != size) break;
    auto j = nlohmann::json::parse(frame, nullptr, false);
    auto opened = j.is_object() ? client.OpenPayload(j["payload"].dump(), sid, "text") : std::nullopt;
    if (!opened) {
      unopened++;
      continue;
    }
    size_t pos = opened->rfind("bench_ns");
    if (pos == std::string::npos) continue;
    // The line travels as escaped JSON inside "data": skip to the digits.
    pos = opened->find_first_of("0123456789", pos);
    if (pos != std::string::npos) lat.push_back(at - std::strtoll(opened->c_str() + pos, nullptr, 10));
  }
  double p50 = Percentile(lat, 0.50) / 1000.0;
  double p99 = Percentile(lat, 0.99) / 1000.0;
  std::printf("%9ld  %9zu  %12.0f  %10.1f  %10.1f  %12.1f\n", n, lat.size(),
              static_cast<double>(lat.size()) / secs, p50, p99, static_cast<double>(ru.ru_maxrss) / 1024.0);
  std::fflush(stdout);
  return lat.size() == static_cast<size_t>(n) && unopened == 0;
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

  char tmpl[] = "/tmp/veltrix-bench-relay-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) return 1;
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) applog::SetConsoleForTest(devnull, devnull);
  env::Set("HOME", dir);
  env::Unset("FAKE_CLAUDE_RECORD_DIR");

  std::printf("relay pipeline: fake_claude -> session -> seal -> ws -> fake relay -> open, %zu-byte text blocks, "
              "%zu-byte lines\n",
              textBytes, gLine.size());
  std::printf("%9s  %9s  %12s  %10s  %10s  %12s\n", "lines", "received", "lines/s", "p50 us", "p99 us",
              "peak RSS MiB");
  bool ok = true;
  for (long n : sizes) ok = RunOnce(dir, n) && ok;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok ? 0 : 1;
}
