// The folder dialog of a new agent session: App's own page method, which
// asks the shell, like the save dialog of chat images.
#include "app/app.h"
#include "foundation/appctx/shell_context.h"
#include "base/strings.h"
#include "platform/shell.h"

namespace veltrix::app {

Result<std::string> App::ChooseDirectory(const std::string& title, const std::string& defaultDirectory) {
  appctx::ContextPtr ctx = Context();
  if (!ctx || ctx->shell == nullptr) return Fail("application context is not ready", ErrorKind::kUnavailable);
  std::string heading(strings::TrimSpace(title));
  platform::FolderDialogOptions dialog{
      .DefaultDirectory = std::string(strings::TrimSpace(defaultDirectory)),
      .Title = heading.empty() ? "Choose Folder" : heading,
  };
  auto chosen = ctx->shell->FolderDialog(dialog);
  if (!chosen) return Fail(Error::Wrap("open folder dialog", chosen.error()));
  return std::string(strings::TrimSpace(*chosen));
}

}  // namespace veltrix::app
