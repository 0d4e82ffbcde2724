#include "app/run_gui.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "app/app.h"
#include "app/binding.h"
#include "base/fs.h"
#include "desktop/platformapp/platformapp.h"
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

// Lets the single-instance listener, which starts before App exists, reach
// the window once there is one.
struct RevealTarget {
  std::mutex mu;
  App* app = nullptr;
  bool pending = false;

  void Reveal() {
    std::lock_guard<std::mutex> lock(mu);
    if (app == nullptr) {
      pending = true;  // revealed as soon as start-up has a window
      return;
    }
    app->platform().RevealWindow();
  }
};

}  // namespace

void RunGUI(int /*argc*/, char** /*argv*/) {
  // The lock comes first: a second launch must not open the logs, the stores
  // or the status-bar icon of the running instance.
  auto target = std::make_shared<RevealTarget>();
  auto instance = platform::SingleInstance::Acquire("veltrix-app", [target] { target->Reveal(); });
  if (!instance) {
    std::fprintf(stderr, "single instance: %s\n", instance.error().message().c_str());
  } else if (*instance == nullptr) {
    return;  // the running instance was asked to show its window
  }

  clientconfig::SetDesktopMode(true);
  clientconfig::UpdateGlobalConfigPath();

  applog::SetDefaultLogFolder(clientconfig::LogDir());
  if (auto r = applog::Init(""); !r) {
    std::string line = "日志初始化失败: " + r.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    applog::InitFallbackFile();
  }

  std::unique_ptr<App> app = NewApp();
  app->shell().StartTray();

  std::unique_ptr<platform::Shell> shell = platform::NewGtkShell(platform::EmbeddedPage());
  platform::Shell* shell_ptr = shell.get();

  platform::WindowOptions options;
  options.title = "Veltrix";
  options.data_dir = fs::Join({systempaths::DefaultConfigDir(), "webview"});

  App* app_ptr = app.get();
  auto handler = [app_ptr](std::string method, std::string args, platform::ReplyFn reply) {
    auto result = app_ptr->registry().Dispatch(method, args);
    if (result) {
      reply(true, std::move(*result));
    } else {
      reply(false, result.error().message());
    }
  };
  auto startup = [app_ptr, shell_ptr, target] {
    auto ctx = std::make_shared<appctx::ShellContext>();
    ctx->shell = shell_ptr;
    app_ptr->Startup(ctx);
    bool reveal = false;
    {
      std::lock_guard<std::mutex> lock(target->mu);
      target->app = app_ptr;
      reveal = target->pending;
      target->pending = false;
    }
    if (reveal) app_ptr->platform().RevealWindow();
  };

  if (auto r = shell->Run(options, handler, startup); !r) {
    applog::Errorf("GUI error: {}", r.error().message());
  }
  {
    std::lock_guard<std::mutex> lock(target->mu);
    target->app = nullptr;
  }
}

}  // namespace veltrix::app
