// A fresh HOME per test, a session whose messages go to a recording sink,
// and small helpers to build files, folders and git repositories in it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/process.h"
#include "base/strings.h"
#include "remote/runtime/service.h"
#include "remote/support/service_test_peer.h"
#include "remote/support/session_harness.h"

namespace veltrix::remote {

// Drives a real Service against a throwaway home folder and hands tests what it sends back. SetUp
// points the environment at the new folder, builds the service and installs a port that appends
// messages to a shared list. A test then builds files or repositories, sets the current folder or
// runtime if needed, and passes a handler call to Call, which empties the list first and reads the
// answer from it afterwards. TearDown destroys the service before deleting the tree it worked in.
class ViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing_support::MakeTempDir("veltrix-views");
    ASSERT_FALSE(root_.empty());
    // The link-resolved form, so expected paths match the answers.
    root_ = std::filesystem::canonical(root_).string();
    home_ = root_ + "/home";
    std::filesystem::create_directories(home_);
    env::Set("HOME", home_);
    env::Unset("CODEX_HOME");
    // With the new, empty HOME this keeps machine-wide git settings and ~/.gitconfig from changing
    // results.
    env::Set("GIT_CONFIG_NOSYSTEM", "1");
    env::Set("GIT_AUTHOR_NAME", "Ann Author");
    env::Set("GIT_AUTHOR_EMAIL", "ann@example.com");
    env::Set("GIT_COMMITTER_NAME", "Ann Author");
    env::Set("GIT_COMMITTER_EMAIL", "ann@example.com");
    // Fixed dates and names make commit hashes repeatable: the same content, message and parents
    // give the same hash. The offset matters to UTC output, where this moment is 02:04:05.
    env::Set("GIT_AUTHOR_DATE", "2024-01-02T03:04:05+01:00");
    env::Set("GIT_COMMITTER_DATE", "2024-01-02T03:04:05+01:00");
    svc_ = std::make_unique<Service>();
    ServiceTestPeer peer(*svc_);
    base::MutexLock lock(peer.mu());
    peer.localMode() = true;
    // The sink captures its own shared pointer rather than the fixture, so the list lives as long
    // as the port does.
    auto st = state_;
    peer.port() = newSinkPort([st](const protocol::Message& m) -> Result<void> {
      std::lock_guard<std::mutex> l(st->mu);
      st->messages.push_back(m);
      return {};
    });
  }

  void TearDown() override {
    svc_.reset();
    // Unreadable folders left by a test would stop the removal.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root_, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // The iterator opens a folder only on the next increment, so the mode is restored just
      // before the descent. Links are left out because chmod follows them and could change a
      // folder outside the tree.
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(root_.c_str(), 0755);
    std::filesystem::remove_all(root_, ec);
    env::Unset("HOME");
    env::ResetOverridesForTest();
  }

  void SetCurrentDir(const std::string& dir) {
    ServiceTestPeer peer(*svc_);
    base::MutexLock lock(peer.mu());
    peer.currentDir() = dir;
  }
  void SetRuntime(const std::string& runtime) {
    ServiceTestPeer peer(*svc_);
    base::MutexLock lock(peer.mu());
    peer.runtime() = runtime;
  }

  // Runs one handler call and returns the one message it sent: its type,
  // "sid" and payload (parsed).
  struct Answer {
    std::string type;
    std::string sid;
    nlohmann::json payload;
  };
  // The message must have arrived by the time the call returns. With none, the test fails and an
  // empty Answer comes back; with two, it fails but still returns the first.
  template <class F>
  Answer Call(F&& call) {
    {
      // This lock ends before the handler runs, since the sink takes the same mutex and would
      // deadlock on this thread.
      std::lock_guard<std::mutex> l(state_->mu);
      state_->messages.clear();
    }
    call(*svc_);
    std::lock_guard<std::mutex> l(state_->mu);
    EXPECT_EQ(state_->messages.size(), 1u);
    if (state_->messages.empty()) return {};
    const protocol::Message& m = state_->messages.front();
    auto text = protocol::PayloadJSON(m.Payload);
    EXPECT_TRUE(text);
    return {m.Type, m.SessionID, text ? nlohmann::json::parse(*text) : nlohmann::json()};
  }

  // Files.
  std::string H(const std::string& rel) const { return rel.empty() ? home_ : home_ + "/" + rel; }
  static void Write(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Existing content is replaced, and the temporary stream closes at the end of the statement,
    // so the data is readable on return.
    std::ofstream(path, std::ios::binary) << data;
  }
  static void Mkdir(const std::string& path) { std::filesystem::create_directories(path); }
  // The target is stored as given and need not exist, so dangling and relative links can be made.
  // An existing entry at the link path fails the test.
  static void Link(const std::string& target, const std::string& link) {
    std::filesystem::create_directories(std::filesystem::path(link).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
  }

  // Git, run in `dir`; the output (the test fails when git does).
  static std::string Git(const std::string& dir, std::vector<std::string> args) {
    process::Options o;
    o.argv = {"git", "-C", dir};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // Puts git's error text into the failure message below, but also mixes any warnings into the
    // returned output.
    o.stderr_to_stdout = true;
    auto r = process::Run(o, std::chrono::seconds(60));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return "";
    EXPECT_TRUE(r->status.Success()) << strings::Join(args, " ") << ": " << r->out;
    return r->out;
  }
  // An empty repository in `dir` on branch "main".
  static void InitRepo(const std::string& dir) {
    Mkdir(dir);
    Git(dir, {"init", "-q", "-b", "main"});
  }
  static void Commit(const std::string& dir, const std::string& message) {
    // Stages new, changed and deleted files alike. With nothing to stage, the commit exits
    // non-zero and the test fails.
    Git(dir, {"add", "-A"});
    Git(dir, {"commit", "-q", "-m", message});
  }
  static std::string Head(const std::string& dir, const std::string& rev = "HEAD") {
    // rev-parse ends its output with a newline, which must go before hashes are compared. A rev of
    // "HEAD~1" gives the parent commit.
    return std::string(strings::TrimSpace(Git(dir, {"rev-parse", rev})));
  }

  std::string root_;  // above the home
  std::string home_;
  std::unique_ptr<Service> svc_;

 private:
  struct State {
    std::mutex mu;
    std::vector<protocol::Message> messages;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace veltrix::remote
