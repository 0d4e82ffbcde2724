/*
 * Forwards window, URL and quit requests to the desktop shell, and paths to a replaceable opener.
 * The shell is looked up through the context provider on each call, so a service built before the
 * shell exists starts working once the context holds one.
 */
#include "services/platformapp/platformapp.h"

#include "foundation/appctx/shell_context.h"
#include "platform/opener.h"

namespace veltrix::platformapp {
namespace {

// Null when the provider is unset, or when the context or its shell is absent; callers must test
// the result.
platform::Shell* ShellOf(const appctx::ContextFn& context) {
  if (!context) return nullptr;
  appctx::ContextPtr ctx = context();
  return ctx ? ctx->shell : nullptr;
}

}  // namespace

Service::Service(Options options) : options_(std::move(options)) {
  if (!options_.Opener) options_.Opener = [](const std::string& p) { return platform::OpenPath(p); };
}

Result<void> Service::OpenPath(const std::string& path) const { return options_.Opener(path); }

void Service::ShowWindow() const {
  if (auto* shell = ShellOf(options_.App.Context)) shell->Show();
}

void Service::RevealWindow() const {
  if (auto* shell = ShellOf(options_.App.Context)) shell->Reveal();
}

void Service::HideWindow() const {
  if (auto* shell = ShellOf(options_.App.Context)) shell->Hide();
}

void Service::OpenExternalURL(const std::string& url) const {
  if (auto* shell = ShellOf(options_.App.Context)) shell->OpenURL(url);
}

bool Service::Quit() const {
  auto* shell = ShellOf(options_.App.Context);
  if (shell == nullptr) return false;
  shell->Quit();
  return true;
}

}  // namespace veltrix::platformapp
