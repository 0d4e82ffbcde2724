#include "app/app.h"

#include "app/binding.h"
#include "app/bindings.h"
#include "base/gojson.h"
#include "desktop/platformapp/platformapp.h"
#include "foundation/appctx/shell_context.h"
#include "foundation/buildconfig/buildconfig.h"
#include "foundation/clientconfig/clientconfig.h"
#include "foundation/embed/embed.h"
#include "foundation/systempaths/systempaths.h"
#include "services/agentapp/agentapp.h"
#include "services/appconfig/appconfig.h"
#include "services/endpointapp/endpointapp.h"
#include "services/lifecycleapp/lifecycleapp.h"
#include "services/shellapp/shellapp.h"

namespace veltrix::app {

std::string VersionInfo::ToJSON() const {
  gojson::Writer w;
  w.BeginObject()
      .Field("version", Version)
      .Field("gitCommit", GitCommit)
      .Field("buildTime", BuildTime)
      .Field("compilerVersion", CompilerVersion)
      .Field("platform", Platform)
      .EndObject();
  return w.Take();
}

std::string GlobalConfigDTO::ToJSON() const {
  gojson::Writer w;
  w.BeginObject().Field("managedModelSyncEnabled", ManagedModelSyncEnabled).EndObject();
  return w.Take();
}

App::App(AppOptions options) : options_(std::move(options)) {}
App::~App() = default;

void App::Startup(appctx::ContextPtr ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ctx_ = std::move(ctx);
  }
  shell_->Startup();
}

void App::StoreContextForTest(appctx::ContextPtr ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  ctx_ = std::move(ctx);
}

appctx::ContextPtr App::Context() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ctx_;
}

void App::Emit(const appctx::ContextPtr& ctx, const std::string& name, const std::string& payload) const {
  appctx::ContextPtr current = Context();
  // Only the context that start-up stored publishes; anything else is dropped.
  if (!ctx || !current || ctx != current || current->shell == nullptr) return;
  current->shell->Emit(name, payload);
}

std::string App::CurrentServerURL() const { return systempaths::ResolveServerEndpoint(); }

std::string App::Locale() const {
  std::lock_guard<std::mutex> lock(mu_);
  return locale_;
}

Result<void> App::OpenPath(const std::string& path) const { return platform_->OpenPath(path); }

void App::SetLocale(const std::string& code) {
  std::lock_guard<std::mutex> lock(mu_);
  locale_ = code;
}

VersionInfo App::GetAppVersion() const {
  VersionInfo v;
  v.Version = buildconfig::Version();
  v.GitCommit = buildconfig::GitCommit();
  v.BuildTime = buildconfig::BuildTime();
  v.CompilerVersion = buildconfig::CompilerVersion();
  v.Platform = buildconfig::Platform();
  return v;
}

Result<GlobalConfigDTO> App::GetGlobalConfig() const {
  auto& manager = clientconfig::GetConfigManager();
  GlobalConfigDTO dto;
  if (!manager.Load()) return dto;
  dto.ManagedModelSyncEnabled = manager.GetGlobal().ManagedModelSyncEnabled;
  return dto;
}

Result<void> App::SetGlobalConfig(const GlobalConfigDTO& dto) {
  auto& manager = clientconfig::GetConfigManager();
  TRYV(manager.Load());
  clientconfig::GlobalConfig global = manager.GetGlobal();
  global.ManagedModelSyncEnabled = dto.ManagedModelSyncEnabled;
  manager.SetGlobal(global);
  return manager.Save();
}

std::string App::GetDefaultServerEndpoint() const { return buildconfig::DefaultEndpoint(); }

std::map<std::string, std::string> App::GetBuildInfo() const {
  std::string edition = clientconfig::EffectiveEdition();
  return {
      {"version", buildconfig::Version()},
      {"buildTime", buildconfig::BuildTime()},
      {"commit", buildconfig::GitCommit()},
      {"endpoint", buildconfig::DefaultEndpoint()},
      {"edition", edition},
  };
}

void App::Wire() {
  // Rows in the order services are built; a service's callbacks read App's
  // state at call time, so the order only matters for direct arguments.
  // (managed configuration, account: wired as their areas land)
  agentapp::Options agent_options;
  agent_options.Context = [this] { return Context(); };
  agent_options.Emit = [this](const appctx::ContextPtr& c, const std::string& n, const std::string& p) {
    Emit(c, n, p);
  };
  agent_ = agentapp::NewService(std::move(agent_options));
  endpoint_ = std::make_unique<endpointapp::Service>();
  platform_ = std::make_unique<platformapp::Service>(platformapp::Options{
      .Context = [this] { return Context(); },
      .Opener = options_.Opener,
  });
  config_ = std::make_unique<appconfig::Service>(appconfig::Options{
      .OpenPath = [this](const std::string& p) { return OpenPath(p); },
  });
  // (chat, Claude Code, Codex, runtime connectivity, update, usage, extensions,
  //  git runtime, integrations, workflow packs: wired as their areas land)
  lifecycle_ = std::make_unique<lifecycleapp::Service>(lifecycleapp::Options{});
  // (status line: wired as its area lands)
  shellapp::Options shell_options;
  shell_options.TrayIconLight = std::string(embed::TrayIconLightPanel());
  shell_options.TrayIconDark = std::string(embed::TrayIconDarkPanel());
  // Until the account and usage areas land the menu shows its defaults.
  shell_options.GetUserProfile = []() -> Result<std::string> { return std::string("{}"); };
  shell_options.GetTodayUsage = [] { return shellapp::UsageSnapshot{}; };
  shell_options.RevealWindow = [this] { platform_->RevealWindow(); };
  shell_options.Quit = [this] { return platform_->Quit(); };
  shell_options.NewTrayBackend = options_.NewTrayBackend;
  shell_options.ShowWindow = [this] { platform_->ShowWindow(); };
  shell_ = std::make_unique<shellapp::Service>(std::move(shell_options));

  registry_ = std::make_unique<Registry>();
  BindApp(*registry_, *this);
  BindAgent(*registry_, *this);
}

std::unique_ptr<App> NewApp(AppOptions options) {
  std::unique_ptr<App> app(new App(std::move(options)));
  app->Wire();
  return app;
}

}  // namespace veltrix::app
