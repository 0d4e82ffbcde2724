// Install progress for the page and the download of one install file.
//
// An Emitter publishes "runtime-install-progress" events; DownloadToFile
// fetches one file with throttled progress events (at most one per 150 ms
// besides the first and the two final ones), a 30-minute bound on the whole
// transfer and an optional SHA-256 check.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "foundation/appctx/appctx.h"

namespace veltrix::runtimeinstall {

inline constexpr const char* kProgressEvent = "runtime-install-progress";

struct ProgressEvent {
  std::string Runtime;
  std::string Phase;
  std::string Message;
  int Percentage = 0;
  int64_t DownloadedBytes = 0;
  int64_t TotalBytes = 0;
  int64_t BytesPerSecond = 0;
};

// The event as JSON; the three counts are left out when 0.
std::string EncodeProgressEvent(const ProgressEvent& ev);

int clampPercentage(int p);

class Emitter {
 public:
  Emitter(std::string runtime, appctx::ContextFn context_fn, appctx::EmitFn emit_fn);

  const std::string& runtime() const { return runtime_; }

  void Phase(const std::string& phase, const std::string& message, int percentage) const;
  void Download(const std::string& phase, const std::string& message, int percentage, int64_t downloaded,
                int64_t total, int64_t bytes_per_second) const;

 private:
  void emit(ProgressEvent ev) const;

  std::string runtime_;
  appctx::ContextFn context_fn_;
  appctx::EmitFn emit_fn_;
};

std::shared_ptr<Emitter> NewEmitter(const std::string& runtime, appctx::ContextFn context_fn,
                                    appctx::EmitFn emit_fn);

struct DownloadRequest {
  std::string URL;
  std::string Destination;
  std::string ChecksumType;
  std::string Checksum;
  std::string UserAgent;
  std::string Phase;
  std::string Message;
  int StartPercent = 0;
  int EndPercent = 0;
  const Emitter* emitter = nullptr;
  // Redirects must stay on the origin (scheme, host and port) of URL.
  bool SameOriginOnly = false;
  // Trust anchors for https instead of the system's (a loopback server in
  // tests); empty means the system's.
  std::string CAFile;
};

// Cancels a running download when set (the caller's context).
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::chrono::seconds kDownloadTimeout{1800};
inline constexpr std::chrono::milliseconds kProgressInterval{150};

// Fetches req.URL into req.Destination (created or truncated, mode 0644).
// Redirects are followed here (at most 10): one from https to http is
// refused ("refusing redirect from https to http"), and with SameOriginOnly
// one that leaves the origin of URL ("refusing redirect to another origin").
Result<void> DownloadToFile(const CancelFlag& cancel, const DownloadRequest& req);

// The SHA-256 of a file's content, 64 lower-case hexadecimal digits.
Result<std::string> sha256File(const std::string& path);

}  // namespace veltrix::runtimeinstall
