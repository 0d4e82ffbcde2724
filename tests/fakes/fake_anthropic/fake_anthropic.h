// A loopback stand-in for the model API, for running the real `claude`
// program offline in tests.
//
// POST /v1/messages answers with the Messages API's event stream. What it
// streams depends on the text of the last message whose role is "user"
// (reminder blocks removed):
//   USE_TOOL  a Bash tool call "echo hi > made_by_tool.txt && cat made_by_tool.txt";
//             once a tool_result comes back, "Tool result seen: <result text>"
//   SLOW      `slow_deltas` small text deltas, `slow_delta` apart, so a
//             client can interrupt mid-stream
//   RECALL    "I remember N user messages: ..." with every user text so far
//   otherwise "Hello from the fake model." in five deltas
// count_tokens answers {"input_tokens":10}; other requests answer {}.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace veltrix::fakes {

struct AnthropicRequest {
  std::string method;
  std::string path;
  std::string body;
  bool stream = false;
  // The credentials the client sent: the Authorization header and whether
  // an x-api-key header was present at all.
  std::string authorization;
  bool has_x_api_key = false;
  // Text of the last role "user" message, reminders removed.
  std::string last_user_text;
  bool has_tool_result = false;
  // The tool_result text (with " is_error" marked) when there is one.
  std::string tool_result_text;
};

class FakeAnthropic {
 public:
  struct Options {
    std::chrono::milliseconds slow_delta{250};
    int slow_deltas = 40;
  };

  FakeAnthropic();
  explicit FakeAnthropic(Options opts);
  ~FakeAnthropic();  // stops
  FakeAnthropic(const FakeAnthropic&) = delete;
  FakeAnthropic& operator=(const FakeAnthropic&) = delete;

  // Binds 127.0.0.1 on a free port; false when that failed.
  bool Start();
  // Stops serving; running streams are cut short. Safe to call twice.
  void Stop();

  int Port() const { return port_; }
  std::string BaseURL() const;

  std::vector<AnthropicRequest> Requests() const;
  // Waits until a streamed /v1/messages request whose last user text holds
  // `needle` has sent at least `deltas` text deltas.
  bool WaitForStream(const std::string& needle, int deltas, std::chrono::milliseconds timeout);

  // The environment entries the real program needs to use this server
  // offline with `home` as its home folder ("NAME=value"), its
  // non-essential traffic off (support/offline_agents.h).
  std::vector<std::string> ClaudeEnv(const std::string& home) const;

 private:
  struct Shared;
  Options opts_;
  std::unique_ptr<httplib::Server> server_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace veltrix::fakes
