// What the shell context holds: the window the page lives in.
#pragma once

#include "foundation/appctx/appctx.h"
#include "platform/shell.h"

namespace veltrix::appctx {

struct ShellContext {
  platform::Shell* shell = nullptr;
};

}  // namespace veltrix::appctx
