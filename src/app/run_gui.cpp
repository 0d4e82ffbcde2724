#include "app/run_gui.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include "app/app.h"
#include "app/binding.h"
#include "app/home_problem.h"
#include "base/fs.h"
#include "base/thread_annotations.h"
#include "services/platformapp/platformapp.h"
#include "foundation/appctx/shell_context.h"
#include "foundation/applog/applog.h"
#include "foundation/clientconfig/clientconfig.h"
#include "foundation/systempaths/systempaths.h"
#include "platform/embedded_files.h"
#include "platform/shell.h"
#include "platform/single_instance.h"
#include "services/shellapp/shellapp.h"

namespace veltrix::app {
namespace {

constexpr const char* kShuttingDown = "the application is shutting down";

// The one way page calls, start-up and the single-instance listener reach
// App: they hold this gate, never App itself. Once closed it hands out
// nothing; a task that got App before keeps it alive until it ends.
struct AppGate {
  base::Mutex mu;
  std::shared_ptr<App> app GUARDED_BY(mu);
  bool started GUARDED_BY(mu) = false;         // start-up has stored the context
  bool reveal_pending GUARDED_BY(mu) = false;  // a second launch came before that

  std::shared_ptr<App> Get() {
    base::MutexLock lock(mu);
    return app;
  }
  void Close() {
    base::MutexLock lock(mu);
    app.reset();
  }
  void Reveal() {
    std::shared_ptr<App> a;
    {
      base::MutexLock lock(mu);
      if (!started) {
        reveal_pending = true;  // revealed as soon as start-up has a window
        return;
      }
      a = app;
    }
    if (a) a->platform().RevealWindow();
  }
};

// The shell context owns a share of the shell: whoever still holds the
// context (a late service task) holds a live shell.
appctx::ContextPtr NewContext(const std::shared_ptr<platform::Shell>& shell) {
  struct Holder {
    std::shared_ptr<platform::Shell> shell;
    appctx::ShellContext ctx;
  };
  auto holder = std::make_shared<Holder>();
  holder->shell = shell;
  holder->ctx.shell = shell.get();
  return appctx::ContextPtr(holder, &holder->ctx);
}

// A configuration file that does not parse is set aside before anything can
// write the defaults over it; the page shows the failure once.
// Returns the text for the page, "" when the file was fine.
std::string SetAsideBrokenConfig() {
  const std::string path = clientconfig::ConfigPath();
  auto set = clientconfig::SetAsideUnparsableConfig(path, std::chrono::system_clock::now());
  if (!set) {
    applog::Errorf("[Desktop] check config failed: {}", set.error().message());
    return "";
  }
  if (!*set) return "";
  applog::Errorf("[Desktop] config kept as {}: {}", (*set)->path, (*set)->error);
  return (fmt::format("{} could not be read and was kept as {}; the defaults are used. {}",
                                  fs::Base(path), fs::Base((*set)->path), (*set)->error));
}

// The window that says the home folder cannot be written, until the user
// closes it. Nothing else starts and nothing is written: no lock, no log
// file, no stores, no tray, the web view's data in memory.
void RunHomeProblem(const HomeFolderProblem& problem) {
  const std::string text = HomeProblemText(problem);
  std::fprintf(stderr, "%s\n", text.c_str());
  auto page = MarkPageWithHomeProblem(platform::EmbeddedPage(), problem);
  std::shared_ptr<platform::Shell> shell = platform::NewGtkShell(page->files);
  platform::WindowOptions options = HomeProblemWindowOptions();
  if (auto r = shell->Run(options, HomeProblemCalls(shell, problem), [] {}); !r) {
    std::fprintf(stderr, "GUI error: %s\n", r.error().message().c_str());
  }
  shell.reset();
}

}  // namespace

void RunGUI(int /*argc*/, char** /*argv*/) {
  const std::string home_dir = systempaths::DefaultConfigDir();
  // A home folder that cannot be written is said in the window, before
  // anything tries to write in it.
  if (auto problem = CheckHomeFolder(home_dir)) {
    RunHomeProblem(*problem);
    return;
  }
  // The lock comes first: a second launch must not open the logs, the stores
  // or the status-bar icon of the running instance. It lives in the
  // program's home folder, so launches with different runtime or temporary
  // folders still meet.
  auto gate = std::make_shared<AppGate>();
  std::unique_ptr<platform::SingleInstance> instance;
  {
    std::string lock_file;
    if (systempaths::IsAbsolute(home_dir) && fs::MkdirAll(home_dir)) lock_file = fs::Join({home_dir, "instance.lock"});
    auto acquired = platform::SingleInstance::Acquire("veltrix-app", [gate] { gate->Reveal(); }, lock_file);
    if (!acquired) {
      std::fprintf(stderr, "single instance: %s\n", acquired.error().message().c_str());
    } else if (*acquired == nullptr) {
      return;  // the running instance was asked to show its window
    } else {
      instance = std::move(*acquired);
    }
  }

  clientconfig::SetDesktopMode(true);
  clientconfig::UpdateGlobalConfigPath();

  applog::SetDefaultLogFolder(clientconfig::LogDir());
  if (auto r = applog::Init(""); !r) {
    std::string line = "日志初始化失败: " + r.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    applog::InitFallbackFile();
  }

  // With the lock held no other writer can own a temporary file of an
  // atomic replace: what is left was left by a killed process.
  if (instance) {
    if (int n = clientconfig::RemoveStaleTempFiles(fs::Dir(clientconfig::ConfigPath())); n > 0) {
      applog::Infof("[Desktop] removed {} temporary file(s) left by an earlier run", n);
    }
  }

  const std::string config_error = SetAsideBrokenConfig();
  std::shared_ptr<App> app = NewApp();
  if (!config_error.empty()) app->AddStartupError(config_error);
  {
    base::MutexLock lock(gate->mu);
    gate->app = app;
  }
  app->shell().StartTray();

  std::shared_ptr<platform::Shell> shell = platform::NewGtkShell(platform::EmbeddedPage());
  std::weak_ptr<platform::Shell> weak_shell = shell;

  platform::WindowOptions options;
  options.title = "Veltrix";
  options.data_dir = fs::Join({home_dir, "webview"});
  options.quit_on_signals = true;

  auto handler = [gate](std::string method, std::string args, platform::ReplyFn reply) {
    std::shared_ptr<App> a = gate->Get();
    if (!a) {
      reply(false, kShuttingDown);
      return;
    }
    auto result = a->registry().Dispatch(method, args);
    if (result) {
      reply(true, std::move(*result));
    } else {
      reply(false, result.error().message());
    }
  };
  auto startup = [gate, weak_shell] {
    std::shared_ptr<App> a = gate->Get();
    std::shared_ptr<platform::Shell> s = weak_shell.lock();
    if (!a || !s) return;
    a->Startup(NewContext(s));
    bool reveal = false;
    {
      base::MutexLock lock(gate->mu);
      gate->started = true;
      reveal = gate->reveal_pending;
      gate->reveal_pending = false;
    }
    if (reveal) a->platform().RevealWindow();
  };

  // Run ends on Quit (menu, page, signal): it has refused new page calls and
  // waited (bounded) for those in flight and for start-up.
  if (auto r = shell->Run(options, handler, startup); !r) {
    applog::Errorf("GUI error: {}", r.error().message());
  }
  gate->Close();
  // Then the services stop, App goes, and the shell last. A task that
  // outlived the bound holds its own share of either and ends on its own.
  app->Shutdown();
  app.reset();
  shell.reset();
  instance.reset();
  applog::Infof("[Desktop] shut down");
}

}  // namespace veltrix::app
