// Page methods of the self-update: the update check and the installation.
#include "app/app.h"
#include "app/binding.h"
#include "app/bindings.h"
#include "services/updateapp/updateapp.h"

namespace veltrix::app {

void BindUpdate(Registry& r, App& app) {
  r.Bind("GetAppUpdateInfo", [&app]() { return app.update().GetUpdateInfo(); });
  r.Bind("CheckForAppUpdates", [&app]() { return app.update().CheckForUpdates(); });
  r.Bind("ExecuteUpdate",
         [&app](std::string url, std::string newVersion) { return app.update().ExecuteUpdate(url, newVersion); });
}

}  // namespace veltrix::app
