// The callbacks that NewApp hands to the services.
//
// The shell context is opaque to services: they ask Context() for it and pass
// it back to Emit(), which publishes only with the context that start-up
// stored. Before start-up Context() yields null and events are dropped.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace veltrix::appctx {

struct ShellContext;  // defined by the application
using ContextPtr = std::shared_ptr<ShellContext>;

using ContextFn = std::function<ContextPtr()>;
// (context, event name, payload as JSON text)
using EmitFn = std::function<void(const ContextPtr&, const std::string&, const std::string&)>;
using StringFn = std::function<std::string()>;
using OpenPathFn = std::function<Result<void>(const std::string&)>;

}  // namespace veltrix::appctx
