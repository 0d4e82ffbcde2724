// A loopback SMTP server for tests: plain or STARTTLS (with a self-signed
// certificate made on the spot), AUTH LOGIN with scriptable challenges,
// recording every command line and the DATA bytes with dot-stuffing undone.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrix::testing {

struct SmtpServerOptions {
  bool offerStartTLS = true;
  bool offerAuth = true;
  // The certificate's name (a DNS name or an IP address).
  std::string certName = "127.0.0.1";
  // Base64-decoded challenges sent after "AUTH LOGIN <user>", in order.
  std::vector<std::string> challenges = {"Password:"};
  // Accept the connection but never say anything.
  bool silent = false;
};

class FakeSmtpServer {
 public:
  explicit FakeSmtpServer(SmtpServerOptions opts = {});
  ~FakeSmtpServer();

  int port() const { return port_; }
  // PEM file of the server's certificate (the trust anchor for clients).
  const std::string& certFile() const { return certFile_; }

  std::vector<std::string> commands() const;   // every line the client sent (AUTH answers decoded)
  std::string data() const;                    // the last message, dot-stuffing undone
  bool sawTLS() const;

 private:
  void Serve();
  void Session(int fd);

  SmtpServerOptions opts_;
  int listenFd_ = -1;
  int port_ = 0;
  std::string dir_, certFile_, keyFile_;
  void* ctx_ = nullptr;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
  std::string data_;
  bool sawTLS_ = false;
  bool stop_ = false;
};

}  // namespace veltrix::testing
