// A sign-in logger that keeps its lines ("LEVEL message") for the tests.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/userauth/types.h"

namespace veltrix::userauth::testing {

struct CapturedLogger : Logger {
  std::mutex mu;
  std::vector<std::string> lines;
  void Errorf(const std::string& m) override { Add("ERROR " + m); }
  void Infof(const std::string& m) override { Add("INFO " + m); }
  void Warnf(const std::string& m) override { Add("WARN " + m); }
  void Add(std::string s) {
    std::lock_guard<std::mutex> l(mu);
    lines.push_back(std::move(s));
  }
  bool Has(const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    return std::find(lines.begin(), lines.end(), s) != lines.end();
  }
};

}  // namespace veltrix::userauth::testing
