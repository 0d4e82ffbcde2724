// Helpers of the agent session tests: a private HOME per test, file
// helpers, and a recorder of "agent:session-updated" events.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "foundation/appctx/appctx.h"
#include "foundation/clientconfig/clientconfig.h"

namespace veltrix::agentapp::testing_support {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// True once `cond` holds, checked every millisecond until `timeout`: for
// what follows a change without being announced (the store's write).
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A fresh HOME (and working folder below it) for each test; desktop mode on,
// so the stores live in ~/.veltrix.
class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veltrix-agentapp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    oldHome_ = env::Get("HOME");
    ::setenv("HOME", home_.c_str(), 1);
    clientconfig::SetDesktopMode(true);
    work_ = home_ + "/work";
    std::filesystem::create_directories(work_);
  }
  void TearDown() override {
    ::setenv("HOME", oldHome_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  std::string StorePath() const { return home_ + "/.veltrix/agent_sessions.json"; }

  std::string home_;
  std::string work_;
  std::string oldHome_;
};

// Records every event; the payloads parsed.
class EventRecorder {
 public:
  EventRecorder() : st_(std::make_shared<State>()) {}

  appctx::ContextFn Context() const {
    return [] { return std::shared_ptr<appctx::ShellContext>(reinterpret_cast<appctx::ShellContext*>(1), [](auto*) {}); };
  }
  appctx::EmitFn Emit() const {
    auto st = st_;
    return [st](const appctx::ContextPtr&, const std::string& name, const std::string& payload) {
      std::lock_guard<std::mutex> lock(st->mu);
      st->names.push_back(name);
      st->payloads.push_back(nlohmann::json::parse(payload));
      st->cv.notify_all();
    };
  }
  std::vector<nlohmann::json> Payloads() const {
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->payloads;
  }
  std::vector<std::string> Names() const {
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->names;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->payloads.size();
  }
  nlohmann::json Last() const {
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->payloads.empty() ? nlohmann::json() : st_->payloads.back();
  }
  bool WaitUntil(const std::function<bool(const std::vector<nlohmann::json>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
    std::unique_lock<std::mutex> lock(st_->mu);
    return st_->cv.wait_for(lock, timeout, [&] { return pred(st_->payloads); });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> names;
    std::vector<nlohmann::json> payloads;
  };
  std::shared_ptr<State> st_;
};

}  // namespace veltrix::agentapp::testing_support
