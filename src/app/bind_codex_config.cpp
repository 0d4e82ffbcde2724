// Page methods of the Codex configuration.
#include "app/app.h"
#include "app/binding.h"
#include "app/bindings.h"

namespace veltrix::app {

void BindCodexConfig(Registry& r, App& app) {
  r.Bind("SetCodexConfig", [&app]() { return app.SetCodexConfig(); });
  r.Bind("SetCodexConfigWithOptions", [&app](ConfigureCLIRequest req) { return app.SetCodexConfigWithOptions(req); });
}

}  // namespace veltrix::app
