// A small SMTP client over a TCP socket and OpenSSL: greeting, EHLO (HELO as
// the fallback), STARTTLS with the certificate checked against the server's
// name, AUTH LOGIN, MAIL, RCPT, DATA with dot-stuffing, QUIT.
//
// Every read and write has a time-out, so a server that stops answering ends
// the exchange instead of holding the caller.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace veltrix::providers {

struct SmtpDialOptions {
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds ioTimeout{30000};
  std::string caFile;  // "" = the system's trust anchors
};

// The LOGIN mechanism: the user name goes with the AUTH command; to each
// further challenge it answers the password for exactly "Password:", the
// user name for exactly "Username:", and fails on anything else.
struct LoginAuth {
  std::string username;
  std::string password;
};

class SmtpClient {
 public:
  ~SmtpClient();
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;

  // Opens a TCP connection to host:port within the connect time-out.
  static Result<std::unique_ptr<SmtpClient>> Dial(const std::string& host, int port, const SmtpDialOptions& opts);

  // Reads the server's greeting; `serverName` is the name the certificate
  // must carry.
  Result<void> Start(const std::string& serverName);
  Result<void> Hello();
  bool Extension(const std::string& name) const;
  bool IsTLS() const { return tls_ != nullptr; }
  Result<void> StartTLS();
  Result<void> Auth(const LoginAuth& auth);
  Result<void> Mail(const std::string& from);
  Result<void> Rcpt(const std::string& to);
  // DATA, the message (dot-stuffed, line ends made CRLF) and the final ".".
  Result<void> Data(const std::string& message);
  Result<void> Quit();

 private:
  SmtpClient(int fd, SmtpDialOptions opts) : fd_(fd), opts_(std::move(opts)) {}

  struct Response {
    int code = 0;
    std::string message;
  };
  Result<Response> ReadResponse(int expect);
  Result<Response> Cmd(int expect, const std::string& line);
  Result<void> WriteAll(const std::string& data);
  Result<std::string> ReadLine();
  Result<void> Ehlo();

  int fd_ = -1;
  void* tls_ = nullptr;      // SSL*
  void* tlsCtx_ = nullptr;   // SSL_CTX*
  SmtpDialOptions opts_;
  std::string serverName_;
  std::string buffer_;
  bool didHello_ = false;
  std::map<std::string, std::string> ext_;
  std::vector<std::string> auth_;
};

}  // namespace veltrix::providers
