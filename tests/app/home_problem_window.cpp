// The window the program opens when its home folder cannot be written, in
// the real window (WebKitGTK) with the page the program carries: the page
// shows the folder, the error and what to do in place of its views, calls
// nothing but the Close button's Quit, and Close ends the window.
//
//   home_problem_window --home <folder that cannot be written> --out <folder>
//
// Prints one line per check and exits 0 when all passed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/home_problem.h"
#include "base/process.h"
#include "platform/embedded_files.h"
#include "platform/gtk_shell_testing.h"
#include "platform/shell.h"
#include "page/window_checks.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using window_checks::Check;
using window_checks::Eval;
using window_checks::Until;

std::string Text(const std::string& testid) {
  return "((document.querySelector('[data-testid=" + testid + "]') || {}).innerText || '')";
}

void Shoot(const std::string& path) {
  veltrix::process::Options o;
  o.argv = {"import", "-window", "root", path};
  auto r = veltrix::process::Run(o, 30s);
  std::error_code ec;
  Check(r && r->status.Success() && fs::file_size(path, ec) > 0, "screenshot " + path);
}

}  // namespace

int main(int argc, char** argv) {
  std::string home, out;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--home") home = argv[i + 1];
    if (std::string(argv[i]) == "--out") out = argv[i + 1];
  }
  if (home.empty() || out.empty()) {
    std::fprintf(stderr, "usage: home_problem_window --home <folder> --out <folder>\n");
    return 2;
  }
  std::thread([] {
    std::this_thread::sleep_for(240s);
    std::fprintf(stderr, "home_problem_window: timed out\n");
    std::_Exit(3);
  }).detach();

  auto problem = veltrix::app::CheckHomeFolder(home + "/.veltrix");
  Check(problem.has_value(), "the home folder is found unwritable");
  if (!problem) return 1;
  Check(problem->folder == home, "the folder named is " + home + " (got " + problem->folder + ")");

  auto page = veltrix::app::MarkPageWithHomeProblem(veltrix::platform::EmbeddedPage(), *problem);
  std::shared_ptr<veltrix::platform::Shell> shell = veltrix::platform::NewGtkShell(page->files);
  auto calls = veltrix::app::HomeProblemCalls(shell, *problem);
  std::mutex mu;
  std::vector<std::string> called;
  auto handler = [&](std::string method, std::string args, veltrix::platform::ReplyFn reply) {
    {
      std::lock_guard<std::mutex> lock(mu);
      called.push_back(method);
    }
    calls(std::move(method), std::move(args), std::move(reply));
  };
  std::atomic<int64_t> closed{0};  // steady clock, ms, when Close was clicked
  auto nowMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  auto* s = shell.get();
  auto startup = [&, s] {
    std::thread([&, s] {
      Check(Until(*s, "document.querySelector('[data-testid=startup-problem]')", 120s), "the problem view shows");
      Check(Eval(*s, "String(!!document.querySelector('[data-testid=nav-dashboard]'))") == "false",
            "no view of the page besides it");
      Check(Eval(*s, Text("startup-problem-folder")) == problem->folder, "it names the folder");
      Check(Eval(*s, Text("startup-problem-error")) == problem->error, "it gives the error: " + problem->error);
      // English, then Chinese (the stored language lives in memory only).
      Eval(*s, "localStorage.setItem('tovik-locale', 'en'); location.reload(); 0");
      std::this_thread::sleep_for(500ms);
      Check(Until(*s, "document.querySelector('[data-testid=startup-problem]') && document.title !== ''", 60s),
            "the view shows after a reload");
      Check(Until(*s, "document.querySelector('h1').innerText === 'Veltrix cannot start'"), "its English title");
      Check(Until(*s, "document.body.innerText.includes('writable')"), "it says what to do");
      std::this_thread::sleep_for(500ms);
      Shoot(out + "/home_problem_window.png");
      closed = nowMs();
      Eval(*s, "document.querySelector('[data-testid=startup-problem-close]').click(); 0");
    }).detach();
  };
  auto r = shell->Run(veltrix::app::HomeProblemWindowOptions(), handler, startup);
  Check(r.has_value(), "the window ran");
  Check(closed > 0 && nowMs() - closed < 10000, "Close ends the window");
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& m : called) {
      Check(m == "Quit" || m == "SetLocale", "the page called only SetLocale and Quit (" + m + ")");
    }
  }
  std::error_code ec;
  Check(!fs::exists(home + "/.veltrix", ec), "nothing was created in the home folder");
  shell.reset();
  return window_checks::Failures() == 0 ? 0 : 1;
}
