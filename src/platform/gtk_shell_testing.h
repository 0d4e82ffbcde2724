// Test seams of the GTK shell (window tests only).
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "platform/shell.h"

namespace veltrix::platform {

// Evaluates `script` in the page's main world on the main thread and returns
// the completion value as text ("" for undefined). `shell` must come from
// NewGtkShell. Must not be called on the main thread.
Result<std::string> EvaluateScriptForTest(Shell& shell, const std::string& script,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace veltrix::platform
