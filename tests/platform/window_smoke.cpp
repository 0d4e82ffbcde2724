// The real window under a (virtual) display: shows the carried page, proves
// the bridge both ways, and takes a screenshot.
//
//   window_smoke --out <folder> --phase first|second
//
// The first phase stores a value in the page's local storage; the second,
// started afterwards with the same folder, expects to find it. Prints one
// line per check and exits 0 when all passed.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/process.h"
#include "platform/embedded_files.h"
#include "platform/gtk_shell_testing.h"
#include "platform/shell.h"

using namespace std::chrono_literals;
using veltrix::Result;
using veltrix::platform::ReplyFn;

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
std::multiset<std::string> g_methods;  // every method the handler saw
bool g_unblocked = false;
std::atomic<int> g_failures{0};

const auto g_start = std::chrono::steady_clock::now();

void Check(bool ok, const std::string& what) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_start).count();
  std::printf("%s %s (%lld ms)\n", ok ? "ok  " : "FAIL", what.c_str(), static_cast<long long>(ms));
  std::fflush(stdout);
  if (!ok) ++g_failures;
}

void Handle(std::string method, std::string args, ReplyFn reply) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_methods.insert(method);
  }
  g_cv.notify_all();
  if (method == "GetAppVersion") {
    reply(true, R"({"version":"test","platform":"linux/amd64"})");
  } else if (method == "Block") {
    // Returns only once "Unblock" arrived: calls must overlap.
    std::unique_lock<std::mutex> lock(g_mu);
    bool ok = g_cv.wait_for(lock, 10s, [] { return g_unblocked; });
    lock.unlock();
    reply(ok, ok ? R"("blocked-done")" : "Block timed out");
  } else if (method == "Unblock") {
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_unblocked = true;
    }
    g_cv.notify_all();
    reply(true, R"("unblocked")");
  } else if (method == "Echo") {
    reply(true, args);
  } else if (method == "Fail") {
    reply(false, "it failed: \u2028</script>\"'");
  } else if (method == "Dropped") {
    // The reply goes out of scope unsent.
  } else {
    reply(false, "unknown method " + method);
  }
}

bool Saw(const std::string& method) {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_methods.count(method) > 0;
}

// Evaluates `expr` until it yields `want` (or the time is up); the last value.
std::string PollFor(veltrix::platform::Shell& shell, const std::string& expr, const std::string& want,
                    std::chrono::milliseconds timeout = 20s) {
  std::string last;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = veltrix::platform::EvaluateScriptForTest(shell, expr);
    last = r ? *r : "error: " + r.error().message();
    if (last == want) break;
    std::this_thread::sleep_for(100ms);
  }
  return last;
}

void Eval(veltrix::platform::Shell& shell, const std::string& script) {
  auto r = veltrix::platform::EvaluateScriptForTest(shell, script);
  if (!r) Check(false, "evaluate: " + r.error().message());
}

