#include "app/app.h"

#include "app/binding.h"
#include "app/bindings.h"
#include "base/gojson.h"
#include "services/account/account.h"
#include "services/platformapp/platformapp.h"
#include "foundation/appctx/shell_context.h"
#include "foundation/applog/applog.h"
#include "foundation/buildconfig/buildconfig.h"
#include "foundation/clientconfig/clientconfig.h"
#include "foundation/embed/embed.h"
#include "foundation/systempaths/systempaths.h"
#include "services/agentapp/agentapp.h"
#include "services/appconfig/appconfig.h"
#include "services/endpointapp/endpointapp.h"
#include "services/lifecycleapp/lifecycleapp.h"
#include "services/shellapp/shellapp.h"
// Managed configuration and Claude Code.
#include "desktop/ccswitch/app.h"
#include "services/claudeapp/claudeapp.h"
#include "services/codexapp/codexapp.h"
#include "services/managedconfig/managedconfig.h"
// Agent CLI status: detector, connectivity probe, status line.
#include "services/detector/detector.h"
#include "services/runtimeconnectivity/runtimeconnectivity.h"
#include "services/statusline/statusline.h"
// Extensions, integrations and workflow packs.
#include "base/task_runner.h"
#include "services/extensionsapp/extensionsapp.h"
#include "services/integrationapp/integrationapp.h"
#include "services/workflowapp/workflowapp.h"
// Chat and usage.
#include "services/chatapp/chatapp.h"
#include "services/usageapp/usageapp.h"
// Self-update.
#include "base/thread_annotations.h"
#include "services/updateapp/updateapp.h"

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
// The shell goes first: its status-bar refresh runs on timers that call into
// the usage, account and other services, so those must outlive its stop.
App::~App() { shell_.reset(); }

namespace {

appctx::ContextPtr ContextOf(const std::shared_ptr<App::State>& st);
void EmitOn(const std::shared_ptr<App::State>& st, const appctx::ContextPtr& ctx, const std::string& name,
            const std::string& payload);

}  // namespace

void App::Startup(appctx::ContextPtr ctx) {
  {
    base::MutexLock lock(state_->mu);
    if (state_->shut_down) return;
    state_->ctx = std::move(ctx);
  }
  WatchWriteFailures();
  shell_->Startup();
}

void App::WatchWriteFailures() {
  // The first failed write of the program's files is shown once, as the
  // start-up errors are; the page is told to take it.
  applog::SetWriteFailureObserver([weak = std::weak_ptr<State>(state_)](std::string text) {
    auto st = weak.lock();
    if (!st) return;
    {
      base::MutexLock lock(st->mu);
      st->startup_errors.push_back(std::move(text));
    }
    EmitOn(st, ContextOf(st), std::string(kStartupErrorsEvent), "null");
  });
}

void App::StoreContextForTest(appctx::ContextPtr ctx) {
  base::MutexLock lock(state_->mu);
  state_->ctx = std::move(ctx);
}

void App::Shutdown() {
  {
    base::MutexLock lock(state_->mu);
    if (state_->shut_down) return;
    state_->shut_down = true;
  }
  applog::SetWriteFailureObserver(nullptr);
  // Every live agent is stopped the way the page stops it, and the store is
  // written, so it says "not running" before the process ends.
  agent_->StopAll();
  base::MutexLock lock(state_->mu);
  state_->ctx.reset();
}

void App::AddStartupError(std::string text) {
  base::MutexLock lock(state_->mu);
  state_->startup_errors.push_back(std::move(text));
}

std::vector<std::string> App::TakeStartupErrors() {
  base::MutexLock lock(state_->mu);
  std::vector<std::string> out;
  out.swap(state_->startup_errors);
  return out;
}

appctx::ContextPtr App::Context() const { return ContextOf(state_); }

namespace {

appctx::ContextPtr ContextOf(const std::shared_ptr<App::State>& st) {
  base::MutexLock lock(st->mu);
  return st->ctx;
}

// Only the context that start-up stored publishes; anything else is dropped.
void EmitOn(const std::shared_ptr<App::State>& st, const appctx::ContextPtr& ctx, const std::string& name,
            const std::string& payload) {
  appctx::ContextPtr current = ContextOf(st);
  if (!ctx || !current || ctx != current || current->shell == nullptr) return;
  current->shell->Emit(name, payload);
}

}  // namespace

