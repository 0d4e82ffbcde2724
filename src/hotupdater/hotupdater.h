// The self-update engine: its configuration, the collaborators it calls
// (log sink, progress sink, download), the progress model shown to the
// page, the download step and the replacement of the install root.
//
// Linux install root ("app_root"): <root>/bin/veltrix (the program),
// <root>/libexec/updater (the updater that runs the update script),
// <root>/MANIFEST and <root>/MANIFEST.sig (see manifest.h). A release
// archive carries the new root as a folder named like the product.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace veltrix::hotupdater {

// The flow's context: set to true to cancel (a running updater is killed).
using Context = std::shared_ptr<std::atomic<bool>>;

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(const std::string& text) = 0;
  // The engine formats before it calls; `text` is the finished line.
  virtual void Logf(const std::string& text) = 0;
};

using UpdatePhase = std::string;  // "download", "precheck", "backup", "install", "verify", "complete"

struct UpdateProgress {
  UpdatePhase phase;    // phase
  int percentage = 0;   // percentage, 0-100 of the whole update
  double speed = 0;     // speed, MiB/s during the download
  std::string message;  // message
  std::string detail;   // detail
  std::string ToJSON() const;
  bool operator==(const UpdateProgress&) const = default;
};

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void EmitLog(const std::string& text) = 0;
  virtual void EmitProgress(const UpdateProgress& progress) = 0;
};

// (bytes so far, total or -1, MiB/s)
using DownloadProgressFn = std::function<void(int64_t, int64_t, double)>;

class DownloadImplementation {
 public:
  virtual ~DownloadImplementation() = default;
  virtual Result<void> Execute(const Context& ctx, const DownloadProgressFn& progress) = 0;
};

struct Config {
  std::string CurrentVersion;
  std::string UpdateVersion;
  std::string UpdatePath;  // the update folder
  std::string BackupPath;
  std::string ScriptPath;
  std::function<void(const Error*)> OnUpdate;  // completion hook; unused here
  std::shared_ptr<Logger> logger;
  std::shared_ptr<EventEmitter> eventEmitter;
  std::shared_ptr<DownloadImplementation> downloadImpl;

  Config Clone() const { return *this; }
};

// The phase's overall percentage for `percent` of it (not clamped); 0 for
// an unknown phase.
int PhasePercentage(const std::string& phase, double fraction);
// The phase's message; "" for an unknown phase.
std::string PhaseMessage(const std::string& phase);

// A progress line of the updater without its "@PROGRESS@" prefix:
// "phase|percent|detail" (exactly three parts, percent a decimal integer).
std::optional<UpdateProgress> ParseProgressMessage(const std::string& text);

// The download step: 0 to 70 of the overall progress.
class Downloader {
 public:
  Downloader(Context ctx, Config config, std::shared_ptr<DownloadImplementation> impl);
  Result<void> Execute();
  void emitProgress(int64_t done, int64_t total, double speed);

 private:
  Context ctx_;
  Config config_;
  std::shared_ptr<DownloadImplementation> impl_;
};

// The expected path when it exists, else the one entry below its parent
// folder with the expected name (or an error listing what was found).
Result<std::string> resolveDownloadedUpdatePath(const std::string& expected);
// A folder holding a MANIFEST looks like an install root.
bool isLikelyUpdateBundle(const std::string& path, bool isDir);

class Updater {
 public:
  virtual ~Updater() = default;
  virtual void Close() = 0;
  virtual const Config& GetConfig() const = 0;
  virtual std::string GetCurrentExe() const = 0;
  virtual Result<void> Restart() = 0;
  virtual Result<void> Update(const std::string& newRoot) = 0;
};

// Where the running program sits and what it checks a new root with.
struct LinuxUpdaterOptions {
  std::string executable;  // absolute path of the running program
  std::string publicKey;   // hex Ed25519 key; "" refuses every new root
  std::string product;     // the update product id the new root's MANIFEST must name
  pid_t pid = 0;           // the process the relaunch waits for (0: ours)
};

// The app root of an executable "<root>/bin/veltrix" ("" when it is not).
std::string AppRootOf(const std::string& executable);
// Text in single quotes for the shell, each ' written as '\''.
std::string ShellQuote(const std::string& text);
// The relaunch command for `root` after `pid` has ended.
std::string RelaunchCommand(pid_t pid, const std::string& root);

class LinuxUpdater : public Updater {
 public:
  LinuxUpdater(Context ctx, Config config, LinuxUpdaterOptions options);
  void Close() override {}
  const Config& GetConfig() const override { return config_; }
  std::string GetCurrentExe() const override { return options_.executable; }
  Result<void> Restart() override;
  Result<void> Update(const std::string& newRoot) override;

 private:
  void logf(const std::string& text);
  void readOutput(int fd);
  void parseProgress(const std::string& text);

  Context ctx_;
  Config config_;
  LinuxUpdaterOptions options_;
};

// The pauses of the flow after a successful replacement.
struct Delays {
  std::chrono::milliseconds afterUpdate{1500};
  std::chrono::milliseconds afterHide{500};
  std::chrono::milliseconds afterRestart{1000};
};

class FastUpdater {
 public:
  FastUpdater(Context ctx, Config config, std::unique_ptr<Updater> updater, Delays delays = {});
  // Download, find the new root, replace, hide the window, relaunch.
  Result<void> Update(const std::string& expectedPath, const std::function<void(const Context&)>& hideWindow);

 private:
  void log(const std::string& text);
  Context ctx_;
  Config config_;
  std::unique_ptr<Updater> updater_;
  Delays delays_;
};

std::unique_ptr<FastUpdater> NewFastUpdate(Context ctx, std::string currentVersion, std::string updateVersion,
                                           std::string updatePath, std::string backupPath, std::string scriptPath,
                                           std::function<void(const Error*)> onUpdate, std::shared_ptr<Logger> logger,
                                           std::shared_ptr<EventEmitter> emitter,
                                           std::shared_ptr<DownloadImplementation> impl, LinuxUpdaterOptions options,
                                           Delays delays = {});

}  // namespace veltrix::hotupdater
