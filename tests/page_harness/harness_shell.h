// The page harness's stand-in for the window: it has no window, answers the
// page runtime the way the real shell does, and records what the page asked
// of it (opened URLs, clipboard texts, maximise toggles) for the tests.
// Emitted events go into an ordered log that the HTTP event stream serves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace veltrix::harness {

struct LoggedEvent {
  std::string name;
  std::string payload_json;
};

class HarnessShell final : public platform::Shell {
 public:
  Result<void> Run(const platform::WindowOptions& options, platform::CallHandler handler,
                   std::function<void()> startup) override;
  void Show() override { Record("Show"); }
  void Hide() override { Record("Hide"); }
  void Reveal() override { Record("Reveal"); }
  void SetAlwaysOnTop(bool on) override { Record(on ? "SetAlwaysOnTop(true)" : "SetAlwaysOnTop(false)"); }
  void ToggleMaximise() override;
  bool IsMaximised() override;
  void SetClipboard(std::string text) override;
  void OpenURL(std::string url) override;
  void Quit() override { Record("Quit"); }
  void Emit(std::string name, std::string payload_json) override;
  // Records the options and answers with the scripted path ("" = cancelled;
  // a path ending in "/" gets the dialog's default file name appended).
  Result<std::string> SaveFileDialog(const platform::SaveDialogOptions& options) override;
  void SetSaveDialogAnswer(std::string path);
  // Records the options and answers with the scripted folder ("" = cancelled).
  Result<std::string> FolderDialog(const platform::FolderDialogOptions& options) override;
  void SetFolderDialogAnswer(std::string path);

  // Events from index `since` on; waits up to `wait` for one when there is
  // none yet. `next` receives the index after the last one returned.
  std::vector<LoggedEvent> EventsSince(size_t since, std::chrono::milliseconds wait, size_t* next);
  size_t EventCount() const;
  // Ends every wait in EventsSince.
  void Close();
  // Between Hold and Release no event is handed out, so that the events
  // emitted in between reach the page in one reply (one task of the page).
  void Hold();
  void Release();

  // What the page asked for, as one JSON object.
  std::string RecordJSON() const;

 private:
  void Record(const std::string& op);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int held_ = 0;
  bool maximised_ = false;
  std::vector<std::string> ops_;
  std::vector<std::string> opened_;
  std::vector<std::string> clipboard_;
  int toggles_ = 0;
  std::vector<LoggedEvent> events_;
  std::string save_answer_;
  std::vector<platform::SaveDialogOptions> dialogs_;
  std::string folder_answer_;
  std::vector<platform::FolderDialogOptions> folder_dialogs_;
};

}  // namespace veltrix::harness
