// The desktop update service: the update check for the About view and the
// installation of a new release over the running install root.
//
// Installation (ExecuteUpdate) prepares a fresh update folder in the
// temporary folder ("veltrix-update-*", with "backup" and "update.lua"),
// then the engine downloads and unpacks the release, checks the new root's
// signature, runs <root>/libexec/updater with the update script, publishes
// "update-progress" records, hides the window, starts the relaunch command
// (it waits for this process to end, then starts the new program) and the
// service ends the process through its Exit option. Any failure leaves the
// running program as it was and reaches the page as the call's error.
//
// Only the release the last update check offered is installed: its download
// address must be the one that check returned, and the new root's signed
// MANIFEST must name this product and exactly the offered version, newer
// than the running one.
//
// Only one installation runs at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "foundation/appctx/appctx.h"
#include "foundation/buildmeta/buildmeta.h"
#include "hotupdater/hotupdater.h"

namespace veltrix::updateapp {

// The update script carried inside the program.
std::string_view EmbeddedUpdateLua();

struct Options {
  // The application (the shell context, for events and window hiding).
  appctx::AppContext App;
  std::string EmbeddedUpdateLua;
  // Used only when EmbeddedUpdateLua is empty.
  std::function<std::string()> UpdateScriptPath;
  std::string ProductName;     // display name; "Veltrix" when empty
  std::string UpdateProduct;   // update product id; ProductName lower-cased when empty
  std::string RootFolderName;  // the new root's folder in the archive; ProductName when empty
  std::string TempPrefix;      // update folder pattern; "<updateProduct>-update-*" when empty

  // Ends the process with status 0 after a successful installation (NewApp:
  // the platform service's Quit path). Default: std::exit(0).
  std::function<void()> Exit;

  // Test seams; the defaults are the real values.
  std::function<std::string()> Executable;  // default: /proc/self/exe
  hotupdater::Delays Delays;
  std::chrono::milliseconds DownloadTimeout{600000};
};

// What the page receives; JSON keys in declaration order.
struct Info {
  bool hasUpdate = false;
  std::string currentVersion;
  std::string latestVersion;
  std::string downloadUrl;
  std::string releaseNotes;
  std::string publishedAt;
  std::string checkError;
  std::string ToJSON() const;
};

class Service {
 public:
  explicit Service(Options options);
  // Cancels a running installation (the updater is killed).
  ~Service();

  // Each check replaces the offered release (none when it found none).
  Result<buildmeta::UpdateInfo> CheckForUpdates() const;
  // Never fails: a failed check is reported in checkError.
  Info GetUpdateInfo() const;
  // Installs the offered release: `url` and `newVersion` must be the
  // download address and version of the last check's offer. On success the
  // process is asked to exit.
  Result<void> ExecuteUpdate(const std::string& url, const std::string& newVersion);

  std::string updateProduct() const;
  std::string rootFolderName() const;
  std::string tempPrefix() const;

 private:
  Result<void> executeUpdate(const std::string& url, const std::string& newVersion);
  std::string executable() const;

  // The release the last update check offered.
  struct offer {
    std::string downloadURL;
    std::string version;
  };
  std::optional<offer> offered() const;

  const Options options_;
  mutable base::Mutex offerMu_;
  mutable std::optional<offer> offer_ GUARDED_BY(offerMu_);
  std::atomic<bool> running_{false};
  hotupdater::Context cancel_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace veltrix::updateapp
