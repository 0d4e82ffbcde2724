/*
 * Speaks the client side of SMTP over one non-blocking socket, optionally upgraded to TLS. Dial
 * connects, Start reads the greeting, and then StartTLS and Auth may run before Mail, Rcpt, Data
 * and Quit. Commands go out through WriteAll and replies come back through ReadLine and
 * ReadResponse, which switch to TLS as soon as tls_ is set. Bytes received beyond the current line
 * wait in buffer_, and the extensions the server announces are kept in ext_ and auth_.
 */
#include "foundation/userauth/providers/smtp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/crypto.h"
#include "base/strings.h"

namespace veltrix::providers {

namespace {

// Reports the oldest queued OpenSSL error, or just the step name if there is none. The rest of the
// queue is cleared because SSL_get_error looks at it, and a stale entry would distort the result
// of a later call.
std::string OpenSSLError(const char* step) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return e != 0 ? fmt::format("{}: {}", step, buf) : std::string(step);
}

// Sixteen bytes hold either address family. A bracketed form such as "[::1]" does not count as a
// literal.
bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Guards text that is placed inside a command: a line break in an address would end the command
// early and start another one.
Result<void> ValidateLine(const std::string& line) {
  if (line.find_first_of("\r\n") != std::string::npos) return Fail("smtp: A line must not contain CR or LF");
  return {};
}

// Waits until the socket is ready for `events` or the time-out passes.
Result<void> WaitFd(int fd, short events, std::chrono::milliseconds timeout) {
  struct pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    // poll also reports errors and hang-ups this way, so success means only that the next socket
    // call will not have to wait; that call then delivers the actual error.
    if (n > 0) return {};
    if (n == 0) return Fail("i/o timeout", ErrorKind::kTimeout);
    if (errno != EINTR) return Fail(fmt::format("poll: {}", std::strerror(errno)));
  }
}

}  // namespace

// Releases resources without sending QUIT or a TLS shutdown; a polite ending is up to the caller
// through Quit. SSL_free does not close a descriptor given through SSL_set_fd, so the socket is
// closed here.
SmtpClient::~SmtpClient() {
  if (tls_ != nullptr) SSL_free(static_cast<SSL*>(tls_));
  if (tlsCtx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tlsCtx_));
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<SmtpClient>> SmtpClient::Dial(const std::string& host, int port, const SmtpDialOptions& opts) {
  std::string addr = fmt::format("{}:{}", host, port);
  struct addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return Fail(fmt::format("dial tcp {}: lookup {}: {}", addr, host, gai_strerror(rc)));
  std::string last = "no address";
  // One deadline covers all addresses together and starts after the name lookup. With 10 s
  // allowed, an address refused after 3 s leaves about 7 s for the next.
  auto deadline = std::chrono::steady_clock::now() + opts.connectTimeout;
  for (auto* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int c = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // A non-blocking connect normally reports EINPROGRESS; the outcome is known only once the
    // socket becomes writable.
    if (c != 0 && errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !WaitFd(fd, POLLOUT, left)) {
        ::close(fd);
        ::freeaddrinfo(res);
        return Fail(fmt::format("dial tcp {}: i/o timeout", addr), ErrorKind::kTimeout);
      }
      // Writable does not mean connected. SO_ERROR holds the real outcome, which is copied to
      // errno so that the failure branch below handles immediate and delayed errors alike.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      c = err == 0 ? 0 : -1;
      errno = err;
    }
    if (c != 0) {
      // Saved before close, which may change errno. Only the last address's error reaches the
      // final message.
      last = std::strerror(errno);
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(res);
    // From here the client owns the descriptor and its destructor closes it.
    return std::unique_ptr<SmtpClient>(new SmtpClient(fd, opts));
  }
  ::freeaddrinfo(res);
  return Fail(fmt::format("dial tcp {}: connect: {}", addr, strings::ToLower(last)));
}

