// A Shell without a window, for tests of code that drives the window and the
// page bridge. It records every window operation and event, and lets a test
// play the page: SimulateCall runs the handler on a thread of its own, as the
// real shell does, and waits for the reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/shell.h"

namespace veltrix::fakes {

class FakeShell final : public platform::Shell {
 public:
  struct Event {
    std::string name;
    std::string payload_json;
  };

  // Runs `startup` on a thread of its own, then blocks until Quit(). Returns
  // run_result() (success unless set).
  Result<void> Run(const platform::WindowOptions& options, platform::CallHandler handler,
                   std::function<void()> startup) override;

  void Show() override;
  void Hide() override;
  void Reveal() override;
  void SetAlwaysOnTop(bool on) override;
  void ToggleMaximise() override;
  bool IsMaximised() override;
  void SetClipboard(std::string text) override;
  void OpenURL(std::string url) override;
  void Quit() override;
  void Emit(std::string name, std::string payload_json) override;
  Result<std::string> SaveFileDialog(const platform::SaveDialogOptions& options) override;
  Result<std::string> FolderDialog(const platform::FolderDialogOptions& options) override;

  // --- test side ---
  // Plays one page call: the handler (or the runtime methods) on a new
  // thread; the result JSON, or an error holding the rejection text. Times
  // out with kTimeout.
  Result<std::string> SimulateCall(const std::string& method, const std::string& args_json = "[]",
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sets the handler without Run() (for tests that never run the loop).
  void SetHandler(platform::CallHandler handler);

  // Window operations in order: "Show", "Hide", "Reveal", "SetAlwaysOnTop(true)",
  // "ToggleMaximise", "Quit".
  std::vector<std::string> Operations() const;
  std::vector<Event> Events() const;
  std::vector<std::string> OpenedURLs() const;
  std::string Clipboard() const;
  bool Visible() const;
  bool Running() const;
  platform::WindowOptions Options() const;
  // Waits until an operation with this text was recorded.
  bool WaitForOperation(const std::string& op, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // What SaveFileDialog answers next ("" = cancelled).
  void SetSaveDialogAnswer(Result<std::string> answer);
  // The options of every save dialog asked for, in order.
  std::vector<platform::SaveDialogOptions> SaveDialogs() const;
  // What FolderDialog answers next ("" = cancelled), and every folder
  // dialog asked for.
  void SetFolderDialogAnswer(Result<std::string> answer);
  std::vector<platform::FolderDialogOptions> FolderDialogs() const;
  void SetRunResult(Result<void> r);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  platform::CallHandler handler_;
  platform::WindowOptions options_;
  std::vector<std::string> ops_;
  std::vector<Event> events_;
  std::vector<std::string> urls_;
  std::vector<platform::SaveDialogOptions> dialogs_;
  std::vector<platform::FolderDialogOptions> folder_dialogs_;
  Result<std::string> folder_answer_ = std::string();
  std::string clipboard_;
  bool visible_ = false;
  bool maximised_ = false;
  bool running_ = false;
  bool quit_ = false;
  Result<std::string> save_answer_ = std::string();
  Result<void> run_result_;
};

}  // namespace veltrix::fakes