void App::Emit(const appctx::ContextPtr& ctx, const std::string& name, const std::string& payload) const {
  EmitOn(state_, ctx, name, payload);
}

std::string App::CurrentServerURL() const { return systempaths::ResolveServerEndpoint(); }

std::string App::Locale() const {
  base::MutexLock lock(state_->mu);
  return state_->locale;
}

Result<void> App::OpenPath(const std::string& path) const { return platform_->OpenPath(path); }

void App::SetLocale(const std::string& code) {
  base::MutexLock lock(state_->mu);
  state_->locale = code;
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

namespace {

// A workflow pack's items as the extensions and integration services'
// install records: the fields every kind of repository item shares.
template <class Entry>
Entry repoEntryOf(const workflowapp::RepoItem& i) {
  Entry d;
  d.Key = i.Key;
  d.Name = i.Name;
  d.Description = i.Description;
  d.RepoOwner = i.RepoOwner;
  d.RepoName = i.RepoName;
  d.RepoBranch = i.RepoBranch;
  return d;
}

extensionsapp::DiscoverableSkillDTO skillEntryOf(const workflowapp::RepoItem& i) {
  auto d = repoEntryOf<extensionsapp::DiscoverableSkillDTO>(i);
  d.Directory = i.Directory;
  d.SkillPath = i.SkillPath;
  return d;
}

extensionsapp::DiscoverableAgentDTO agentEntryOf(const workflowapp::RepoItem& i) {
  auto d = repoEntryOf<extensionsapp::DiscoverableAgentDTO>(i);
  d.FilePath = i.FilePath;
  return d;
}

extensionsapp::DiscoverableCommandDTO commandEntryOf(const workflowapp::RepoItem& i) {
  auto d = repoEntryOf<extensionsapp::DiscoverableCommandDTO>(i);
  d.FilePath = i.FilePath;
  return d;
}

integrationapp::MCPMarketItemDTO mcpItemOf(const workflowapp::MCPItem& i) {
  integrationapp::MCPMarketItemDTO d;
  d.Name = i.Name;
  d.Title = i.Title;
  d.Description = i.Description;
  d.Version = i.Version;
  d.Repository = i.Repository;
  d.Homepage = i.Homepage;
  d.Package = i.Package;
  return d;
}

}  // namespace

void App::Wire() {
  // Rows in the order services are built; a service's callbacks read App's
  // state at call time, so the order only matters for direct arguments.
  // Every service gets the one context. Its callbacks hold App's state, not
  // App, so a service task that runs late never reaches a destroyed App;
  // the token and the opener join once their owners exist.
  context_ = appctx::AppContext{
      .Context = [st = state_] { return ContextOf(st); },
      .Emit = [st = state_](const appctx::ContextPtr& c, const std::string& n,
                            const std::string& p) { EmitOn(st, c, n, p); },
      .Locale = [st = state_] {
        base::MutexLock lock(st->mu);
        return st->locale;
      },
      .CurrentServerURL = [] { return systempaths::ResolveServerEndpoint(); },
  };
  // The environment detector: stateless, no options.
  detector_ = std::make_unique<detector::Service>();
  // The account, the token's owner (destroyed last). The account's model
  // lists reach both agents' configuration through the managed
  // configuration; the services are read at call time (page calls only
  // arrive once NewApp has returned).
  account::Options account_options;
  account_options.App = context_;
  account_options.SyncManagedRuntimeModels = [this]() -> Result<void> {
    return managed_->SyncManagedRuntimeModels(
        [this](const managedruntime::RuntimeModelConfig& m) { return claude_->SyncManagedModelsIfConfigured(m); },
        [this](const managedruntime::RuntimeModelConfig& m) { return codex_->SyncManagedModelsIfConfigured(m); });
  };
  account_ = std::make_unique<account::Service>(std::move(account_options));
  account_->initAuthSystem();
  context_.AccessToken = [a = account_.get()] { return a->AccessToken(); };
  // Window operations and the system opener.
  platform_ = std::make_unique<platformapp::Service>(platformapp::Options{
      .App = context_,
      .Opener = options_.Opener,
  });
  context_.OpenPath = [p = platform_.get()](const std::string& path) { return p->OpenPath(path); };

  // Managed configuration: its model settings come from the account; the
  // agents' configuration and the connectivity probe read its target.
  managed_ = std::make_unique<managedconfig::Service>(managedconfig::Options{
      .RuntimeModelConfigs = [a = account_.get()] { return a->GetManagedRuntimeConfigs(); },
  });
  const auto managedTarget = [m = managed_.get()] { return m->ConfigValues(); };

  agentapp::Options agent_options;
  agent_options.App = context_;
  agent_ = agentapp::NewService(std::move(agent_options));
  endpoint_ = std::make_unique<endpointapp::Service>();
  config_ = std::make_unique<appconfig::Service>(appconfig::Options{.App = context_});
  // Claude Code.
  claude_ = std::make_unique<claudeapp::Service>(claudeapp::Options{
      .App = context_,
      .ConfigValues = managedTarget,
      .DetectClaudeCode = [d = detector_.get()] { return d->DetectClaudeCode(); },
      .DetectShellConflicts = [d = detector_.get()] { return d->DetectShellConflicts(); },
      .EnsureGitOnWindows = []() -> Result<void> { return {}; },
      // The carried scripts; the PowerShell twins stay empty here.
      .EmbeddedInstallSh = std::string(claudeapp::CarriedInstallSh()),
      .EmbeddedDownloadSh = std::string(claudeapp::CarriedDownloadSh()),
  });
  // Codex configuration and install.
  codex_ = std::make_unique<codexapp::Service>(codexapp::Options{
      .App = context_,
      .ConfigValues = managedTarget,
      // The carried script; the PowerShell twin stays empty here.
      .EmbeddedInstallSh = std::string(codexapp::CarriedInstallSh()),
  });
  // The connectivity probe of the managed target.
  runtimeProbe_ = std::make_unique<runtimeconnectivity::Service>(runtimeconnectivity::Options{
      .App = context_,
      .ConfigValues = managedTarget,
  });
  // Extensions, integrations and workflow packs. Their callbacks hold App's
  // state, not App; the workflow packs install through the other two.
  extensions_ = extensionsapp::NewService(extensionsapp::Options{.App = context_});
  integration_ = std::make_unique<integrationapp::Service>(integrationapp::Options{.App = context_});
  workflow_ = std::make_unique<workflowapp::Service>(workflowapp::Options{
      .App = context_,
      .ServerURLs = [ep = endpoint_.get()] { return ep->WorkflowPackServerURLs(); },
      .InstallSkill = [e = extensions_](const workflowapp::RepoItem& i, const std::string& runtime) {
        return e->InstallSkillFromRepoForRuntime(skillEntryOf(i), runtime);
      },
      .InstallAgent = [e = extensions_](const workflowapp::RepoItem& i) { return e->InstallAgentFromRepo(agentEntryOf(i)); },
      .InstallCommand = [e = extensions_](const workflowapp::RepoItem& i) {
        return e->InstallCommandFromRepo(commandEntryOf(i));
      },
      .InstallMCP = [g = integration_.get()](const workflowapp::MCPItem& i, const std::string& runtime) {
        return g->InstallMCPFromMarketForRuntime(mcpItemOf(i), runtime);
      },
      .InstallPlugin = [g = integration_.get()](const std::string& id) { return g->InstallPlugin(id); },
  });
  // Chat and usage: the chat service asks the endpoint, the page's
  // language and the token at every use; the usage figures come through
  // the account's bearer request.
  chat_ = chatapp::NewService(chatapp::Options{.App = context_, .StorePath = ""});
  usage_ = std::make_unique<usageapp::Service>(usageapp::Options{
      .App = context_,
      .MakeAuthenticatedRequest =
          [a = account_.get()](const std::string& method, const std::string& path, const nlohmann::json* body,
                               const std::string& token) { return a->MakeAuthenticatedRequest(method, path, body, token); },
  });
  // Self-update: the update check and the installation; after a successful
  // installation the process ends the way the menu's Quit ends it.
  update_ = std::make_unique<updateapp::Service>(updateapp::Options{
      .App = context_,
      .EmbeddedUpdateLua = std::string(updateapp::EmbeddedUpdateLua()),
      .Exit =
          [this] {
            if (!platform_->Quit()) std::exit(0);
          },
  });
  // Not in this version yet: git runtime.
  lifecycle_ = std::make_unique<lifecycleapp::Service>(lifecycleapp::Options{
      .GetSaaSStatus =
          [this] {
            account::StatusSnapshot s = account_->GetStatusSnapshot();
            return lifecycleapp::SaaSStatus{s.LoggedIn, s.Email, s.ServerURL};
          },
  });
  // The status line: stateless, no options.
  statusLine_ = std::make_unique<statusline::Service>();
  shellapp::Options shell_options;
  shell_options.TrayIconLight = std::string(embed::TrayIconLightPanel());
  shell_options.TrayIconDark = std::string(embed::TrayIconDarkPanel());
  // The balance line reads the account's profile; the "Today" lines read
  // today's figures of the usage service.
  shell_options.GetUserProfile = [this]() -> Result<std::string> {
    auto profile = account_->GetUserProfile();
    if (!profile) return Fail(profile.error());
    return gojson::Marshal(*profile);
  };
  shell_options.AccountStartup = [this] { account_->Startup(); };
  shell_options.GetTodayUsage = [u = usage_.get()] {
    usageapp::AllStatsDTO all = u->GetUsageStats();
    return shellapp::UsageSnapshot{
        .Requests = all.Today.TotalRequests, .Input = all.Today.TotalInput, .Output = all.Today.TotalOutput};
  };
  shell_options.RevealWindow = [this] { platform_->RevealWindow(); };
  shell_options.Quit = [this] { return platform_->Quit(); };
  shell_options.NewTrayBackend = options_.NewTrayBackend;
  shell_options.ShowWindow = [this] { platform_->ShowWindow(); };
  // The market preload starts after the window is shown.
  shell_options.PreloadMarketData = [e = extensions_] { e->PreloadMarketData(); };
  shell_ = std::make_unique<shellapp::Service>(std::move(shell_options));

  registry_ = std::make_unique<Registry>();
  BindApp(*registry_, *this);
  BindAgent(*registry_, *this);
  BindClaude(*registry_, *this);
  BindAccount(*registry_, *this);
  BindCodexConfig(*registry_, *this);
  BindCLI(*registry_, *this);
  BindInstall(*registry_, *this);
  BindExtensions(*registry_, *this);
  BindChat(*registry_, *this);
  BindUpdate(*registry_, *this);
}

// ---- extensions ----

void App::RefreshMarketData(const std::string& kind) {
  std::shared_ptr<extensionsapp::Service> e = extensions_;
  task::ThreadPool::Shared().Post([e, kind] { e->RefreshMarketData(kind); });
}

// ---- managed configuration and Claude Code ----

Result<void> App::SetClaudeCodeConfig() { return configureProgram(*claude_, false); }

Result<void> App::SetClaudeCodeConfigWithOptions(const ConfigureCLIRequest& req) {
  return configureProgram(*claude_, req.SyncToCCSwitch);
}

// ---- Codex configuration ----

Result<void> App::SetCodexConfig() { return configureProgram(*codex_, false); }

Result<void> App::SetCodexConfigWithOptions(const ConfigureCLIRequest& req) {
  return configureProgram(*codex_, req.SyncToCCSwitch);
}

// The managed write of one agent program, with its runtime's model
// settings.
Result<void> App::configureProgram(agentprogram::Program& program, bool sync_cc_switch) {
  managedconfig::Writer write = [&program, sync_cc_switch](const std::string& endpoint, const std::string& key,
                                                           const managedruntime::RuntimeModelConfig& m) {
    return program.WriteSettings(endpoint, key, m, sync_cc_switch);
  };
  if (program.Command() == claude_->Command()) return managed_->ApplyManagedCLIConfig(write, nullptr);
  return managed_->ApplyManagedCLIConfig(nullptr, write);
}

Result<void> App::RestartCCSwitchApp() {
  if (options_.RestartCCSwitch) return options_.RestartCCSwitch();
  return ccswitch::RestartApp();
}

std::unique_ptr<App> NewApp(AppOptions options) {
  std::unique_ptr<App> app(new App(std::move(options)));
  app->Wire();
  return app;
}

}  // namespace veltrix::app
