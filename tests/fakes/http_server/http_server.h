// A scriptable HTTP server on a loopback port, for tests.
//
// Routes are scripted per (method, path); every request is recorded before
// it is answered. Unscripted routes answer 404. The server runs on its own
// threads and may be scripted and queried from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace veltrix::fakes {

struct RecordedRequest {
  std::string method;
  std::string path;   // as sent (still percent-encoded)
  std::string query;  // raw, without '?'
  // Names as sent. The HTTP library underneath keeps them sorted by name
  // (case-insensitively; values of one name in the order received) and
  // drops headers with empty values.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int peer_port = 0;  // the client's end: one port, one connection

  // The first value of header `name` (case-insensitive), or "".
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Waited before the reply head is sent.
  std::chrono::milliseconds delay{0};
  // When set, the reply waits while it returns true (asked every 10 ms),
  // before `delay`: a test holds an answer back until it has seen what the
  // client shows meanwhile, then releases it.
  std::function<bool()> hold;
  // When not empty, the body is sent chunked: these pieces in order, each
  // after `chunk_delay` (the first one too); `body` is ignored.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_delay{0};
  // The same pieces (or `body_file`) under a Content-Length of their sum
  // (its size) instead of the chunked encoding: a download whose size is
  // announced.
  bool declare_length = false;
  // When not empty, the body is this file's content, sent chunked in pieces
  // of `file_chunk_size` (each after `chunk_delay`) read as they go out, so
  // a large file is never held in memory; `body` and `chunks` are ignored.
  // The file is opened when the request is answered; one that cannot be
  // opened answers 404.
  std::string body_file;
  size_t file_chunk_size = size_t{1} << 20;
};

class FakeHttpServer {
 public:
  using HandlerFunc = std::function<Reply(const RecordedRequest&)>;

  FakeHttpServer();
  // Serves https with this certificate chain and key (PEM files); Start()
  // fails when they cannot be loaded.
  FakeHttpServer(const std::string& cert_file, const std::string& key_file);
  ~FakeHttpServer();  // stops
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Binds 127.0.0.1 on a free port and starts serving; false when binding
  // failed. Routes may be scripted before or after.
  bool Start();
  // Stops serving and joins the thread; waits (delays, chunk pauses) are
  // cut short. Safe to call twice.
  void Stop();

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" ("https://" when serving TLS)
  std::string BaseURL() const;

  // Scripts `method` `path` (the exact path as sent, no query). A later call
  // replaces the earlier script of that route. HEAD falls back to GET.
  void Handle(std::string method, std::string path, Reply reply);
  void HandleFunc(std::string method, std::string path, HandlerFunc fn);

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  // Waits until at least `count` requests were recorded or `timeout` ran
  // out; returns how many were recorded.
  size_t WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;

 private:
  void Dispatch(const httplib::Request& req, httplib::Response& res);
  bool SleepUnlessStopped(std::chrono::milliseconds d) const;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, HandlerFunc> routes_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace veltrix::fakes
