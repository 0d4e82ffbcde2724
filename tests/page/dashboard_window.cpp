// The signed-in dashboard in the real window (WebKitGTK) with the real App
// and the fake hosted service; keeps a screenshot of it.
//
//   dashboard_window --out <folder>
//
// Prints one line per check and exits 0 when all passed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/binding.h"
#include "base/process.h"
#include "fakes/fake_service/fake_service.h"
#include "foundation/appctx/shell_context.h"
#include "foundation/applog/applog.h"
#include "foundation/clientconfig/clientconfig.h"
#include "platform/embedded_files.h"
#include "platform/gtk_shell_testing.h"
#include "platform/shell.h"
#include "page/window_checks.h"
#include "support/loopback_services.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using window_checks::Check;
using window_checks::Eval;
using window_checks::Until;

// Builds a script expression, not a value: it goes into Until, which evaluates it afresh on every
// poll. A missing element falls back to an empty object and then to '', so a comparison is simply
// false while the page is still rendering, rather than a script error. The id goes into the
// selector unquoted, so it must be a plain CSS identifier such as usage-requests.
std::string Text(const std::string& testid) {
  return "((document.querySelector('[data-testid=" + testid + "]') || {}).innerText || '')";
}

// Scenario checks for these values: the plan name Pro, 42 requests today and seven bars for the
// seven history days. Change them together. The tokens must also match those main passes to
// SetTokens.
constexpr const char* kScenario = R"JSON({
  "account": {"email": "window@example.test", "access_token": "vxcanary-access-7f3a9c21", "refresh_token": "vxcanary-refresh-4b8e6d05"},
  "profile": {"user": {"email": "window@example.test"}, "plan": {"id": "pro", "name": "Pro", "type": "monthly", "price_monthly": 20}},
  "billing": {"balance": 12.5, "benefitBalance": 3},
  "usage": {
    "today": {"requests": 42, "input_tokens": 123456, "output_tokens": 45678},
    "week": {"requests": 300}, "month": {"requests": 1200}, "total": {"requests": 5000},
    "history": [
      {"date": "2026-12-09", "requests": 20}, {"date": "2026-12-10", "requests": 55},
      {"date": "2026-12-11", "requests": 31}, {"date": "2026-12-12", "requests": 70},
      {"date": "2026-12-13", "requests": 12}, {"date": "2026-12-14", "requests": 48},
      {"date": "2026-12-15", "requests": 42}
    ]
  }
})JSON";

// Captures the root window, so the picture shows the whole X display and whatever else is on it.
void Shoot(const std::string& path) {
  veltrix::process::Options o;
  o.argv = {"import", "-window", "root", path};
  auto r = veltrix::process::Run(o, 30s);
  std::error_code ec;
  Check(r && r->status.Success() && fs::file_size(path, ec) > 0, "screenshot " + path);
}

