// A minimal loopback stand-in for the Responses API, for running the real
// `codex` program offline in tests. POST .../responses answers every request
// with one streamed assistant message, "Hello from the fake Responses
// model."; other requests answer {}. Every request is recorded.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace veltrix::fakes {

struct ResponsesRequest {
  std::string method;
  std::string path;
  std::string authorization;
  std::string body;
};

class FakeResponsesMin {
 public:
  static constexpr const char* kReply = "Hello from the fake Responses model.";

  FakeResponsesMin();
  ~FakeResponsesMin();
  FakeResponsesMin(const FakeResponsesMin&) = delete;
  FakeResponsesMin& operator=(const FakeResponsesMin&) = delete;

  // Binds 127.0.0.1 on a free port; false when that failed.
  bool Start();
  void Stop();
  std::string BaseURL() const;  // http://127.0.0.1:<port>
  std::vector<ResponsesRequest> Requests() const;

 private:
  struct Shared {
    mutable std::mutex mu;
    std::vector<ResponsesRequest> requests;
  };
  std::unique_ptr<httplib::Server> server_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::thread thread_;
  int port_ = 0;
};

}  // namespace veltrix::fakes
