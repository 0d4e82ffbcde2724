// A loopback stand-in for the Responses API, for running the real `codex`
// program offline in tests.
//
// POST /v1/responses answers with the event stream. What it streams depends
// on the text of the last "user" message of "input":
//   USE_TOOL  a call of the command tool the request offers (exec_command
//             with {"cmd": ..., "login": false}); once the request carries
//             its function_call_output, "Command output seen: <output>"
//   SLOW      40 small text deltas, `slow_delta` apart
//   RECALL    "I remember N user messages: ..." with every user text so far
//   otherwise "Hello from the fake model." in five deltas
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace veltrix::fakes {

struct OpenAIRequest {
  std::string path;
  std::string body;
  std::string last_user_text;
  std::vector<std::string> user_texts;
  bool has_tool_output = false;
  std::string tool_output;
};

class FakeOpenAI {
 public:
  struct Options {
    std::chrono::milliseconds slow_delta{250};
  };
  FakeOpenAI();
  explicit FakeOpenAI(Options opts);
  ~FakeOpenAI();
  FakeOpenAI(const FakeOpenAI&) = delete;
  FakeOpenAI& operator=(const FakeOpenAI&) = delete;

  bool Start();  // binds 127.0.0.1 on a free port
  void Stop();
  int Port() const { return port_; }
  std::vector<OpenAIRequest> Requests() const;
  // Waits until a SLOW stream has sent `deltas` deltas.
  bool WaitForSlow(int deltas, std::chrono::milliseconds timeout);
  // Writes `codexHome`/config.toml naming this server as the model provider,
  // plugins and analytics off (support/offline_agents.h); the environment
  // entries the program needs ("NAME=value").
  std::vector<std::string> CodexEnv(const std::string& codexHome) const;

 private:
  struct Shared;
  Options opts_;
  std::unique_ptr<httplib::Server> server_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace veltrix::fakes