// Returns only when everything is handed over or an error occurs. The time-out applies to each
// wait, not to the whole transfer.
Result<void> SmtpClient::WriteAll(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n;
    if (tls_ != nullptr) {
      TRYV(WaitFd(fd_, POLLOUT, opts_.ioTimeout));
      n = SSL_write(static_cast<SSL*>(tls_), data.data() + off, static_cast<int>(data.size() - off));
      if (n <= 0) {
        int e = SSL_get_error(static_cast<SSL*>(tls_), static_cast<int>(n));
        // The offset stays put, so the retry passes the same data and length, as OpenSSL requires
        // for a repeated SSL_write.
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
        return Fail(OpenSSLError("write"));
      }
    } else {
      TRYV(WaitFd(fd_, POLLOUT, opts_.ioTimeout));
      n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Fail(fmt::format("write: {}", std::strerror(errno)));
      }
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// Returns one line without its LF or CRLF. Whatever follows the line stays in buffer_, since one
// read may bring several reply lines.
Result<std::string> SmtpClient::ReadLine() {
  for (;;) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Limits the memory a peer can occupy by sending data without a newline.
    if (buffer_.size() > 64 * 1024) return Fail("smtp: response line too long");
    char buf[4096];
    ssize_t n;
    if (tls_ != nullptr) {
      // Already decrypted bytes sit inside the SSL object where poll cannot see them; waiting for
      // the socket then could time out although data is at hand.
      if (SSL_pending(static_cast<SSL*>(tls_)) == 0) TRYV(WaitFd(fd_, POLLIN, opts_.ioTimeout));
      n = SSL_read(static_cast<SSL*>(tls_), buf, sizeof buf);
      if (n <= 0) {
        int e = SSL_get_error(static_cast<SSL*>(tls_), static_cast<int>(n));
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
        if (e == SSL_ERROR_ZERO_RETURN) return Fail("EOF");
        return Fail(OpenSSLError("read"));
      }
    } else {
      TRYV(WaitFd(fd_, POLLIN, opts_.ioTimeout));
      n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Fail(fmt::format("read: {}", std::strerror(errno)));
      }
      if (n == 0) return Fail("EOF");
    }
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

// A reply of one or more "NNN-text" lines closed by "NNN text". `expect` is a
// whole code (three digits), its first digit or two (1-2 digits), or 0.
Result<SmtpClient::Response> SmtpClient::ReadResponse(int expect) {
  Response r;
  bool first = true;
  for (;;) {
    std::string line = TRY(ReadLine());
    if (line.size() < 4 || !(line[3] == ' ' || line[3] == '-') || !std::isdigit((unsigned char)line[0]) ||
        !std::isdigit((unsigned char)line[1]) || !std::isdigit((unsigned char)line[2])) {
      // Accepts a bare code such as "250" by adding the space, so the code below can treat it as a
      // last line with empty text.
      if (line.size() == 3 && std::isdigit((unsigned char)line[0])) {
        line += ' ';
      } else {
        return Fail(fmt::format("short response: {}", line));
      }
    }
    int code = std::stoi(line.substr(0, 3));
    // The first line sets the code and each later line must repeat it; "250-a" followed by "550 b"
    // is an error.
    if (first) {
      r.code = code;
    } else if (code != r.code) {
      return Fail(fmt::format("short response: {}", line));
    }
    if (!first) r.message += '\n';
    r.message += line.substr(4);
    first = false;
    if (line[3] == ' ') break;
  }
  // For example, 25 accepts both 250 and 251, because 251 / 10 is 25, while 250 accepts only
  // itself.
  bool ok = expect == 0 || (expect < 10 && r.code / 100 == expect) || (expect >= 10 && expect < 100 && r.code / 10 == expect) ||
            (expect >= 100 && r.code == expect);
  if (!ok) return Fail(fmt::format("{:03d} {}", r.code, r.message));
  return r;
}

// Sends one command and waits for its reply, so commands and replies stay paired. The line must
// not contain a line break of its own.
Result<SmtpClient::Response> SmtpClient::Cmd(int expect, const std::string& line) {
  TRYV(WriteAll(line + "\r\n"));
  return ReadResponse(expect);
}

// Must run first after Dial: otherwise the 220 greeting would be taken for the reply to the first
// command. The name stored here is the one StartTLS checks the certificate against.
Result<void> SmtpClient::Start(const std::string& serverName) {
  serverName_ = serverName;
  TRY(ReadResponse(220));
  return {};
}

Result<void> SmtpClient::Ehlo() {
  auto r = Cmd(250, "EHLO localhost");
  if (!r) return Fail(r.error());
  // Cleared because EHLO is repeated after the TLS upgrade, when the server may announce a
  // different set.
  ext_.clear();
  auth_.clear();
  auto lines = strings::Split(r->message, "\n");
  // Starts at 1 since the first line is the server's greeting. "AUTH LOGIN PLAIN" gives the key
  // "AUTH" with the value "LOGIN PLAIN", which is split into auth_ below.
  for (size_t i = 1; i < lines.size(); i++) {
    std::string l(lines[i]);
    size_t sp = l.find(' ');
    std::string key = strings::ToUpper(sp == std::string::npos ? l : l.substr(0, sp));
    std::string val = sp == std::string::npos ? "" : l.substr(sp + 1);
    ext_[key] = val;
  }
  auto a = ext_.find("AUTH");
  if (a != ext_.end()) {
    for (auto f : strings::Fields(a->second)) auth_.emplace_back(f);
  }
  return {};
}

// Greets once per connection and falls back to HELO if EHLO is refused, which leaves no extensions
// known. Methods that may come first call this themselves.
Result<void> SmtpClient::Hello() {
  if (didHello_) return {};
  didHello_ = true;
  auto e = Ehlo();
  if (!e) {
    auto h = Cmd(250, "HELO localhost");
    if (!h) return Fail(h.error());
  }
  return {};
}

bool SmtpClient::Extension(const std::string& name) const { return ext_.count(strings::ToUpper(name)) != 0; }

Result<void> SmtpClient::StartTLS() {
  TRYV(Hello());
  TRY(Cmd(220, "STARTTLS"));
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Fail(OpenSSLError("tls"));
  // Stored in the members at once, as is the SSL object below, so the destructor frees them on the
  // early returns.
  tlsCtx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!opts_.caFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, opts_.caFile.c_str(), nullptr) != 1) return Fail(OpenSSLError("tls: trust anchors"));
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return Fail(OpenSSLError("tls: trust anchors"));
  }
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return Fail(OpenSSLError("tls"));
  tls_ = ssl;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address is matched against the certificate's IP entries and sent without SNI, which allows
  // host names only. For names, the flag rejects patterns such as "w*.example.com" but still
  // permits "*.example.com".
  if (IsIPLiteral(serverName_)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, serverName_.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, serverName_.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, serverName_.c_str(), 0);
  }
  SSL_set_fd(ssl, fd_);
  for (;;) {
    int rc = SSL_connect(ssl);
    if (rc == 1) break;
    int e = SSL_get_error(ssl, rc);
    if (e == SSL_ERROR_WANT_READ) {
      TRYV(WaitFd(fd_, POLLIN, opts_.ioTimeout));
      continue;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
      TRYV(WaitFd(fd_, POLLOUT, opts_.ioTimeout));
      continue;
    }
    // A certificate problem is reported in preference to the general handshake error, as it tells
    // the operator more.
    long v = SSL_get_verify_result(ssl);
    std::string why = v != X509_V_OK ? fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(v))
                                     : OpenSSLError("tls: handshake failed");
    SSL_free(ssl);
    tls_ = nullptr;
    return Fail(why);
  }
  // Drops bytes received before encryption began, so they cannot pass for replies from the TLS
  // session. Ehlo is called directly because Hello would return at once, having already run.
  buffer_.clear();
  return Ehlo();
}

