// The legacy loader: the flat view of the configuration and the runtime
// settings taken from the first enabled provider.
#include "foundation/clientconfig/clientconfig.h"

namespace veltrix::clientconfig {
namespace {

void ViewBool(const Settings& s, const char* name, bool& out) {
  auto it = s.find(name);
  if (it == s.end()) return;
  if (const bool* b = it->second.AsBool()) out = *b;
}

// Integers and floats (cut toward zero) with no lower bound; a float outside
// the int64 range keeps the default.
void ViewInt(const Settings& s, const char* name, int64_t& out) {
  auto it = s.find(name);
  if (it == s.end()) return;
  if (auto n = runtimeconfig::IntegerOf(it->second)) out = *n;
}

}  // namespace

Result<Config> LoadWith(ConfigManager& manager) {
  TRYV(manager.Load());
  std::shared_ptr<const AppConfig> app = manager.GetConfig();
  Config view;
  view.Port = app->Global.Port;
  view.ClientToken = app->Global.ClientToken;

  Settings settings;
  for (const auto& p : app->Providers) {
    if (!p.Enabled) continue;
    if (p.Settings) settings = *p.Settings;
    break;
  }
  runtimeconfig::ApplyRuntimeSettings(settings);

  // Only the camel-case names: Load converted the file's snake-case names.
  ViewBool(settings, "autoTruncate", view.AutoTruncate);
  ViewBool(settings, "rateLimitEnabled", view.RateLimitEnabled);
  ViewBool(settings, "injectFileWriteHint", view.InjectFileWriteHint);
  ViewInt(settings, "rateLimitMinInterval", view.RateLimitMinInterval);
  ViewInt(settings, "rateLimitMaxPerMinute", view.RateLimitMaxPerMinute);
  ViewInt(settings, "toolDescMaxLen", view.ToolDescMaxLen);
  ViewInt(settings, "maxTools", view.MaxTools);
  ViewInt(settings, "maxHistoryBytes", view.MaxHistoryBytes);
  ViewInt(settings, "maxHistoryMessages", view.MaxHistoryMessages);
  ViewInt(settings, "maxToolResultLen", view.MaxToolResultLen);
  return view;
}

Result<Config> Load() { return LoadWith(GetConfigManager()); }

}  // namespace veltrix::clientconfig
