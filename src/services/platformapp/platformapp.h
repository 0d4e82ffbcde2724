// Window and system-opener operations for the services and the page.
//
// Window operations do nothing until start-up has stored the shell context.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "foundation/appctx/appctx.h"

namespace veltrix::platformapp {

struct Options {
  // The application (the shell context).
  appctx::AppContext App;
  // Opens a file or folder with the system opener; the default is the
  // platform's xdg-open runner (tests replace it).
  std::function<Result<void>(const std::string&)> Opener;
};

class Service {
 public:
  explicit Service(Options options);

  // Opens a file or folder with the system opener, without waiting for it.
  Result<void> OpenPath(const std::string& path) const;
  // Shows the window without raising it.
  void ShowWindow() const;
  // Shows the window and brings it to the front.
  void RevealWindow() const;
  void HideWindow() const;
  // Opens a URL in the default browser; refused URLs are not opened.
  void OpenExternalURL(const std::string& url) const;
  // Ends the application; false when there is no window to end yet.
  bool Quit() const;

 private:
  Options options_;
};

}  // namespace veltrix::platformapp
