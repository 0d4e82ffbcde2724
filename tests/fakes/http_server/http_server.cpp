/*
 * Runs a scripted HTTP or HTTPS server for tests on top of httplib. Catch-all routes send requests
 * into one dispatcher, which records the request, looks up a script by method and raw path, and
 * turns the resulting reply into a plain, chunked or fixed-length response. One mutex guards the
 * scripts, the request log and the stop flag, and one condition variable wakes both the tests
 * waiting for requests and the handlers sitting in a delay. Streaming state lives in shared
 * pointers because httplib pulls the body after the dispatcher has returned.
 */
#include "http_server.h"

#include <httplib.h>

#include <strings.h>

#include <fstream>
#include <optional>
#include <vector>

namespace veltrix::fakes {
namespace {

bool EqualFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& kv : headers) {
    if (EqualFold(kv.first, name)) return true;
  }
  return false;
}

FakeHttpServer::FakeHttpServer() : server_(std::make_unique<httplib::Server>()) {}

FakeHttpServer::FakeHttpServer(const std::string& cert_file, const std::string& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())), tls_(true) {}

FakeHttpServer::~FakeHttpServer() { Stop(); }

bool FakeHttpServer::Start() {
  if (thread_.joinable()) return true;
  // An SSLServer whose certificate or key failed to load reports itself invalid here, before a
  // port is taken.
  if (!server_->is_valid()) return false;
  // The patterns match any path, so routing is left to Dispatch and scripts can change while the
  // server runs. httplib also sends HEAD requests through the Get handlers.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
  server_->set_keep_alive_timeout(1);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    // A failed bind leaves a negative value, which Port() and BaseURL() must not show.
    port_ = 0;
    return false;
  }
  // The thread holds a bare pointer, which stays valid because the destructor joins the thread
  // before server_ goes away.
  thread_ = std::thread([srv = server_.get()] { srv->listen_after_bind(); });
  // stop() is ignored until the accept loop runs: wait for it.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return server_->is_running();
}

