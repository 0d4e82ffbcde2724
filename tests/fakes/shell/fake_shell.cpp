/*
 * Stands in for a real window: operations change a few flags and are logged as text, while the
 * test thread reads copies back or waits for an entry. Run stores the handler, starts the startup
 * code on a second thread and sleeps on cv_ until Quit sets quit_. SimulateCall takes the page's
 * part, sending a call first to the runtime methods and then to the stored handler. All of the
 * shell's state is guarded by mu_, which is not recursive, so code from outside that may call back
 * into the shell runs with it released.
 */
#include "fakes/shell/fake_shell.h"

#include <memory>
#include <optional>
#include <thread>

namespace veltrix::fakes {

Result<void> FakeShell::Run(const platform::WindowOptions& options, platform::CallHandler handler,
                            std::function<void()> startup) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    options_ = options;
    handler_ = std::move(handler);
    running_ = true;
    // The window counts as visible from the start, though no "Show" is recorded for it.
    visible_ = true;
  }
  std::thread start([startup = std::move(startup)] {
    if (startup) startup();
  });
  {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate also covers a Quit that came before this wait, even before Run itself: quit_
    // is not reset, so Run then goes straight on to the join.
    cv_.wait(lock, [this] { return quit_; });
    running_ = false;
  }
  // Joined with mu_ released, because startup may still be calling shell methods that lock it.
  // running_ is already false here, so Running() can report false while startup is finishing.
  start.join();
  std::lock_guard<std::mutex> lock(mu_);
  // Read after the join, so a result that startup sets through SetRunResult is the one returned.
  return run_result_;
}

void FakeShell::Show() {
  std::lock_guard<std::mutex> lock(mu_);
  ops_.push_back("Show");
  visible_ = true;
  cv_.notify_all();
}

void FakeShell::Hide() {
  std::lock_guard<std::mutex> lock(mu_);
  ops_.push_back("Hide");
  visible_ = false;
  cv_.notify_all();
}

// Has the same effect on visible_ as Show; a test tells the two apart by the recorded text.
void FakeShell::Reveal() {
  std::lock_guard<std::mutex> lock(mu_);
  ops_.push_back("Reveal");
  visible_ = true;
  cv_.notify_all();
}

void FakeShell::SetAlwaysOnTop(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  ops_.push_back(on ? "SetAlwaysOnTop(true)" : "SetAlwaysOnTop(false)");
  cv_.notify_all();
}

void FakeShell::ToggleMaximise() {
  std::lock_guard<std::mutex> lock(mu_);
  ops_.push_back("ToggleMaximise");
  maximised_ = !maximised_;
  cv_.notify_all();
}

bool FakeShell::IsMaximised() {
  std::lock_guard<std::mutex> lock(mu_);
  return maximised_;
}

void FakeShell::SetClipboard(std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  clipboard_ = std::move(text);
}

void FakeShell::OpenURL(std::string url) {
  std::lock_guard<std::mutex> lock(mu_);
  urls_.push_back(std::move(url));
}

void FakeShell::Quit() {
  std::lock_guard<std::mutex> lock(mu_);
  ops_.push_back("Quit");
  quit_ = true;
  cv_.notify_all();
}

void FakeShell::Emit(std::string name, std::string payload_json) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back({std::move(name), std::move(payload_json)});
  cv_.notify_all();
}

Result<std::string> FakeShell::SaveFileDialog(const platform::SaveDialogOptions& options) {
  TRYV(platform::CheckSaveDialogOptions(options));
  std::lock_guard<std::mutex> lock(mu_);
  // Recorded after the options check, which runs without the lock.
  dialogs_.push_back(options);
  // Returns a copy, so the same answer serves later dialogs until SetSaveDialogAnswer replaces it.
  return save_answer_;
}

std::vector<platform::SaveDialogOptions> FakeShell::SaveDialogs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dialogs_;
}

Result<std::string> FakeShell::FolderDialog(const platform::FolderDialogOptions& options) {
  std::lock_guard<std::mutex> lock(mu_);
  folder_dialogs_.push_back(options);
  return folder_answer_;
}

void FakeShell::SetFolderDialogAnswer(Result<std::string> answer) {
  std::lock_guard<std::mutex> lock(mu_);
  folder_answer_ = std::move(answer);
}

std::vector<platform::FolderDialogOptions> FakeShell::FolderDialogs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return folder_dialogs_;
}

Result<std::string> FakeShell::SimulateCall(const std::string& method, const std::string& args_json,
                                            std::chrono::milliseconds timeout) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::pair<bool, std::string>> reply;
  };
  // Shared ownership keeps the slot alive for a reply that arrives after the wait below has timed
  // out and this call has returned.
  auto slot = std::make_shared<Slot>();
  platform::ReplyFn reply = [slot](bool ok, std::string text) {
    std::lock_guard<std::mutex> lock(slot->mu);
    // The first reply wins; a handler that answers twice does not change the result.
    if (!slot->reply) slot->reply.emplace(ok, std::move(text));
    slot->cv.notify_all();
  };
  platform::CallHandler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied under the lock and called without it, so the handler may use the shell, and a
    // SetHandler in the meantime affects later calls but not this one.
    handler = handler_;
  }
  std::thread([this, handler, method, args_json, reply]() {
    // The runtime methods come first: when one of them takes the call, the handler does not see
    // it.
    if (platform::HandleRuntimeCall(*this, method, args_json, reply)) return;
    if (handler) {
      handler(method, args_json, reply);
    } else {
      reply(false, "no handler");
    }
  }).detach();
  std::unique_lock<std::mutex> lock(slot->mu);
  // The predicate catches a reply given before the wait began. On a timeout the detached thread
  // keeps running and still holds `this`, so the shell has to outlive it.
  if (!slot->cv.wait_for(lock, timeout, [&] { return slot->reply.has_value(); })) {
    return Fail(Error(method + ": no reply", ErrorKind::kTimeout));
  }
  if (!slot->reply->first) return Fail(slot->reply->second);
  // An empty reply becomes the JSON text "null", so a successful call gives the caller a value to
  // parse.
  return slot->reply->second.empty() ? std::string("null") : slot->reply->second;
}

void FakeShell::SetHandler(platform::CallHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

std::vector<std::string> FakeShell::Operations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ops_;
}

std::vector<FakeShell::Event> FakeShell::Events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

std::vector<std::string> FakeShell::OpenedURLs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return urls_;
}

std::string FakeShell::Clipboard() const {
  std::lock_guard<std::mutex> lock(mu_);
  return clipboard_;
}

bool FakeShell::Visible() const {
  std::lock_guard<std::mutex> lock(mu_);
  return visible_;
}

bool FakeShell::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

platform::WindowOptions FakeShell::Options() const {
  std::lock_guard<std::mutex> lock(mu_);
  return options_;
}

bool FakeShell::WaitForOperation(const std::string& op, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    // Searches the whole history, not just new entries: if "Show" was recorded once, a later wait
    // for "Show" succeeds at once. To wait for a second one, count the entries in Operations().
    for (const auto& o : ops_) {
      if (o == op) return true;
    }
    return false;
  });
}

void FakeShell::SetSaveDialogAnswer(Result<std::string> answer) {
  std::lock_guard<std::mutex> lock(mu_);
  save_answer_ = std::move(answer);
}

void FakeShell::SetRunResult(Result<void> r) {
  std::lock_guard<std::mutex> lock(mu_);
  run_result_ = std::move(r);
}

}  // namespace veltrix::fakes
