// What the real-window page programs share: checks printed one a line,
// script evaluation in the page, and waiting for a page condition.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/gtk_shell_testing.h"
#include "platform/shell.h"

namespace window_checks {

inline int& Failures() {
  static int failures = 0;
  return failures;
}

// Prints "ok" or "FAIL" with the check and the time since the program began.
inline void Check(bool ok, const std::string& what) {
  static const auto start = std::chrono::steady_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s %s (%lld ms)\n", ok ? "ok  " : "FAIL", what.c_str(), static_cast<long long>(ms));
  std::fflush(stdout);
  if (!ok) ++Failures();
}

// The script's value as text, or "error: ..." when it did not run.
inline std::string Eval(veltrix::platform::Shell& shell, const std::string& script) {
  auto r = veltrix::platform::EvaluateScriptForTest(shell, script);
  return r ? *r : "error: " + r.error().message();
}

// Evaluates `expr` until it yields "true" or the time is up.
inline bool Until(veltrix::platform::Shell& shell, const std::string& expr,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Eval(shell, "String(!!(" + expr + "))") == "true") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  return false;
}

}  // namespace window_checks