void FakeHttpServer::Stop() {
  {
    // The flag changes under the mutex so that a handler between testing it and going to sleep
    // cannot miss the wake-up. It has to come before the join, which would otherwise wait for long
    // delays and holds to run out.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string FakeHttpServer::BaseURL() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void FakeHttpServer::Handle(std::string method, std::string path, Reply reply) {
  // The reply is captured by value, so each request starts from its own copy of the script.
  HandleFunc(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void FakeHttpServer::HandleFunc(std::string method, std::string path, HandlerFunc fn) {
  std::lock_guard<std::mutex> lock(mu_);
  // Assignment replaces an earlier script. A request already dispatched keeps the copy of the
  // function it took.
  routes_[{std::move(method), std::move(path)}] = std::move(fn);
}

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void FakeHttpServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

size_t FakeHttpServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  return requests_.size();
}

bool FakeHttpServer::SleepUnlessStopped(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The condition variable is also notified for each recorded request. The predicate sends such a
  // wake-up back to sleep, so only a stop shortens the delay.
  if (d.count() > 0) cv_.wait_for(lock, d, [&] { return stopping_; });
  return !stopping_;
}

void FakeHttpServer::Dispatch(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec;
  rec.method = req.method;
  // The target keeps the percent-encoding and the query, while req.path is already decoded.
  // "/a%20b?x=1" gives path "/a%20b" and query "x=1"; without a '?' the whole target is the path.
  const std::string& target = req.target.empty() ? req.path : req.target;
  size_t q = target.find('?');
  rec.path = target.substr(0, q);
  if (q != std::string::npos) rec.query = target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    // The library files the peer's addresses among the headers.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    rec.headers.emplace_back(k, v);
  }
  rec.body = req.body;
  rec.peer_port = req.remote_port;

  HandlerFunc fn;
  {
    // The script is copied under the lock but called after it is released, so a handler may query
    // or rescript this server without deadlocking, and a slow one does not block other requests.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(rec);
    // HEAD is answered by the GET script unless it has its own.
    auto it = routes_.find({rec.method, rec.path});
    if (it == routes_.end() && rec.method == "HEAD") it = routes_.find({"GET", rec.path});
    if (it != routes_.end()) fn = it->second;
  }
  cv_.notify_all();

  Reply reply;
  if (fn) {
    reply = fn(rec);
  } else {
    reply.status = 404;
    reply.body = "404 page not found\n";
    reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  }
  // The hold is polled without the lock, and a stop ends it with 503 even if it would stay true.
  while (reply.hold && reply.hold()) {
    if (!SleepUnlessStopped(std::chrono::milliseconds(10))) {
      res.status = 503;
      return;
    }
  }
  if (!SleepUnlessStopped(reply.delay)) {
    res.status = 503;
    return;
  }

  res.status = reply.status;
  std::string content_type;
  for (const auto& [k, v] : reply.headers) {
    // The type is kept aside because the body setters below take it as an argument. The first one
    // given wins; other headers may repeat.
    if (EqualFold(k, "Content-Type")) {
      if (content_type.empty()) content_type = v;
      continue;
    }
    res.headers.emplace(k, v);
  }
  if (!reply.body_file.empty()) {
    auto in = std::make_shared<std::ifstream>(reply.body_file, std::ios::binary);
    if (!*in) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    const auto delay = reply.chunk_delay;
    // A piece size of zero would read nothing and never advance, so it falls back to 1 MiB.
    const size_t piece = reply.file_chunk_size == 0 ? size_t{1} << 20 : reply.file_chunk_size;
    auto buf = std::make_shared<std::vector<char>>(piece);
    // The file's next piece after the delay, written to `sink`: its size, or
    // nothing when the server stops, the read fails or the write does.
    auto next = [this, in, buf, delay](httplib::DataSink& sink) -> std::optional<size_t> {
      if (!SleepUnlessStopped(delay)) return std::nullopt;
      // A short read at the end sets the eof and fail bits but not bad, so the final partial piece
      // still goes out.
      in->read(buf->data(), static_cast<std::streamsize>(buf->size()));
      auto n = static_cast<size_t>(in->gcount());
      if (in->bad() || (n > 0 && !sink.write(buf->data(), n))) return std::nullopt;
      return n;
    };
    const std::string type = content_type.empty() ? "text/plain" : content_type;
    if (reply.declare_length) {
      in->seekg(0, std::ios::end);
      const auto length = static_cast<size_t>(in->tellg());
      in->seekg(0);
      // Called while bytes are missing, from the offset reached so far.
      res.set_content_provider(length, type, [next](size_t, size_t, httplib::DataSink& sink) {
        // No bytes while some are still owed means the file shrank after it was measured; false
        // aborts the transfer.
        auto n = next(sink);
        return n.has_value() && *n > 0;
      });
      return;
    }
    // With 1 MiB pieces, a 2.5 MiB file ends on the short third piece, and a 2 MiB file ends on
    // the second because peek() already sees the end. An empty file ends at once.
    res.set_chunked_content_provider(type, [next, in, piece](size_t, httplib::DataSink& sink) {
      auto n = next(sink);
      if (!n) return false;
      // The last piece ends the body (no empty round after it).
      if (*n < piece || in->peek() == std::char_traits<char>::eof()) sink.done();
      return true;
    });
    return;
  }
  if (reply.chunks.empty()) {
    if (!content_type.empty()) res.set_header("Content-Type", content_type);
    res.body = reply.body;
    return;
  }
  // Keeps the position between the provider's calls, each of which sends at most one piece.
  struct Stream {
    std::vector<std::string> chunks;
    size_t next = 0;
  };
  auto stream = std::make_shared<Stream>();
  stream->chunks = reply.chunks;
  const auto delay = reply.chunk_delay;
  const std::string type = content_type.empty() ? "text/plain" : content_type;
  if (reply.declare_length) {
    // The pieces "ab", "" and "cde" announce 5 bytes and go out in two writes; the empty one costs
    // no delay here, unlike in the chunked form below.
    size_t length = 0;
    for (const auto& c : stream->chunks) length += c.size();
    // Called while bytes are missing; the empty pieces are skipped.
    res.set_content_provider(length, type, [this, stream, delay](size_t, size_t, httplib::DataSink& sink) {
      while (stream->next < stream->chunks.size() && stream->chunks[stream->next].empty()) ++stream->next;
      if (stream->next >= stream->chunks.size()) return false;
      if (!SleepUnlessStopped(delay)) return false;
      const std::string& c = stream->chunks[stream->next++];
      return sink.write(c.data(), c.size());
    });
    return;
  }
  res.set_chunked_content_provider(
      type,
      [this, stream, delay](size_t, httplib::DataSink& sink) {
        if (stream->next >= stream->chunks.size()) {
          sink.done();
          return true;
        }
        if (!SleepUnlessStopped(delay)) return false;
        const std::string& c = stream->chunks[stream->next++];
        // In the chunked encoding a zero-length chunk marks the end of the body, so an empty piece
        // only spends its delay.
        if (!c.empty() && !sink.write(c.data(), c.size())) return false;
        if (stream->next >= stream->chunks.size()) sink.done();
        return true;
      });
}

}  // namespace veltrix::fakes
