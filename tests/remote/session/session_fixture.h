// A session driven against fake_claude, with a private HOME and a record
// folder per test, and the check that no process of the test survives it.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/uuid.h"
#include "remote/runtime/service.h"
#include "remote/support/session_harness.h"
#include "remote/support/service_test_peer.h"
#include "support/sanitizer.h"

namespace veltrix::remote {

using testing_support::ReadFileText;
using testing_support::ReadLines;
using testing_support::RecordingSink;
using testing_support::WriteFileText;

inline std::string FakeClaudePath() {
  const char* e = std::getenv("FAKE_CLAUDE");
  if (e != nullptr && *e != '\0') return e;
  return FAKE_CLAUDE_PATH;
}

// The private HOME of the whole test binary.
class SessionTestHome : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = testing_support::MakeTempDir("veltrix-session-test");
    ASSERT_FALSE(dir_.empty());
    ::setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

class SessionTest : public ::testing::Test {
 protected:

  void SetUp() override {
    home_ = std::getenv("HOME");
    static int n = 0;
    ++n;
    work_ = home_ + "/work-" + std::to_string(n);
    rec_ = home_ + "/rec-" + std::to_string(n);
    std::filesystem::create_directories(work_);
    std::filesystem::create_directories(rec_);
    env::Set("FAKE_CLAUDE_RECORD_DIR", rec_);
    env::Unset("FAKE_CLAUDE_SCENARIO");
    sid_ = uuid::NewV4();
    kSessionID = sid_.c_str();
    svc_ = std::make_unique<Service>();
    // Short bounds, so a test of a stubborn agent stays quick (longer under
    // a sanitizer, where the fake agent itself starts and ends slowly).
    using testing_sanitizer::Bound;
    ServiceTestPeer(*svc_).timing().stopGrace = Bound(std::chrono::milliseconds(600));
    ServiceTestPeer(*svc_).timing().outputDrain = Bound(std::chrono::milliseconds(500));
    ServiceTestPeer(*svc_).timing().controlAnswer = Bound(std::chrono::milliseconds(500));
  }

  void TearDown() override {
    if (svc_) (void)svc_->Stop();
    svc_.reset();
    // No process any run of the fake started may outlive the test.
    for (int run = 1; std::filesystem::exists(RunDir(run)); ++run) {
      for (const char* f : {"pid", "grandchild.pid"}) {
        std::string text = ReadFileText(RunDir(run) + "/" + f);
        if (text.empty()) continue;
        pid_t pid = static_cast<pid_t>(std::stol(text));
        bool gone = testing_support::WaitGone(pid);
        EXPECT_TRUE(gone) << "process " << pid << " (" << f << " of run " << run << ") survived the test";
        if (!gone) ::kill(pid, SIGKILL);
      }
    }
  }

  // The script every run plays (see tests/fakes/fake_claude).
  void Scenario(const std::string& text) {
    std::string path = rec_ + "/scenario.txt";
    WriteFileText(path, text);
    env::Set("FAKE_CLAUDE_SCENARIO", path);
  }
  // The script of run `run` only.
  void ScenarioForRun(int run, const std::string& text) {
    std::string path = rec_ + "/scenario.txt";
    if (!std::filesystem::exists(path)) WriteFileText(path, "serve\n");
    WriteFileText(path + "." + std::to_string(run), text);
    env::Set("FAKE_CLAUDE_SCENARIO", path);
  }

  Config BaseConfig() {
    Config c;
    c.Command = FakeClaudePath();
    c.WorkingDir = work_;
    c.SessionID = kSessionID;
    return c;
  }

  // Starts the session and waits until the fake has set up its record, so
  // that runs are numbered in start order.
  std::string Start(Config c) {
    int next = 1;
    while (std::filesystem::exists(RunDir(next))) ++next;
    auto r = svc_->StartLocal(&c, sink_.Sink());
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (r) {
      EXPECT_TRUE(WaitRun(next));
    }
    return r ? *r : std::string();
  }

  std::string Start() { return Start(BaseConfig()); }

  std::string RunDir(int run) const { return rec_ + "/run-" + std::to_string(run); }
  std::vector<std::string> Argv(int run) const { return ReadLines(RunDir(run) + "/argv"); }
  std::vector<std::string> StdinLines(int run) const { return ReadLines(RunDir(run) + "/stdin.jsonl"); }
  pid_t RunPid(int run) const {
    std::string t = ReadFileText(RunDir(run) + "/pid");
    return t.empty() ? -1 : static_cast<pid_t>(std::stol(t));
  }
  // The fake writes its pid file whole, last of its record files: once it
  // exists, the run's argv and pid can be read.
  bool WaitRun(int run, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (std::filesystem::exists(RunDir(run) + "/pid")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits until run `run` has read at least `n` stdin lines.
  bool WaitStdin(int run, size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (StdinLines(run).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A fresh session id per test, so a transcript one test wrote never
  // serves another.
  std::string sid_;
  const char* kSessionID = "";
  std::string home_;
  std::string work_;
  std::string rec_;
  RecordingSink sink_;
  std::unique_ptr<Service> svc_;
};

}  // namespace veltrix::remote
