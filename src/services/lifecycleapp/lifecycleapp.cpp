/*
 * Reports the login status as JSON and applies a mode change, of which only "saas" is accepted.
 * Status comes from a hook in the options; the mode goes to the shared client configuration and is
 * saved there.
 */
#include "services/lifecycleapp/lifecycleapp.h"

#include "base/gojson.h"
#include "base/strings.h"
#include "foundation/applog/applog.h"
#include "foundation/clientconfig/clientconfig.h"

namespace veltrix::lifecycleapp {

std::string StatusDTO::ToJSON() const {
  gojson::Writer w;
  w.BeginObject()
      .Field("mode", Mode)
      .Field("loggedIn", LoggedIn)
      .Field("authSource", AuthSource)
      .OmitEmpty("saasEmail", SaaSEmail)
      .OmitEmpty("saasServerUrl", SaaSServerURL)
      .EndObject();
  return w.Take();
}

StatusDTO Service::GetStatus() const {
  StatusDTO dto;
  // Without the hook the record keeps its default values.
  if (options_.GetSaaSStatus) {
    SaaSStatus s = options_.GetSaaSStatus();
    dto.LoggedIn = s.LoggedIn;
    dto.SaaSEmail = s.Email;
    dto.SaaSServerURL = s.ServerURL;
  }
  return dto;
}

Result<void> Service::SetMode(const std::string& mode, const std::function<Result<void>()>& on_switch) {
  std::string trimmed(strings::TrimSpace(mode));
  // Trimmed and case-blind, so " SaaS " passes; the fixed spelling "saas" is what gets stored.
  if (!strings::EqualFoldASCII(trimmed, "saas")) {
    return Fail("本地模式已废弃，仅支持 saas 模式", ErrorKind::kInvalidInput);
  }
  if (on_switch) {
    auto r = on_switch();
    // A failed callback is only logged, and the mode is still saved.
    if (!r) applog::Errorf("[Desktop] mode switch callback failed: {}", r.error().message());
  }
  auto& manager = clientconfig::GetConfigManager();
  manager.SetMode("saas");
  return manager.Save();
}

}  // namespace veltrix::lifecycleapp