// A failed check is counted and the run goes on, so one run reports on every step. Each wait has
// its own limit, 60 s unless given, and the watchdog in main caps their sum.
void Scenario(veltrix::platform::Shell& shell, const std::string& out) {
  Check(Until(shell, "document.querySelector('[data-testid=login-card]')", 120s), "the dashboard loaded");
  // English texts: the page's stored language, then a reload.
  Eval(shell, "localStorage.setItem('tovik-locale', 'en'); location.reload(); 0");
  // The reload only starts after the script returns. Without this pause the next query could match
  // the login card of the old document.
  std::this_thread::sleep_for(500ms);
  Check(Until(shell, "document.querySelector('[data-testid=login-card]')", 60s), "the dashboard loaded in English");
  Check(Until(shell, Text("login-state") + " === 'Logged In'"), "signed in");
  Check(Until(shell, Text("billing-plan") + " === 'Pro'"), "the billing line names the plan");
  Check(Until(shell, Text("usage-requests") + " === '42'"), "today's requests");
  Check(Until(shell, "document.querySelectorAll('[data-testid=usage-bar]').length === 7"), "seven bars");
  Check(Until(shell, "document.querySelector('[data-testid=agent-state]')"), "the agent card detected Claude Code");
  std::this_thread::sleep_for(800ms);
  Shoot(out + "/dashboard_window.png");
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  // Arguments are read in pairs. Unknown names are skipped with their value, and a trailing name
  // without a value is ignored, so a bare "--out" ends in the usage message.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--out") out = argv[i + 1];
  }
  if (out.empty()) {
    std::fprintf(stderr, "usage: dashboard_window --out <folder>\n");
    return 2;
  }
  // Ends a run whose window loop hangs. _Exit skips destructors and buffered output, but Check
  // flushes each line, so the results so far survive.
  std::thread([] {
    std::this_thread::sleep_for(280s);
    std::fprintf(stderr, "dashboard_window: timed out\n");
    std::_Exit(3);
  }).detach();

  // Made absolute before the chdir below, which would otherwise change what a relative folder
  // refers to.
  fs::path root = fs::absolute(out);
  fs::path home = root / "home";
  std::error_code ec;
  fs::create_directories(home, ec);
  // Also catches a failed create_directories, whose error code is not looked at.
  if (::chdir(home.c_str()) != 0) {
    std::fprintf(stderr, "dashboard_window: cannot enter %s\n", home.c_str());
    return 1;
  }

  veltrix::fakes::FakeService service;
  std::string error;
  if (!service.LoadScenario(kScenario, &error) || !service.Start()) {
    std::fprintf(stderr, "dashboard_window: the fake service did not start: %s\n", error.c_str());
    return 1;
  }
  service.SetTokens("vxcanary-access-7f3a9c21", "vxcanary-refresh-4b8e6d05");
  // A test program: its environment is set here, before any thread of the App.
  setenv("HOME", home.c_str(), 1);
  setenv("CODEX_HOME", (home / ".codex").c_str(), 1);
  setenv("SERVER_ENDPOINT", service.BaseURL().c_str(), 1);
  // The update check, the catalogues and GitHub: the fake as well.
  veltrix::testsupport::PointOutsideServicesAt(service.BaseURL());
  // Values inherited from the caller's shell would otherwise be visible to the App and the
  // processes it starts.
  unsetenv("ANTHROPIC_BASE_URL");
  unsetenv("ANTHROPIC_AUTH_TOKEN");
  unsetenv("ANTHROPIC_API_KEY");

  veltrix::clientconfig::SetDesktopMode(true);
  veltrix::clientconfig::UpdateGlobalConfigPath();
  veltrix::applog::SetDefaultLogFolder(veltrix::clientconfig::LogDir());
  if (!veltrix::applog::Init("")) veltrix::applog::InitFallbackFile();
  {
    // The sign-in is saved before NewApp, so the App starts with it in place. A failed Load does
    // not stop the seeding, and editing a copy of the current settings keeps their other fields.
    auto& config = veltrix::clientconfig::GetConfigManager();
    (void)config.Load();
    veltrix::clientconfig::SaaSConfig saas = config.GetSaaS();
    saas.AccessToken = service.AccessToken();
    saas.RefreshToken = service.RefreshToken();
    saas.Email = "window@example.test";
    config.SetSaaS(saas);
    if (auto saved = config.Save(); !saved) {
      std::fprintf(stderr, "dashboard_window: cannot seed the sign-in: %s\n", saved.error().message().c_str());
      return 1;
    }
  }

  auto app = veltrix::app::NewApp();
  auto shell = veltrix::platform::NewGtkShell(veltrix::platform::EmbeddedPage());
  veltrix::platform::WindowOptions options;
  options.data_dir = (root / "webdata").string();
  // The lambdas below borrow these pointers, so both owners must outlive Run.
  auto* s = shell.get();
  auto* a = app.get();
  // Answers before it returns, with either the method's result or its error text.
  auto handler = [a](std::string method, std::string args, veltrix::platform::ReplyFn reply) {
    auto r = a->registry().Dispatch(method, args);
    if (r) {
      reply(true, std::move(*r));
    } else {
      reply(false, r.error().message());
    }
  };
  // The App gets its shell here, before the first check can lead to a call that needs it.
  auto r = shell->Run(options, handler, [s, a, out] {
    auto ctx = std::make_shared<veltrix::appctx::ShellContext>();
    ctx->shell = s;
    a->StoreContextForTest(ctx);
    Scenario(*s, out);
    s->Quit();
  });
  // The App goes first, while the service it talks to still runs and the shell its context points
  // to still exists.
  app.reset();
  service.Stop();
  if (!r) {
    std::fprintf(stderr, "dashboard_window: %s\n", r.error().message().c_str());
    return 1;
  }
  const bool passed = window_checks::Failures() == 0;
  std::printf("%s\n", passed ? "dashboard_window: all checks passed" : "dashboard_window: checks failed");
  return passed ? 0 : 1;
}
