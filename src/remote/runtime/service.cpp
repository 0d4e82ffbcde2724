/*
 * Gives each session its liveness token and shuts it down on destruction.
 */
#include "remote/runtime/service.h"

namespace veltrix::remote {

Service::Service() : aliveToken_(std::make_shared<int>(0)) {}

Service::~Service() { shutdownForDestroy(); }

}  // namespace veltrix::remote
