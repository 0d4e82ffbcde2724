/*
 * Turns window calls into entries of in-memory logs that tests read back through RecordJSON, while
 * the dialogs return answers scripted beforehand. Emit appends to an event log that is never
 * trimmed, so a reader's index stays valid, and EventsSince sleeps on cv_ until there is something
 * to return. One non-recursive mutex guards all this state, and Record takes it itself, so it must
 * not be called with the lock held.
 */
#include "harness_shell.h"

#include "base/gojson.h"
#include "platform/opener.h"

namespace veltrix::harness {

Result<void> HarnessShell::Run(const platform::WindowOptions&, platform::CallHandler, std::function<void()>) {
  return Fail("the page harness has no window loop");
}

void HarnessShell::Record(const std::string& op) {
  std::lock_guard<std::mutex> lock(mu_);
  ops_.push_back(op);
}

// Appends to ops_ directly because Record would deadlock on the lock already held. Two calls leave
// maximised_ false and toggles_ at 2.
void HarnessShell::ToggleMaximise() {
  std::lock_guard<std::mutex> lock(mu_);
  maximised_ = !maximised_;
  ++toggles_;
  ops_.push_back("ToggleMaximise");
}

bool HarnessShell::IsMaximised() {
  std::lock_guard<std::mutex> lock(mu_);
  return maximised_;
}

void HarnessShell::SetClipboard(std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  clipboard_.push_back(std::move(text));
}

void HarnessShell::OpenURL(std::string url) {
  // The real shell refuses what the validator refuses; so does this one, and
  // the record shows only what would have reached the browser.
  if (!platform::ValidateExternalURL(url)) {
    Record("OpenURL refused");
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  opened_.push_back(std::move(url));
}

void HarnessShell::Emit(std::string name, std::string payload_json) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back({std::move(name), std::move(payload_json)});
  }
  // Notified after the lock is released, so a woken reader does not block on it at once.
  cv_.notify_all();
}

Result<std::string> HarnessShell::SaveFileDialog(const platform::SaveDialogOptions& options) {
  // Recorded before the options are checked, so a refused dialog shows in ops_ but not in
  // dialogs_.
  Record("SaveFileDialog");
  TRYV(platform::CheckSaveDialogOptions(options));
  std::lock_guard<std::mutex> lock(mu_);
  dialogs_.push_back(options);
  std::string answer = save_answer_;
  // With the answer "out/" and the default name "a.txt" the result is "out/a.txt". The empty test
  // comes first because back() on an empty string is undefined.
  if (!answer.empty() && answer.back() == '/') answer += options.DefaultFilename;
  return answer;
}

void HarnessShell::SetSaveDialogAnswer(std::string path) {
  std::lock_guard<std::mutex> lock(mu_);
  save_answer_ = std::move(path);
}

Result<std::string> HarnessShell::FolderDialog(const platform::FolderDialogOptions& options) {
  Record("FolderDialog");
  std::lock_guard<std::mutex> lock(mu_);
  folder_dialogs_.push_back(options);
  return folder_answer_;
}

void HarnessShell::SetFolderDialogAnswer(std::string path) {
  std::lock_guard<std::mutex> lock(mu_);
  folder_answer_ = std::move(path);
}

// With five events and since 3, this returns events 3 and 4 and sets next to 5. With since 7 it
// waits, and if nothing arrives it returns none and leaves next at 7.
std::vector<LoggedEvent> HarnessShell::EventsSince(size_t since, std::chrono::milliseconds wait, size_t* next) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, wait, [&] { return closed_ || (held_ == 0 && events_.size() > since); });
  std::vector<LoggedEvent> out;
  for (size_t i = since; i < events_.size(); ++i) out.push_back(events_[i]);
  *next = events_.size() > since ? events_.size() : since;
  return out;
}

size_t HarnessShell::EventCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_.size();
}

void HarnessShell::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// A counter rather than a flag, so holds may overlap and delivery resumes after the last Release.
void HarnessShell::Hold() {
  std::lock_guard<std::mutex> lock(mu_);
  ++held_;
}

void HarnessShell::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --held_;
  }
  // Readers woken by Emit during the hold went back to sleep, so they need waking again here.
  cv_.notify_all();
}

std::string HarnessShell::RecordJSON() const {
  // Held throughout, so the JSON is one consistent snapshot.
  std::lock_guard<std::mutex> lock(mu_);
  gojson::Writer w;
  w.BeginObject();
  auto list = [&w](const char* key, const std::vector<std::string>& v) {
    w.Key(key).BeginArray();
    for (const auto& s : v) w.String(s);
    w.EndArray();
  };
  list("openURL", opened_);
  list("clipboard", clipboard_);
  w.Field("toggleMaximise", toggles_);
  w.Field("maximised", maximised_);
  list("ops", ops_);
  w.Key("events").BeginArray();
  // Only names are listed; the payloads go out through EventsSince.
  for (const auto& e : events_) w.String(e.name);
  w.EndArray();
  w.Key("saveDialogs").BeginArray();
  for (const auto& d : dialogs_) {
    w.BeginObject()
        .Field("title", d.Title)
        .Field("defaultDirectory", d.DefaultDirectory)
        .Field("defaultFilename", d.DefaultFilename)
        .Key("filters")
        .BeginArray();
    for (const auto& f : d.Filters) w.BeginObject().Field("displayName", f.DisplayName).Field("pattern", f.Pattern).EndObject();
    w.EndArray().EndObject();
  }
  w.EndArray();
  w.Key("folderDialogs").BeginArray();
  for (const auto& d : folder_dialogs_) {
    w.BeginObject().Field("title", d.Title).Field("defaultDirectory", d.DefaultDirectory).EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace veltrix::harness
