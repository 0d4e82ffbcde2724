// The configuration and log service: shows and changes the runtime tuning
// settings, opens the configuration file and the log folder with the system
// opener, lists the log files and returns the tail of one of them.
//
// The service keeps no state between calls; calls may overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "foundation/appctx/appctx.h"

namespace veltrix::appconfig {

struct Options {
  // The application (the system opener).
  appctx::AppContext App;
};

// The settings view (JSON keys in this order).
struct ConfigDTO {
  std::string Port;                  // port: the PORT environment variable
  bool AutoTruncate = false;         // autoTruncate
  bool RateLimitEnabled = false;     // rateLimitEnabled
  bool InjectFileWriteHint = false;  // injectFileWriteHint
  int64_t RateLimitMinInterval = 0;  // rateLimitMinInterval
  int64_t RateLimitMaxPerMinute = 0; // rateLimitMaxPerMinute
  int64_t ToolDescMaxLen = 0;        // toolDescMaxLen
  int64_t MaxTools = 0;              // maxTools
  int64_t MaxHistoryBytes = 0;       // maxHistoryBytes
  int64_t MaxHistoryMessages = 0;    // maxHistoryMessages
  int64_t MaxToolResultLen = 0;      // maxToolResultLen

  // Compact JSON, every key written.
  std::string ToJSON() const;
  // Decodes a JSON object: missing keys and null keep the zero value,
  // unknown keys are ignored, key names match ignoring case; a value of the
  // wrong type is an error.
  static Result<ConfigDTO> FromJSON(std::string_view json);
};

// Most lines ReadLogFile returns, and the longest line it reads.
inline constexpr size_t kLogTailLines = 1000;
inline constexpr size_t kMaxLogLineBytes = 64 * 1024;

class Service {
 public:
  explicit Service(Options options);

  // PORT and the ten runtime settings. Never fails.
  ConfigDTO GetConfig() const;
  // Sets PORT (through the environment-override table, also when empty) and
  // the ten runtime settings, unchanged. The configuration file is untouched.
  Result<void> SaveConfig(const ConfigDTO& config);
  // ConfigPath() / LogDir() through the OpenPath callback;
  // "open path callback not configured" without one.
  Result<void> OpenConfigFile() const;
  Result<void> OpenLogsDir() const;
  // Names of the files in LogDir() ending in ".log" (folders excluded),
  // newest first; empty when the folder can't be listed.
  std::vector<std::string> GetLogFiles() const;
  // The last 1000 lines of LogDir()/name joined by "\n". "invalid filename"
  // for "", ".", "..", names holding "/", "\" or NUL.
  Result<std::string> ReadLogFile(const std::string& name) const;

 private:
  Options options_;
};

std::shared_ptr<Service> NewService(Options options);

}  // namespace veltrix::appconfig
