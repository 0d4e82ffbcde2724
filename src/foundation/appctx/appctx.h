// The callbacks that NewApp hands to the services, built once as one
// AppContext.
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

// What every service may ask of the application; each uses the members it
// needs and leaves the rest alone. All are asked anew at every use.
struct AppContext {
  ContextFn Context;          // the shell context (null before start-up)
  EmitFn Emit;                // publishes an event with that context
  StringFn Locale;            // the page's language ("" before the page set one)
  StringFn CurrentServerURL;  // the service's base URL ("" when unset)
  StringFn AccessToken;       // the account's access token as stored ("" when signed out)
  OpenPathFn OpenPath;        // opens a file or folder with the system opener
};

}  // namespace veltrix::appctx
