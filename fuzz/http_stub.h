// A loopback HTTP server of the fuzz targets that read the hosted service's
// answers: every request, whatever its path, gets the status and body set
// last (Connection: close), so a client's own fetch reads the input as the
// service's answer. One server per process, started on first use; its
// thread lives until the process ends.
//
// A round trip through the socket costs far more than reading the answer,
// so under libFuzzer most answers are handed to base/http in place of the
// network (http::SetExchangeForTest: the same bytes, read the same way);
// one answer in kLoopbackEvery, and every answer of the replay program,
// still travels through the loopback server.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/env.h"
#include "base/http.h"
#include "check.h"
#include "foundation/applog/applog.h"

namespace veltrix::fuzz {

class HTTPStub {
 public:
  static HTTPStub& Get() {
    static HTTPStub* stub = new HTTPStub();  // never destroyed: its thread runs to the end
    return *stub;
  }

  // "http://127.0.0.1:<port>"
  const std::string& URL() const { return url_; }

#ifdef VELTRIX_LIBFUZZER
  static constexpr size_t kLoopbackEvery = 32;
#else
  static constexpr size_t kLoopbackEvery = 1;
#endif

  void Answer(int status, std::string_view body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_.assign(body.data(), body.size());
    loopback_ = answers_++ % kLoopbackEvery == 0;
  }

  // The number of requests answered so far.
  size_t Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  HTTPStub() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) std::abort();
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    if (::listen(listener_, 64) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    std::thread([this] { Serve(); }).detach();
    const std::string prefix = url_ + "/";
    http::SetExchangeForTest([this, prefix](const http::WireRequest& req) -> std::optional<std::string> {
      if (req.url.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
      std::lock_guard<std::mutex> lock(mu_);
      if (loopback_) return std::nullopt;
      ++requests_;
      return ResponseLocked();
    });
  }

  std::string ResponseLocked() const {
    return "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
  }

  void Serve() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Handle(fd);
      ::close(fd);
    }
  }

  // Reads the request head and its Content-Length body, then answers.
  void Handle(int fd) {
    std::string in;
    char buf[4096];
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      head_end = in.find("\r\n\r\n");
    }
    size_t want = 0;
    for (size_t pos = 0; pos < head_end;) {
      size_t eol = in.find("\r\n", pos);
      std::string line = in.substr(pos, eol - pos);
      if (line.size() > 15 && ::strncasecmp(line.c_str(), "content-length:", 15) == 0) {
        want = std::strtoul(line.c_str() + 15, nullptr, 10);
      }
      pos = eol + 2;
    }
    while (in.size() - (head_end + 4) < want) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++requests_;
      out = ResponseLocked();
    }
    for (size_t off = 0; off < out.size();) {
      ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  int listener_ = -1;
  std::string url_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  size_t requests_ = 0;
  size_t answers_ = 0;
  bool loopback_ = true;
};

// The set-up every answer target shares: HOME in the scratch folder, the
// loopback server reached without a proxy, the program's log and the lines
// it prints on standard output (market refreshes, registry searches) kept
// off the fuzzer's output, and the server started. Returns the HOME. The
// fuzzer and the invariant checks report on standard error.
inline std::filesystem::path StartAnswerTarget() {
  const auto home = ScratchDir() / "home";
  std::filesystem::create_directories(home);
  env::Set("HOME", home.string());
  env::Set("NO_PROXY", "127.0.0.1");
  int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (quiet >= 0) {
    applog::SetConsoleForTest(quiet, quiet);
    std::fflush(stdout);
    (void)::dup2(quiet, STDOUT_FILENO);
  }
  (void)HTTPStub::Get();
  return home;
}

}  // namespace veltrix::fuzz
