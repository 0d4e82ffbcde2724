// App: the one object the page calls. It holds the shell context, the page's
// language and one object per service; its methods forward to the services.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "foundation/appctx/appctx.h"

namespace veltrix::account { class Service; }
namespace veltrix::agentprogram { class Program; }
namespace veltrix::agentapp { class Service; }
// Managed configuration and Claude Code.
namespace veltrix::managedconfig { class Service; }
namespace veltrix::claudeapp { class Service; }
namespace veltrix::appconfig { class Service; }
namespace veltrix::endpointapp { class Service; }
namespace veltrix::lifecycleapp { class Service; struct StatusDTO; }
namespace veltrix::platformapp { class Service; }
namespace veltrix::shellapp { class Service; }
namespace veltrix::platform { class TrayBackend; }
// Codex configuration.
namespace veltrix::codexapp { class Service; }
// Agent CLI status: detector, connectivity probe, status line.
namespace veltrix::detector { class Service; }
namespace veltrix::runtimeconnectivity { class Service; }
namespace veltrix::statusline { class Service; }
// Extensions, integrations and workflow packs.
namespace veltrix::extensionsapp { class Service; }
namespace veltrix::integrationapp { class Service; }
namespace veltrix::workflowapp { class Service; }
// Chat and usage.
namespace veltrix::chatapp { class Service; }
namespace veltrix::usageapp { class Service; }
// Self-update.
namespace veltrix::updateapp { class Service; }