void Checks(veltrix::platform::Shell& shell, const std::string& out, bool first) {
  // The frame loaded on its start view (the dashboard's sign-in card) and
  // told the program its language.
  std::string start = PollFor(shell, "String(!!document.querySelector('[data-view=dashboard] [data-testid=login-card]'))",
                              "true", 120s);
  Check(start == "true", "the page shows the dashboard");
  for (int i = 0; i < 50 && !Saw("SetLocale"); ++i) std::this_thread::sleep_for(100ms);
  Check(Saw("SetLocale"), "the page called SetLocale");

  if (first) {
    std::this_thread::sleep_for(500ms);  // let the frame reach the screen
    const std::string shot = out + "/window_smoke.png";
    veltrix::process::Options o;
    o.argv = {"import", "-window", "root", shot};
    auto r = veltrix::process::Run(o, 30s);
    std::error_code ec;
    Check(r && r->status.Success() && std::filesystem::file_size(shot, ec) > 0, "screenshot " + shot);
  }

  // The About view fetches the version through the bridge and shows it.
  Eval(shell, "document.querySelector('[data-testid=nav-about]').click(); 0");
  std::string shown = PollFor(shell,
                              "(document.querySelector('[data-testid=about-version]')||{}).textContent + ' · ' + "
                              "(document.querySelector('[data-testid=about-platform]')||{}).textContent",
                              "test · linux/amd64", 30s);
  Check(shown == "test · linux/amd64", "the About view shows the version (got '" + shown + "')");
  Check(Saw("GetAppVersion"), "the page called GetAppVersion");
  Eval(shell, "document.querySelector('[data-testid=nav-dashboard]').click(); 0");

  Eval(shell, "window.__r = {}; 0");
  // Calls overlap: Block returns only after Unblock arrived.
  Eval(shell,
       "window.__veltrix.call('Block', []).then(v => window.__r.block = v);"
       "window.__veltrix.call('Unblock', []).then(v => window.__r.unblock = v); 0");
  Check(PollFor(shell, "JSON.stringify([window.__r.block, window.__r.unblock])", R"(["blocked-done","unblocked"])") ==
            R"(["blocked-done","unblocked"])",
        "a blocked call does not block the next one");

  // Results and errors survive text that would break a script built by hand.
  Eval(shell,
       "window.__args = ['</script>\\u2028\\u2029\"\\'\\\\', 1.5, {a: [true, null]}, '\\u{1F600}'];"
       "window.__veltrix.call('Echo', window.__args).then(v => window.__r.echo = JSON.stringify(v) === "
       "JSON.stringify(window.__args));"
       "window.__veltrix.call('Fail', []).catch(e => window.__r.fail = e); 0");
  Check(PollFor(shell, "String(window.__r.echo)", "true") == "true", "arguments and results round-trip");
  Check(PollFor(shell, "String(window.__r.fail === 'it failed: \\u2028</script>\"\\'')", "true") == "true",
        "a failure rejects with the error text");

  // A reply that is never sent still settles the promise.
  Eval(shell, "window.__veltrix.call('Dropped', []).catch(e => window.__r.dropped = e); 0");
  Check(PollFor(shell, "String(window.__r.dropped)", "the call ended without a result") ==
            "the call ended without a result",
        "a dropped reply rejects");

  // Page runtime, answered by the shell.
  Eval(shell, "window.__veltrix.call('runtime.WindowIsMaximised', []).then(v => window.__r.max = v); 0");
  Check(PollFor(shell, "String(window.__r.max)", "false") == "false", "runtime.WindowIsMaximised");
  Check(!Saw("runtime.WindowIsMaximised"), "runtime calls do not reach the handler");

  // Messages without the token are refused; a later good call shows they were handled.
  Eval(shell,
       "window.webkit.messageHandlers.veltrix.postMessage(JSON.stringify({token: 'forged', page: 'p', id: 1, "
       "method: 'Forged', args: []}));"
       "window.webkit.messageHandlers.veltrix.postMessage(JSON.stringify({page: 'p', id: 2, method: 'Forged', "
       "args: []}));"
       "window.__veltrix.call('Echo', ['after']).then(v => window.__r.after = v[0]); 0");
  Check(PollFor(shell, "String(window.__r.after)", "after") == "after" && !Saw("Forged"),
        "messages without the token are refused");
  Check(PollFor(shell, "typeof window.__veltrix.token + typeof window.__veltrix._token", "undefinedundefined") ==
            "undefinedundefined",
        "the token is not readable from the page");

  // Events reach listeners, with awkward payloads intact.
  Eval(shell, "window.__veltrix.on('smoke:event', p => window.__r.event = p.text); 0");
  shell.Emit("smoke:event", R"({"text":"</script>\u2028 \"x\""})");
  Check(PollFor(shell, "String(window.__r.event === '</script>\\u2028 \"x\"')", "true") == "true",
        "events reach the page");

  // Navigation away from the page is blocked.
  Eval(shell, "location.href = 'https://example.invalid/'; 0");
  std::this_thread::sleep_for(300ms);
  Check(PollFor(shell, "location.href", "veltrix://app/") == "veltrix://app/", "navigation away is blocked");

  // New-window requests go to the validated external opener, never a window.
  if (first) {
    Eval(shell,
         "for (const u of ['javascript:alert(1)', 'https://example.com/new?a=1&b=2']) {"
         "  const a = document.createElement('a'); a.href = u; a.target = '_blank';"
         "  document.body.appendChild(a); a.click(); a.remove(); } 0");
    std::string opened;
    for (int i = 0; i < 100 && opened.empty(); ++i) {
      std::this_thread::sleep_for(100ms);
      std::ifstream in(out + "/opened");
      std::getline(in, opened, '\0');
    }
    Check(opened == "https://example.com/new?a=1&b=2\n", "a new-window link went to the opener (got '" + opened + "')");
  }

  // Local storage lives in the data folder and survives a restart.
  if (first) {
    Eval(shell, "localStorage.setItem('veltrix-smoke', 'kept'); 0");
  } else {
    Check(PollFor(shell, "String(localStorage.getItem('veltrix-smoke'))", "kept") == "kept",
          "local storage survived the restart");
  }

  // Window operations from a worker thread.
  shell.Hide();
  shell.Reveal();
  shell.SetAlwaysOnTop(false);
  shell.ToggleMaximise();
  shell.ToggleMaximise();
  Check(PollFor(shell, "1+1", "2") == "2", "the page lives on after window operations");

  // The save dialog: shown on the main thread while this thread waits; it is
  // still open when the loop stops, which must end the wait as "cancelled".
  if (!first) {
    Result<std::string> saved = std::string("unset");
    std::thread waiter([&] { saved = shell.SaveFileDialog(
        {.DefaultFilename = "image.png", .Title = "Save image", .Filters = {{"Image Files", "*.png;*.jpg"}}}); });
    std::this_thread::sleep_for(1500ms);
    veltrix::process::Options o;
    o.argv = {"import", "-window", "root", out + "/window_smoke_dialog.png"};
    (void)veltrix::process::Run(o, 30s);
    shell.Quit();
    waiter.join();
    Check(saved && saved->empty(), "a save dialog open at quit answers as cancelled");
    return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, phase = "first";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--out") out = argv[i + 1];
    if (a == "--phase") phase = argv[i + 1];
  }
  if (out.empty()) {
    std::fprintf(stderr, "usage: window_smoke --out <folder> [--phase first|second]\n");
    return 2;
  }
  // A hung window must not hang the test run.
  std::thread([] {
    std::this_thread::sleep_for(240s);
    std::fprintf(stderr, "window_smoke: timed out\n");
    std::_Exit(3);
  }).detach();

  auto shell = veltrix::platform::NewGtkShell(veltrix::platform::EmbeddedPage());
  veltrix::platform::WindowOptions options;
  options.data_dir = out + "/webdata";
  auto* s = shell.get();
  auto r = shell->Run(options, Handle, [s, out, phase] {
    Checks(*s, out, phase == "first");
    s->Quit();
  });
  if (!r) {
    std::fprintf(stderr, "window_smoke: %s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", g_failures == 0 ? "window_smoke: all checks passed" : "window_smoke: checks failed");
  return g_failures == 0 ? 0 : 1;
}
