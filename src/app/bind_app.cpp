// Page methods of the application itself: language, version, status, window,
// global configuration, configuration and logs, build identity.
#include "app/app.h"
#include "app/binding.h"
#include "app/bindings.h"
#include "base/jsonfields.h"
#include "services/platformapp/platformapp.h"
#include "services/appconfig/appconfig.h"
#include "services/lifecycleapp/lifecycleapp.h"

namespace veltrix::app {

// Declared ahead because the SetGlobalConfig handler uses it before its definition at the end.
Result<GlobalConfigDTO> GlobalConfigFromJSON(const nlohmann::json& j);

// Handlers whose body is a bare call, such as SetLocale or ShowWindow, return void, so the page
// gets no error from them. Those that return a Result pass the failure on.
void BindApp(Registry& r, App& app) {
  r.Bind("SetLocale", [&app](std::string code) { app.SetLocale(code); });
  r.Bind("GetStatus", [&app]() { return app.lifecycle().GetStatus(); });
  r.Bind("GetAppVersion", [&app]() { return app.GetAppVersion(); });
  r.Bind("GetGlobalConfig", [&app]() { return app.GetGlobalConfig(); });
  // The argument stays plain JSON so that GlobalConfigFromJSON does the checking and its messages
  // can name the method and the field. A parse failure returns before App::SetGlobalConfig is
  // called.
  r.Bind("SetGlobalConfig", [&app](nlohmann::json dto) -> Result<void> {
    auto parsed = GlobalConfigFromJSON(dto);
    if (!parsed) return Fail(parsed.error());
    return app.SetGlobalConfig(*parsed);
  });
  r.Bind("OpenExternalURL", [&app](std::string url) { app.platform().OpenExternalURL(url); });
  r.Bind("ShowWindow", [&app]() { app.platform().RevealWindow(); });
  r.Bind("HideWindow", [&app]() { app.platform().HideWindow(); });
  r.Bind("Quit", [&app]() { app.platform().Quit(); });

  r.Bind("GetConfig", [&app]() { return app.config().GetConfig(); });
  r.Bind("SaveConfig", [&app](nlohmann::json dto) -> Result<void> {
    // ConfigDTO::FromJSON is given text, so the parsed value is serialized again first; a null
    // argument arrives there as the text null.
    auto parsed = appconfig::ConfigDTO::FromJSON(dto.dump());
    if (!parsed) return Fail(parsed.error());
    return app.config().SaveConfig(*parsed);
  });
  r.Bind("OpenConfigFile", [&app]() { return app.config().OpenConfigFile(); });
  r.Bind("OpenLogsDir", [&app]() { return app.config().OpenLogsDir(); });
  r.Bind("GetLogFiles", [&app]() { return app.config().GetLogFiles(); });
  r.Bind("ReadLogFile", [&app](std::string name) { return app.config().ReadLogFile(name); });

  // Taking empties the list, so the page must keep what it receives: a second call returns only
  // errors added since.
  r.Bind("TakeStartupErrors", [&app]() { return app.TakeStartupErrors(); });
  r.Bind("GetDefaultServerEndpoint", [&app]() { return app.GetDefaultServerEndpoint(); });
  r.Bind("GetBuildInfo", [&app]() { return app.GetBuildInfo(); });
  r.Bind("TestInternalPackage", [&app]() { return app.TestInternalPackage(); });

  // Operations for another platform: they succeed at once here.
  r.Bind("EnsureGitOnWindows", []() -> Result<void> { return {}; });
  r.Bind("InstallGitForWindows", []() -> Result<void> { return {}; });
  // These three return plain void, unlike the two Git operations above, which return an empty
  // successful Result.
  r.Bind("EnsureCodexInWindowsPath", []() {});
  r.Bind("EnsureClaudeInWindowsPath", []() {});
  r.Bind("SyncManagedCLIConfigSilently", []() {});
}

Result<GlobalConfigDTO> GlobalConfigFromJSON(const nlohmann::json& j) {
  GlobalConfigDTO dto;
  // Null is accepted and yields the defaults, so SetGlobalConfig(null) passes on
  // ManagedModelSyncEnabled = false, the same as an explicit false.
  if (j.is_null()) return dto;
  if (!j.is_object()) return Fail("SetGlobalConfig: argument 1 must be object", ErrorKind::kInvalidInput);
  // A failed read becomes an error naming the field, so a value of the wrong type is not quietly
  // taken as false.
  if (!jsonfields::OptionalBool(j, "managedModelSyncEnabled", &dto.ManagedModelSyncEnabled)) {
    return Fail("SetGlobalConfig: managedModelSyncEnabled must be bool", ErrorKind::kInvalidInput);
  }
  return dto;
}

}  // namespace veltrix::app
