// Shared helpers of the session tests: a recording message sink, a private
// HOME, and checks that no process a session started is still alive.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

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

#include "remote/protocol/protocol.h"
#include "remote/runtime/service.h"
#include "remote/runtime/stream_parser.h"

namespace veltrix::remote::testing_support {

using std::chrono::milliseconds;

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

inline void WriteFileText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// Every message the session sent, in order; safe for concurrent calls.
class RecordingSink {
 public:
  RecordingSink() : st_(std::make_shared<State>()) {}

  messageSink Sink() const {
    std::shared_ptr<State> st = st_;
    return [st](const protocol::Message& m) -> Result<void> {
      std::lock_guard<std::mutex> lock(st->mu);
      st->messages.push_back(m);
      st->cv.notify_all();
      if (st->failText && m.Type == protocol::kTypeText) return Fail("sink refused");
      return {};
    };
  }

  // Makes the sink refuse "text" messages.
  void FailText(bool on) {
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->failText = on;
  }

  std::vector<protocol::Message> Messages() const {
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->messages;
  }

  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& m : Messages()) out.push_back(m.Type);
    return out;
  }

  // Waits until `pred` holds for the messages so far.
  bool WaitUntil(const std::function<bool(const std::vector<protocol::Message>&)>& pred,
                 milliseconds timeout = milliseconds(15000)) const {
    std::unique_lock<std::mutex> lock(st_->mu);
    return st_->cv.wait_for(lock, timeout, [&] { return pred(st_->messages); });
  }

  // Waits for the n-th (1-based) message of the given type.
  bool WaitFor(std::string_view type, int n = 1, milliseconds timeout = milliseconds(15000)) const {
    return WaitUntil(
        [&](const std::vector<protocol::Message>& ms) {
          int c = 0;
          for (const auto& m : ms) c += m.Type == type ? 1 : 0;
          return c >= n;
        },
        timeout);
  }

  int Count(std::string_view type) const {
    int c = 0;
    for (const auto& m : Messages()) c += m.Type == type ? 1 : 0;
    return c;
  }

  // The payloads of every message of type T.
  template <class T>
  std::vector<T> Payloads(std::string_view type) const {
    std::vector<T> out;
    for (const auto& m : Messages()) {
      if (m.Type != type) continue;
      if (const T* p = std::get_if<T>(&m.Payload)) out.push_back(*p);
    }
    return out;
  }

  // The data of every "text" message.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& p : Payloads<protocol::TextPayload>(protocol::kTypeText)) out.push_back(p.Data);
    return out;
  }

  // The outcome of every tool call with a result, in order, as the desktop
  // page's store reads the text messages ("" for a call that ran).
  std::vector<std::string> ToolOutcomes() const {
    std::vector<std::string> out;
    claudeStreamHistoryParser parser;
    for (const auto& line : Texts()) {
      for (const auto& m : parser.ParseLine(line)) {
        if (m.MessageType == "tool_call" && m.IsToolComplete) out.push_back(m.ToolOutcome);
      }
    }
    return out;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<protocol::Message> messages;
    bool failText = false;
  };
  std::shared_ptr<State> st_;
};

// The text of a /proc file, "" when it cannot be read: a process that ends
// between the open and the read makes the read fail (ESRCH), which the
// stream library reports by throwing.
inline std::string ReadProcFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "";
  try {
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return "";
  }
}

// True when the process exists and is not a zombie.
inline bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// The live (non-zombie) processes whose process group is `pgid`.
inline std::vector<pid_t> LiveProcessesInGroup(pid_t pgid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    std::string stat = ReadProcFile(std::string("/proc/") + e->d_name + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

// Waits up to `timeout` until neither the process nor anything in its group
// lives. The default bound is generous (a busy machine is slow to end a
// group); a test of how soon a process must go passes its own.
inline bool WaitGone(pid_t pid, milliseconds timeout = milliseconds(15000)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!ProcessAlive(pid) && LiveProcessesInGroup(pid).empty()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

inline std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const char* d = ::mkdtemp(buf.data());
  return d ? std::string(d) : std::string();
}

}  // namespace veltrix::remote::testing_support
