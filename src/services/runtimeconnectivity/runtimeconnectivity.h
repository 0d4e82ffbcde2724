// The connectivity probe of the managed target: one GET that shows whether
// the service endpoint answers and accepts the user's key, without a model
// request (so it costs no balance). Both runtimes probe the same target;
// the runtime name is only echoed. Holds no state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "foundation/appctx/appctx.h"
#include "foundation/managedruntime/managedruntime.h"

namespace veltrix::runtimeconnectivity {

struct Options {
  // The application (the page's language code, "zh", "en" or "").
  appctx::AppContext App;
  // The managed target (endpoint, key).
  std::function<veltrix::Result<managedruntime::Target>()> ConfigValues;
  // Bounds the whole request.
  std::chrono::milliseconds Timeout{8000};
};

struct Result {
  bool Success = false;        // success
  bool Reachable = false;      // reachable
  bool Authenticated = false;  // authenticated
  std::string Runtime;         // runtime
  std::string Mode;            // mode: "saas", "local" or ""
  std::string CheckedURL;      // checkedUrl
  int HTTPStatus = 0;          // httpStatus
  int64_t LatencyMs = 0;       // latencyMs
  std::string Reason;          // reason
  std::string Detail;          // detail
  bool NonBilling = true;      // nonBilling
  std::string ToJSON() const;
};

class Service {
 public:
  explicit Service(Options options) : options_(std::move(options)) {}

  // Never fails: every failure is a reason code and a detail.
  Result Check(const std::string& runtime) const;

 private:
  veltrix::Result<managedruntime::Target> configValues() const;
  Result checkProfile(const std::string& endpoint, const std::string& key, Result r) const;
  Result checkHealth(const std::string& endpoint, Result r) const;

  Options options_;
};

// The key is "any" and the endpoint a plain-HTTP loopback address with a
// port ("localhost" or "127.0.0.1"): the local target, probed on /health.
bool isLocalManagedTarget(const std::string& endpoint, const std::string& key);

}  // namespace veltrix::runtimeconnectivity
