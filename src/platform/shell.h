// The desktop window and its page bridge, behind a small interface.
//
// A Shell shows the page carried inside the program in one window and
// connects it to the program:
//   - the page calls methods by name with positional JSON arguments
//     (`window.__veltrix.call(method, args)` gives a promise); each call runs
//     the CallHandler as a task on the shared pool, so calls overlap; the
//     reply resolves the promise with the result or rejects it with the
//     error's message;
//   - the program sends named events with Emit;
//   - the page's runtime methods ("runtime.BrowserOpenURL",
//     "runtime.ClipboardSetText", "runtime.WindowToggleMaximise",
//     "runtime.WindowIsMaximised") are answered by the shell itself and never
//     reach the handler.
//
// Run() owns the main thread: the toolkit's loop runs there until Quit().
// Every other method may be called from any thread, before, during or after
// Run(): window work is posted to the main thread, and does nothing while no
// window exists. Nothing here blocks on the main thread except
// SaveFileDialog and FolderDialog, which wait for the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/embedded_files.h"

namespace veltrix::platform {

struct WindowOptions {
  std::string title = "Veltrix";
  int width = 800, height = 600;
  int min_width = 600, min_height = 400;
  // Closing the window hides it (the process keeps running); false quits.
  bool hide_on_close = true;
  // Background of the web view while the page paints; alpha of 255.
  uint8_t bg_r = 255, bg_g = 255, bg_b = 255, bg_a = 1;
  // Persistent web-view data (local storage, caches) lives here; "" keeps it
  // in memory only. The folder is created when missing.
  std::string data_dir;
  // Where the shell reports its own failures (a refused page message, a
  // refused URL); never given call arguments or results. Unset: standard
  // error.
  std::function<void(const std::string&)> log_error;
  // When Run() ends, how long it waits for page calls in flight and the
  // start-up task before it returns (they keep running, their replies
  // dropped).
  std::chrono::milliseconds drain_bound{2000};
  // SIGTERM, SIGINT and SIGHUP end the loop as Quit() does, while Run()
  // runs.
  bool quit_on_signals = false;
};

// One file filter of the save dialog: a display name and patterns joined
// by ";" ("*.png;*.jpg").
struct FileFilter {
  std::string DisplayName;
  std::string Pattern;
};

// What the save dialog starts with. A non-empty default folder must exist.
struct SaveDialogOptions {
  std::string DefaultDirectory;
  std::string DefaultFilename;
  std::string Title;
  std::vector<FileFilter> Filters;
  bool ShowHiddenFiles = false;
  bool CanCreateDirectories = false;
  bool TreatPackagesAsDirectories = false;  // no meaning on Linux
};

// What the folder dialog starts with. A default folder that is not an
// existing folder is ignored (the dialog opens where the toolkit chooses).
struct FolderDialogOptions {
  std::string DefaultDirectory;
  std::string Title;
  bool ShowHiddenFiles = false;
  bool CanCreateDirectories = true;
};

// "default directory '<folder>' does not exist" for a non-empty default
// folder that is not a folder; every backend checks this first.
Result<void> CheckSaveDialogOptions(const SaveDialogOptions& options);

// The patterns of a filter, split at ";" (blank ones dropped).
std::vector<std::string> SplitFilterPattern(const std::string& pattern);

// Delivers the result of one page call: ok with a JSON value, or not ok with
// the error's message. Call it once, from any thread; a reply that is dropped
// without being called rejects the page's promise.
using ReplyFn = std::function<void(bool ok, std::string result_json_or_error_message)>;

// One page call: the method name and its arguments as a JSON array. Runs on a
// worker thread, never on the main thread.
using CallHandler = std::function<void(std::string method, std::string args_json, ReplyFn reply)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // Creates and shows the window (centred), loads the page, starts
  // `startup` as a task of its own just as the loop starts, and runs the
  // loop on the calling (main) thread until Quit(). The handler receives
  // every page call. Before it returns, Run() refuses new calls and waits
  // (options.drain_bound) for those in flight and for start-up.
  virtual Result<void> Run(const WindowOptions& options, CallHandler handler,
                           std::function<void()> startup) = 0;

  virtual void Show() = 0;
  virtual void Hide() = 0;
  // Shows the window and brings it in front of other applications' windows
  // (keep-above switched on and at once off again).
  virtual void Reveal() = 0;
  virtual void SetAlwaysOnTop(bool on) = 0;
  virtual void ToggleMaximise() = 0;
  // Waits for the main thread; false while no window exists.
  virtual bool IsMaximised() = 0;
  virtual void SetClipboard(std::string text) = 0;
  // Opens a URL in the default browser after ValidateExternalURL; a refused
  // URL is logged (without its text) and not opened.
  virtual void OpenURL(std::string url) = 0;
  // Refuses new page calls (they are rejected with "the application is
  // shutting down") and ends the loop; Run() returns.
  virtual void Quit() = 0;
  // Sends a named event with a JSON payload to the page. Posts and returns;
  // an event sent while no page is loaded is dropped.
  virtual void Emit(std::string name, std::string payload_json) = 0;
  // The native save dialog, shown on the main thread while the caller waits:
  // the chosen path, or "" when the user cancelled. One dialog at a time: a
  // second call waits until the first dialog is closed. Must not be called
  // on the main thread.
  virtual Result<std::string> SaveFileDialog(const SaveDialogOptions& options) = 0;
  // The native folder chooser, shown like the save dialog (and sharing its
  // one-at-a-time rule): the chosen folder, or "" when the user cancelled.
  // Must not be called on the main thread.
  virtual Result<std::string> FolderDialog(const FolderDialogOptions& options) = 0;
};

// The GTK 3 + WebKitGTK window serving `files` from "veltrix://app/".
std::unique_ptr<Shell> NewGtkShell(std::vector<EmbeddedFile> files);

// The names of the page runtime's methods (answered by the shell).
inline constexpr const char* kRuntimeOpenURL = "runtime.BrowserOpenURL";
inline constexpr const char* kRuntimeSetClipboard = "runtime.ClipboardSetText";
inline constexpr const char* kRuntimeToggleMaximise = "runtime.WindowToggleMaximise";
inline constexpr const char* kRuntimeIsMaximised = "runtime.WindowIsMaximised";

// Answers a page runtime method on `shell` (used by every backend and by
// test harnesses). False when `method` is not a runtime method.
bool HandleRuntimeCall(Shell& shell, const std::string& method, const std::string& args_json,
                       const ReplyFn& reply);

}  // namespace veltrix::platform