namespace veltrix::app {

class Registry;

// Tells the page that there are errors to take (TakeStartupErrors).
inline constexpr std::string_view kStartupErrorsEvent = "app:startup-errors";

struct VersionInfo {
  std::string Version;
  std::string GitCommit;
  std::string BuildTime;
  std::string CompilerVersion;
  std::string Platform;
  std::string ToJSON() const;
};

struct GlobalConfigDTO {
  bool ManagedModelSyncEnabled = false;
  std::string ToJSON() const;
};

// The argument of the configure methods with options.
struct ConfigureCLIRequest {
  bool SyncToCCSwitch = false;  // syncToCCSwitch
  static Result<ConfigureCLIRequest> FromJSON(const nlohmann::json& j);
};

// Test seams for NewApp; the defaults are the real ones.
struct AppOptions {
  // Opens a path with the system opener (default: xdg-open).
  std::function<Result<void>(const std::string&)> Opener;
  // The status-bar facility (default: AppIndicator).
  std::function<std::unique_ptr<platform::TrayBackend>()> NewTrayBackend;
  // Restarts the CC Switch application (default: ccswitch::RestartApp).
  std::function<Result<void>()> RestartCCSwitch;
};

class App {
 public:
  explicit App(AppOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The shell's start-up callback: stores the context, then runs start-up.
  void Startup(appctx::ContextPtr ctx);
  // Stores the context without running start-up (tests).
  void StoreContextForTest(appctx::ContextPtr ctx);
  // Stops what the services run (live agent sessions are stopped and stored
  // as not running) and forgets the shell context, so no window action or
  // event reaches the shell from now on. Idempotent; the caller has already
  // stopped page calls.
  void Shutdown();

  // Failures the page shows once as error notices (a configuration file
  // that had to be set aside, the first failed write of the program's files
  // while it runs). Take hands them out and forgets them; once started, a
  // failed write also sends kStartupErrorsEvent for the page to take them.
  void AddStartupError(std::string text);
  // Start-up's watch of failed writes (applog::ReportWriteFailure), ended
  // by Shutdown.
  void WatchWriteFailures();
  std::vector<std::string> TakeStartupErrors();

  // The shared callbacks handed to the services.
  appctx::ContextPtr Context() const;
  void Emit(const appctx::ContextPtr& ctx, const std::string& name, const std::string& payload) const;
  std::string CurrentServerURL() const;
  std::string Locale() const;
  Result<void> OpenPath(const std::string& path) const;

  // Application, window, configuration and logs.
  void SetLocale(const std::string& code);
  VersionInfo GetAppVersion() const;
  Result<GlobalConfigDTO> GetGlobalConfig() const;
  Result<void> SetGlobalConfig(const GlobalConfigDTO& dto);
  std::string GetDefaultServerEndpoint() const;
  std::map<std::string, std::string> GetBuildInfo() const;
  std::string TestInternalPackage() const { return "Hello from internal/test package!"; }

  account::Service& account() { return *account_; }
  // Managed configuration and Claude Code.
  Result<void> SetClaudeCodeConfig();
  Result<void> SetClaudeCodeConfigWithOptions(const ConfigureCLIRequest& req);
  Result<void> RestartCCSwitchApp();

  // Codex configuration.
  Result<void> SetCodexConfig();
  Result<void> SetCodexConfigWithOptions(const ConfigureCLIRequest& req);

  // Extensions, integrations and workflow packs.
  extensionsapp::Service& extensions() { return *extensions_; }
  integrationapp::Service& integration() { return *integration_; }
  workflowapp::Service& workflow() { return *workflow_; }
  // Starts the extensions service's market refresh on a task of its own and
  // returns at once; the task holds the service shared.
  void RefreshMarketData(const std::string& kind);
  // Chat and usage. SaveChatImage fetches the image, asks where with the
  // shell's save dialog and writes it: the saved path, "" when cancelled.
  Result<std::string> SaveChatImage(const std::string& source, const std::string& suggestedName);
  // The shell's folder dialog for a new agent session's working folder,
  // opened at `defaultDirectory` when that is a folder: the chosen folder,
  // "" when cancelled.
  Result<std::string> ChooseDirectory(const std::string& title, const std::string& defaultDirectory);
  chatapp::Service& chat() { return *chat_; }
  usageapp::Service& usage() { return *usage_; }

  agentapp::Service& agent() { return *agent_; }
  lifecycleapp::Service& lifecycle() { return *lifecycle_; }
  platformapp::Service& platform() { return *platform_; }
  appconfig::Service& config() { return *config_; }
  endpointapp::Service& endpoint() { return *endpoint_; }
  shellapp::Service& shell() { return *shell_; }
  managedconfig::Service& managed() { return *managed_; }
  claudeapp::Service& claude() { return *claude_; }
  codexapp::Service& codex() { return *codex_; }
  // Agent CLI status: detector, connectivity probe, status line.
  detector::Service& detector() { return *detector_; }
  runtimeconnectivity::Service& runtimeProbe() { return *runtimeProbe_; }
  statusline::Service& statusLine() { return *statusLine_; }
  // Self-update.
  updateapp::Service& update() { return *update_; }

  // Every page-callable method, by name.
  const Registry& registry() const { return *registry_; }

  // What the callbacks handed to the services read. They hold it shared, so
  // a service task that runs late never reaches a destroyed App.
  struct State {
    mutable base::Mutex mu;
    appctx::ContextPtr ctx GUARDED_BY(mu);
    std::string locale GUARDED_BY(mu);
    bool shut_down GUARDED_BY(mu) = false;
    std::vector<std::string> startup_errors GUARDED_BY(mu);
  };

 private:
  friend std::unique_ptr<App> NewApp(AppOptions options);
  void Wire();
  Result<void> configureProgram(agentprogram::Program& program, bool sync_cc_switch);

  AppOptions options_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  // What every service gets (built by Wire).
  appctx::AppContext context_;

  // The account first: the other services' callbacks reach it until they
  // are gone, so it is destroyed last.
  std::unique_ptr<account::Service> account_;
  std::unique_ptr<agentapp::Service> agent_;
  std::unique_ptr<endpointapp::Service> endpoint_;
  std::unique_ptr<platformapp::Service> platform_;
  std::unique_ptr<appconfig::Service> config_;
  std::unique_ptr<lifecycleapp::Service> lifecycle_;
  std::unique_ptr<shellapp::Service> shell_;
  // Managed configuration and Claude Code.
  std::unique_ptr<managedconfig::Service> managed_;
  std::unique_ptr<claudeapp::Service> claude_;
  // Codex configuration.
  std::unique_ptr<codexapp::Service> codex_;
  // Agent CLI status: detector, connectivity probe, status line.
  std::unique_ptr<detector::Service> detector_;
  std::unique_ptr<runtimeconnectivity::Service> runtimeProbe_;
  std::unique_ptr<statusline::Service> statusLine_;
  // Extensions, integrations and workflow packs. The extensions service is
  // shared with its preload and refresh tasks.
  std::shared_ptr<extensionsapp::Service> extensions_;
  std::unique_ptr<integrationapp::Service> integration_;
  std::unique_ptr<workflowapp::Service> workflow_;
  // Chat and usage.
  std::unique_ptr<chatapp::Service> chat_;
  std::unique_ptr<usageapp::Service> usage_;
  // Self-update.
  std::unique_ptr<updateapp::Service> update_;
  std::unique_ptr<Registry> registry_;
};

// Builds every service and wires their callbacks; once per process.
std::unique_ptr<App> NewApp(AppOptions options = {});

}  // namespace veltrix::app
