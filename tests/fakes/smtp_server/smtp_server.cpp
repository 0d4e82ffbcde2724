/*
 * Plays the server side of an SMTP conversation on a loopback port, with a certificate generated
 * at construction. The constructor has the socket listening before it starts one thread, which
 * accepts clients in turn and leads each through Session. Conn hides from Session whether bytes
 * travel in the clear or through TLS, so the command loop stays the same after STARTTLS. What the
 * client sent is stored under mu_, and the accessors hand out copies while the thread may still be
 * writing.
 */
#include "fakes/smtp_server/smtp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/crypto.h"

namespace veltrix::testing {

namespace {

// A self-signed certificate for `name` (DNS or IP subject alternative name).
void MakeCertificate(const std::string& name, const std::string& certPath, const std::string& keyPath) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // Version numbers are zero-based: 2 means X.509 v3, which the extensions below require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Starting an hour in the past tolerates small clock differences; the certificate runs out 24
  // hours from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
  X509_set_pubkey(x, key);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // The issuer equals the subject, which makes the certificate self-signed.
  X509_set_issuer_name(x, subject);
  unsigned char ip[16];
  bool isIP = inet_pton(AF_INET, name.c_str(), ip) == 1 || inet_pton(AF_INET6, name.c_str(), ip) == 1;
  std::string san = (isIP ? "IP:" : "DNS:") + name;
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  // Marked as a CA so that a client can load this same certificate as its trust anchor.
  ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  // Signed last, because the signature covers the names, dates and extensions set above.
  X509_sign(x, key, EVP_sha256());
  FILE* f = std::fopen(certPath.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(keyPath.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
}

// Line I/O over a socket or a TLS session.
struct Conn {
  int fd;
  SSL* ssl = nullptr;
  std::string buf;

  // Takes one line out of buf and reads more when no newline is there yet, since one read may
  // bring half a line or several. With "A\r\nB" in buf it returns "A" and keeps "B" for the next
  // call. False means the peer closed or the read failed; an unfinished last line is not returned.
  bool ReadLine(std::string& line) {
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      char b[4096];
      int n = ssl ? SSL_read(ssl, b, sizeof b) : static_cast<int>(::recv(fd, b, sizeof b, 0));
      if (n <= 0) return false;
      buf.append(b, static_cast<size_t>(n));
    }
  }
  // On a plain socket MSG_NOSIGNAL keeps a client that has already gone from ending the test
  // process with SIGPIPE.
  void Write(const std::string& s) {
    if (ssl) {
      SSL_write(ssl, s.data(), static_cast<int>(s.size()));
    } else {
      (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    }
  }
};

}  // namespace

FakeSmtpServer::FakeSmtpServer(SmtpServerOptions opts) : opts_(std::move(opts)) {
  char tmpl[] = "/tmp/veltrix-smtp-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  certFile_ = dir_ + "/cert.pem";
  keyFile_ = dir_ + "/key.pem";
  MakeCertificate(opts_.certName, certFile_, keyFile_);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_file(ctx, certFile_.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, keyFile_.c_str(), SSL_FILETYPE_PEM);
  ctx_ = ctx;

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, so the kernel picks a free one and getsockname reads it back into port_.
  // Tests running side by side therefore do not compete for a fixed port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listenFd_, 8);
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, as the thread uses ctx_ and listenFd_. Clients can connect as soon as the
  // constructor returns, since the socket is already listening.
  thread_ = std::thread([this] { Serve(); });
}

FakeSmtpServer::~FakeSmtpServer() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  // The join precedes the close and SSL_CTX_free because the thread uses both. Session does not
  // look at stop_, so a client still in conversation has to quit or disconnect before the join can
  // finish.
  thread_.join();
  ::close(listenFd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void FakeSmtpServer::Serve() {
  for (;;) {
    struct pollfd p{listenFd_, POLLIN, 0};
    // The 100 ms limit bounds how long a stop can go unnoticed while no client connects.
    int n = ::poll(&p, 1, 100);
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stop_) return;
    }
    if (n <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (opts_.silent) {
      // Hold the connection open without a word until the server stops.
      for (;;) {
        struct pollfd q{fd, POLLIN, 0};
        ::poll(&q, 1, 100);
        std::lock_guard<std::mutex> l(mu_);
        if (stop_) break;
        char b[256];
        // Whatever the client sends is read and dropped; a result of 0 means it hung up, which
        // frees the server for the next client. MSG_DONTWAIT matters because mu_ is held here.
        if ((q.revents & POLLIN) && ::recv(fd, b, sizeof b, MSG_DONTWAIT) == 0) break;
      }
      ::close(fd);
      continue;
    }
    Session(fd);
    ::close(fd);
  }
}

void FakeSmtpServer::Session(int fd) {
  Conn c{fd};
  auto record = [&](const std::string& line) {
    std::lock_guard<std::mutex> l(mu_);
    commands_.push_back(line);
  };
  auto ehlo = [&] {
    std::string r = "250-fake.smtp greets you\r\n";
    // STARTTLS is no longer offered once TLS is on. The "250-" lines announce more to come, and
    // the last one has a space instead of the dash.
    if (opts_.offerStartTLS && c.ssl == nullptr) r += "250-STARTTLS\r\n";
    if (opts_.offerAuth) r += "250-AUTH LOGIN\r\n";
    r += "250 8BITMIME\r\n";
    c.Write(r);
  };
  c.Write("220 fake.smtp ESMTP ready\r\n");
  std::string line;
  while (c.ReadLine(line)) {
    // Recorded as sent; the upper-case copy below serves only to match commands regardless of
    // case.
    record(line);
    std::string upper = line;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (upper.rfind("EHLO", 0) == 0) {
      ehlo();
    } else if (upper.rfind("HELO", 0) == 0) {
      c.Write("250 fake.smtp\r\n");
    } else if (upper == "STARTTLS" && opts_.offerStartTLS) {
      // This reply must go out in the clear before the handshake, as the client waits for it
      // before starting TLS.
      c.Write("220 go ahead\r\n");
      SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
      }
      c.ssl = ssl;
      // Drops plaintext sent ahead of the handshake, so it cannot be taken for commands that
      // arrived over TLS.
      c.buf.clear();
      std::lock_guard<std::mutex> l(mu_);
      sawTLS_ = true;
    } else if (upper.rfind("AUTH LOGIN", 0) == 0 && opts_.offerAuth) {
      bool ok = true;
      // Sends each challenge in Base64 and reads one answer to it: "Password:" goes out as "334
      // UGFzc3dvcmQ6", and the answer "c2VjcmV0" is recorded as "answer:secret". Answers are not
      // compared with anything, so a client that completes the exchange is accepted; with no
      // challenges, success follows at once.
      for (const auto& ch : opts_.challenges) {
        c.Write("334 " + crypto::Base64Encode(ch) + "\r\n");
        std::string answer;
        if (!c.ReadLine(answer)) return;
        // A lone "*" is the client cancelling the exchange; the session itself goes on.
        if (answer == "*") {
          record("* (aborted)");
          c.Write("501 aborted\r\n");
          ok = false;
          break;
        }
        auto decoded = crypto::Base64Decode(answer);
        // An answer that is not valid Base64 is recorded as it came, so a test can still see it.
        record("answer:" + (decoded ? *decoded : answer));
      }
      if (ok) c.Write("235 authenticated\r\n");
    } else if (upper.rfind("MAIL FROM:", 0) == 0) {
      c.Write("250 ok\r\n");
    } else if (upper.rfind("RCPT TO:", 0) == 0) {
      c.Write("250 ok\r\n");
    } else if (upper == "DATA") {
      c.Write("354 go on\r\n");
      std::string body, l;
      while (c.ReadLine(l)) {
        if (l == ".") break;
        // Undoes dot-stuffing: the client doubles a leading dot so that a text line cannot look
        // like the final ".", and "..x" becomes ".x" again.
        if (!l.empty() && l[0] == '.') l.erase(0, 1);
        body += l + "\r\n";
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        // Replaces the previous message. Body lines end up here and not in commands_.
        data_ = body;
      }
      c.Write("250 queued\r\n");
    } else if (upper == "QUIT") {
      c.Write("221 bye\r\n");
      break;
    } else {
      c.Write("502 unknown\r\n");
    }
  }
  // Frees the TLS session but leaves the socket open, since SSL_set_fd does not pass on ownership;
  // Serve closes it.
  if (c.ssl) SSL_free(c.ssl);
}

std::vector<std::string> FakeSmtpServer::commands() const {
  std::lock_guard<std::mutex> l(mu_);
  return commands_;
}
std::string FakeSmtpServer::data() const {
  std::lock_guard<std::mutex> l(mu_);
  return data_;
}
bool FakeSmtpServer::sawTLS() const {
  std::lock_guard<std::mutex> l(mu_);
  return sawTLS_;
}

}  // namespace veltrix::testing
