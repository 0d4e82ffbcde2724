// Ordered install methods for one agent program.
//
// Run tries each step in turn and stops at the first one that runs without
// error and after which the program can be found. A step that ran through but
// left nothing findable counts as a failure, and any findable program counts
// as success, including one that was there before the step ran.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace veltrix::installchain {

struct InstallStep {
  std::string Name;
  std::function<Result<void>()> Run;
};

struct ChainResult {
  // The found executable; empty when no step got that far.
  std::string path;
  // One entry per step that did not get that far, in step order.
  std::vector<std::string> failures;
};

// The step names joined by " -> ".
std::string Format(const std::vector<InstallStep>& steps);

// Runs the chain. `ensure_path` may be empty; `finder` returns the
// executable's path or "" when nothing is found. `executable` is used in
// messages only.
ChainResult Run(const std::string& chain_name, const std::vector<InstallStep>& steps,
                const std::function<void()>& ensure_path, const std::function<std::string()>& finder,
                const std::string& executable);

// One install of a program at a time: the slot holds the program's
// "installing" flag for its lifetime, or nothing when another install holds
// it already.
class InstallSlot {
 public:
  explicit InstallSlot(std::shared_ptr<std::atomic<bool>> flag)
      : flag_(std::move(flag)), held_(!flag_->exchange(true)) {}
  ~InstallSlot() {
    if (held_) flag_->store(false);
  }
  InstallSlot(const InstallSlot&) = delete;
  InstallSlot& operator=(const InstallSlot&) = delete;
  bool held() const { return held_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  bool held_;
};

// The failure entries joined by "\n", for a caller's own message.
std::string JoinFailures(const std::vector<std::string>& failures);

}  // namespace veltrix::installchain