Result<void> SmtpClient::Auth(const LoginAuth& auth) {
  TRYV(Hello());
  // Expecting 0 lets any code through as a reply, so the loop can tell a challenge (334) from
  // success (235) and treat the rest as refusal.
  auto send = [&](const std::string& line) { return Cmd(0, line); };
  auto r = send("AUTH LOGIN " + crypto::Base64Encode(auth.username));
  for (;;) {
    if (!r) return Fail(r.error());
    std::string msg;
    if (r->code == 334) {
      auto d = crypto::Base64Decode(r->message);
      if (!d) {
        (void)Cmd(501, "*");
        (void)Quit();
        return Fail(d.error());
      }
      msg = *d;
    } else if (r->code == 235) {
      return {};  // the server expects nothing more
    } else {
      (void)Cmd(501, "*");
      (void)Quit();
      return Fail(fmt::format("{:03d} {}", r->code, r->message));
    }
    std::string answer;
    // Answers by the question asked, not by position, so it works whether or not the server used
    // the user name already sent with AUTH LOGIN. Any other question cancels the exchange with "*"
    // and quits.
    if (msg == "Username:") {
      answer = auth.username;
    } else if (msg == "Password:") {
      answer = auth.password;
    } else {
      (void)Cmd(501, "*");
      (void)Quit();
      return Fail("unexpected server challenge");
    }
    r = send(crypto::Base64Encode(answer));
  }
}

Result<void> SmtpClient::Mail(const std::string& from) {
  TRYV(ValidateLine(from));
  TRYV(Hello());
  std::string cmd = "MAIL FROM:<" + from + ">";
  // Optional parameters are added only if the server announced them, since others may reject the
  // command.
  if (Extension("8BITMIME")) cmd += " BODY=8BITMIME";
  if (Extension("SMTPUTF8")) cmd += " SMTPUTF8";
  TRY(Cmd(250, cmd));
  return {};
}

Result<void> SmtpClient::Rcpt(const std::string& to) {
  TRYV(ValidateLine(to));
  // The two-digit 25 also accepts 251, the reply for a recipient the server will forward to.
  TRY(Cmd(25, "RCPT TO:<" + to + ">"));
  return {};
}

// Sends the body with CRLF line ends and an extra dot before each line that begins with one,
// because a lone dot ends the message. ".a\nb" goes out as "..a\r\nb\r\n.\r\n".
Result<void> SmtpClient::Data(const std::string& message) {
  TRY(Cmd(354, "DATA"));
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  bool lineStart = true;
  char prev = 0;
  for (char b : message) {
    if (lineStart && b == '.') out += '.';
    if (b == '\n' && prev != '\r') out += '\r';
    out += b;
    lineStart = b == '\n';
    prev = b;
  }
  // The closing dot must stand on its own line, so an unfinished last line is ended first.
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  TRYV(WriteAll(out));
  TRY(ReadResponse(250));
  return {};
}

Result<void> SmtpClient::Quit() {
  TRYV(Hello());
  TRY(Cmd(221, "QUIT"));
  return {};
}

}  // namespace veltrix::providers
