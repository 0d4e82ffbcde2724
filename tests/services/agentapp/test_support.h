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
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "desktop/sessionstore/session_store.h"
#include "foundation/appctx/appctx.h"
#include "foundation/clientconfig/clientconfig.h"
#include "services/agentapp/stored_session.h"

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

// The sessions as the program reads the store (the file and its journal),
// each as compact JSON on a line of its own.
inline std::string StoredJSON(const std::string& path) {
  sessionstore::sessionStore<storedSession> store(path, {"agent_sessions.json", "agent"});
  auto file = store.read();
  if (!file) return "(" + file.error().message() + ")";
  std::string out;
  for (const auto& s : file->sessions) out += s.toDTO().ToJSON() + "\n";
  return out;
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

// Records every event; the payloads parsed. Events that carry a change are
// also applied, as the page applies them, to the sessions they belong to
// (a session first seen in an event starts with no messages), and every
// event that does not fit on the one before it is noted.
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
      st->apply(st->payloads.back());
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
  // The session `id` as its events left it (without "change").
  nlohmann::json Folded(const std::string& id) const {
    std::lock_guard<std::mutex> lock(st_->mu);
    auto it = st_->sessions.find(id);
    return it == st_->sessions.end() ? nlohmann::json() : it->second;
  }
  // Every event that did not fit on the one before it ("" when none).
  std::string Misfits() const {
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->misfits;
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
    std::map<std::string, nlohmann::json> sessions;
    std::map<std::string, int64_t> seqs;
    std::string misfits;

    void apply(const nlohmann::json& ev) {
      if (!ev.is_object() || !ev.contains("id")) return;
      const std::string id = ev["id"].get<std::string>();
      nlohmann::json next = ev;
      next.erase("change");
      if (!ev.contains("change")) {
        sessions[id] = next;
        return;
      }
      const auto& c = ev["change"];
      const int64_t seq = c["seq"].get<int64_t>();
      const size_t from = c["from"].get<size_t>();
      const size_t total = c["total"].get<size_t>();
      nlohmann::json& cur = sessions[id];
      auto note = [&](const std::string& what) { misfits += id + " seq " + std::to_string(seq) + ": " + what + "\n"; };
      int64_t& last = seqs[id];
      if (seq == 1) last = 0;  // a new run of the service
      // After the store was read again the next event is whole and applies
      // to any state (the numbers of changes that failed are skipped).
      const bool whole = from == 0 && c["since"] == "0001-01-01T00:00:00Z";
      const bool known = cur.is_object() && last > 0 && !whole;
      if (seq != last + 1 && !whole) note("after seq " + std::to_string(last));
      if (known && c["since"] != cur["updatedAt"]) note("since is not the last event's updatedAt");
      last = seq;
      nlohmann::json messages = cur.is_object() ? cur["messages"] : nlohmann::json::array();
      if (known && from > messages.size()) note("starts past the messages held");
      nlohmann::json out = nlohmann::json::array();
      for (size_t i = 0; i < from && i < messages.size(); ++i) out.push_back(messages[i]);
      for (const auto& m : ev["messages"]) out.push_back(m);
      if ((known || from == 0) && out.size() != total) note("holds " + std::to_string(out.size()) + " messages, not " + std::to_string(total));
      next["messages"] = out;
      cur = next;
    }
  };
  std::shared_ptr<State> st_;
};

}  // namespace veltrix::agentapp::testing_support
