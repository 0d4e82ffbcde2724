// Quit while a page call blocks: the window's loop ends, Run() returns
// within its drain bound, and the program ends while the call still sleeps,
// with nothing touching what was torn down (run under the sanitizers).
//   shutdown_smoke
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/embedded_files.h"
#include "platform/gtk_shell_testing.h"
#include "platform/shell.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kDrain = 500ms;
constexpr auto kBlock = 5s;

// Stands for App: page calls reach it only through the gate.
struct Owner {
  std::atomic<int> calls{0};
};
struct Gate {
  std::mutex mu;
  std::shared_ptr<Owner> owner = std::make_shared<Owner>();
  std::shared_ptr<Owner> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return owner;
  }
};

std::mutex g_mu;
std::condition_variable g_cv;
bool g_entered = false;
int g_failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++g_failures;
}

}  // namespace

int main() {
  auto gate = std::make_shared<Gate>();
  std::shared_ptr<veltrix::platform::Shell> shell = veltrix::platform::NewGtkShell(veltrix::platform::EmbeddedPage());
  std::weak_ptr<veltrix::platform::Shell> weak = shell;
  veltrix::platform::WindowOptions options;
  options.drain_bound = kDrain;
  std::chrono::steady_clock::time_point quit_at;

  auto handler = [gate](std::string method, std::string, veltrix::platform::ReplyFn reply) {
    auto owner = gate->Get();
    if (!owner) return reply(false, "shutting down");
    if (method == "Block") {
      {
        // Notified under the lock: the waiter can only go on (and the
        // program reach its exit, which destroys g_cv) after this returns.
        std::lock_guard<std::mutex> lock(g_mu);
        g_entered = true;
        g_cv.notify_all();
      }
      std::this_thread::sleep_for(kBlock);  // a call that takes seconds
      ++owner->calls;                        // still alive: shared ownership
      return reply(true, "1");
    }
    reply(true, "null");
  };
  auto startup = [weak, &quit_at] {
    auto s = weak.lock();
    if (!s) return;
    std::string ready;
    for (int i = 0; i < 600 && ready != "object"; ++i) {
      auto r = veltrix::platform::EvaluateScriptForTest(*s, "typeof window.__veltrix");
      ready = r ? *r : "";
      if (ready != "object") std::this_thread::sleep_for(100ms);
    }
    Check(ready == "object", "the page bridge is up");
    (void)veltrix::platform::EvaluateScriptForTest(*s, "window.__veltrix.call('Block'); 1");
    std::unique_lock<std::mutex> lock(g_mu);
    bool entered = g_cv.wait_for(lock, 60s, [] { return g_entered; });
    lock.unlock();
    Check(entered, "the blocking call runs");
    quit_at = std::chrono::steady_clock::now();
    s->Quit();
  };

  auto r = shell->Run(options, handler, startup);
  auto took = std::chrono::steady_clock::now() - quit_at;
  Check(r.has_value(), "Run returned without a failure");
  Check(took < kDrain + 2s, "Run returned within its bound (" +
                                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                                " ms)");
  // Tear down in order while the call still sleeps: the owner, then the shell.
  {
    std::lock_guard<std::mutex> lock(gate->mu);
    gate->owner.reset();
  }
  shell.reset();
  std::printf("%s\n", g_failures == 0 ? "shutdown_smoke: all checks passed" : "shutdown_smoke: checks failed");
  return g_failures == 0 ? 0 : 1;
}
