/*
 * Supplies the network side of relay tests on loopback: freshly made certificates, a scripted
 * WebSocket server and a proxy. FakeRelay accepts on its own thread and gives each connection the
 * current register script and frame observer; the connection's reader thread then records and
 * answers the first frame. Tests block on condition variables, or poll, until a connection or
 * frame shows up. FakeConnectProxy runs one thread per client, answers POSTs itself and passes
 * other requests to the forward port. A pipe wakes its threads on destruction.
 */
#include "fakes/fake_relay/fake_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace veltrix::fakes {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

// The caller owns the key and frees it; a certificate that gets it through X509_set_pubkey holds
// its own reference.
EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(key != nullptr, "key");
  return key;
}

// value is in OpenSSL's config syntax, such as "critical,CA:FALSE". X509_add_ext stores a copy, so
// the extension is freed here. Call this before X509_sign, because the signature covers the
// extensions.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Leaves the issuer name unset and the certificate unsigned; the caller does both, and frees the
// result.
X509* newCert(EVP_PKEY* key, const char* cn, long serial) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from one hour ago until one day ahead, so a clock that is slightly behind still accepts
  // it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  // This points into the certificate: the entry is added in place and the name is not freed
  // separately.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return cert;
}

void writeCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open");
  check(PEM_write_X509(f, cert) == 1, "write certificate");
  std::fclose(f);
}

}  // namespace

// Makes a self-signed CA and a server certificate signed by it, and writes both with the server's
// key into dir, which has to exist. The CA key is never written, so no further certificate can be
// signed by this CA later. Failed steps that are checked throw std::runtime_error.
TestCertificates MakeTestCertificates(const std::string& dir, const std::vector<std::string>& dnsNames,
                                      const std::vector<std::string>& ips) {
  EVP_PKEY* caKey = newKey();
  X509* ca = newCert(caKey, "Veltrix Test CA", 1);
  // Issuer and subject are the same name, which together with signing by its own key makes this a
  // root.
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  addExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  check(X509_sign(ca, caKey, EVP_sha256()) > 0, "sign CA");

  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, "relay test server", 2);
  // Has to equal the CA's subject, since a verifier finds the issuer by this name.
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  std::string san;
  for (const auto& n : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  addExt(cert, ca, NID_subject_alt_name, san);
  addExt(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  addExt(cert, ca, NID_ext_key_usage, "serverAuth");
  check(X509_sign(cert, caKey, EVP_sha256()) > 0, "sign server");

  TestCertificates out{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  writeCert(out.caFile, ca);
  writeCert(out.certFile, cert);
  FILE* f = std::fopen(out.keyFile.c_str(), "w");
  check(f != nullptr, "open key");
  // The null cipher leaves the key unencrypted, so the server can load it without a passphrase.
  check(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  std::fclose(f);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  return out;
}

// ---------------------------------------------------------------------------

FakeRelayConnection::FakeRelayConnection(std::unique_ptr<ws::Conn> conn) : conn_(std::move(conn)) {}

// Drop has to come first: it ends a blocked Read or releases a frozen reader, and the join would
// otherwise wait for the peer.
FakeRelayConnection::~FakeRelayConnection() {
  Drop();
  if (reader_.joinable()) reader_.join();
}

// Separate from the constructor so that onRegister and onFrame can be set first; the reader thread
// uses them without a lock.
void FakeRelayConnection::StartReading() {
  reader_ = std::thread([this] { readLoop(); });
}

// The first frame is taken as the registration: it is recorded and passed to onRegister. Later
// frames go to onFrame if that is set and are then not recorded, so with an observer Frames()
// holds at most the first one.
void FakeRelayConnection::readLoop() {
  bool first = true;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (frozen_) {
        // Hold the socket open without reading until the connection goes.
        cv_.wait(lock, [this] { return ended_; });
        return;
      }
    }
    auto frame = conn_->Read();
    if (!frame) break;
    if (!first && onFrame) {
      onFrame(*frame);
      continue;
    }
    {
      // Recorded before the reply goes out, so a test that sees the client react to the reply also
      // finds the frame.
      std::lock_guard<std::mutex> lock(mu_);
      frames_.push_back(*frame);
    }
    cv_.notify_all();
    if (first) {
      first = false;
      if (onRegister) {
        auto reply = onRegister(*frame);
        // An empty reply leaves the registration unanswered, which lets a script play a silent
        // relay.
        if (reply) (void)conn_->SendText(*reply);
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

std::vector<std::string> FakeRelayConnection::Frames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_;
}

// Each wakeup scans again from index skip, so match may see a frame more than once. It runs with
// mu_ held and must not call back into this connection. To wait for a frame that is still to come,
// pass an earlier Frames().size() as skip. A timeout gives nullopt.
std::optional<std::string> FakeRelayConnection::WaitFrame(const std::function<bool(const std::string&)>& match,
                                                          std::chrono::milliseconds timeout, size_t skip) const {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<std::string> found;
  cv_.wait_for(lock, timeout, [&] {
    for (size_t i = skip; i < frames_.size(); i++) {
      if (match(frames_[i])) {
        found = frames_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<std::string> FakeRelayConnection::WaitType(const std::string& type, std::chrono::milliseconds timeout,
                                                         size_t skip) const {
  // Compares text, not parsed JSON, so "type" has to be the first key and without spaces:
  // {"type":"ping","n":1} matches "ping", {"n":1,"type":"ping"} does not. The closing quote keeps
  // "ping" from matching "pingpong".
  const std::string needle = "{\"type\":\"" + type + "\"";
  return WaitFrame([&](const std::string& f) { return f.rfind(needle, 0) == 0; }, timeout, skip);
}

bool FakeRelayConnection::Send(const std::string& text) { return conn_->SendText(text).has_value(); }

bool FakeRelayConnection::SendClose(uint16_t code) { return conn_->SendClose(code).has_value(); }

void FakeRelayConnection::Drop() {
  conn_->Close();
  std::lock_guard<std::mutex> lock(mu_);
  // A frozen reader waits on cv_ and not on the socket, so it needs the flag from here. A normal
  // reader sets it itself once Read fails.
  if (frozen_) ended_ = true;
  cv_.notify_all();
}

// Takes effect before the next read: a reader already blocked in Read still handles one more
// frame.
void FakeRelayConnection::Freeze() {
  std::lock_guard<std::mutex> lock(mu_);
  frozen_ = true;
}

// Once Freeze has parked the reader, a close by the peer goes unnoticed and only Drop ends the
// connection.
bool FakeRelayConnection::WaitEnded(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return ended_; });
}

// ---------------------------------------------------------------------------

FakeRelay::RegisterScript FakeRelay::Registered(std::string sid) {
  // An empty sid leaves the field out. The text is pasted in unescaped, so sid must not contain
  // quotes or backslashes.
  return [sid](const std::string&) -> std::optional<std::string> {
    if (sid.empty()) return std::string(R"({"type":"registered"})");
    return R"({"type":"registered","sid":")" + sid + "\"}";
  };
}

FakeRelay::RegisterScript FakeRelay::ManagerRegistered(std::string hostID) {
  return [hostID](const std::string&) -> std::optional<std::string> {
    if (hostID.empty()) return std::string(R"({"type":"manager-registered","payload":{}})");
    return R"({"type":"manager-registered","payload":{"host_id":")" + hostID + "\"}}";
  };
}

FakeRelay::RegisterScript FakeRelay::Refused() {
  return [](const std::string&) -> std::optional<std::string> { return std::string(R"({"type":"error"})"); };
}

// Uses one script per call and then repeats the last: scripts A and B answer three registrations
// with A, B, B. An empty list answers nothing.
FakeRelay::RegisterScript FakeRelay::Sequence(std::vector<RegisterScript> scripts) {
  struct State {
    std::mutex mu;
    size_t next = 0;
  };
  // Each connection gets its own copy of the script, so the position is shared by pointer;
  // otherwise every connection would start again at the first one. The lock is needed because
  // reader threads may call at the same time.
  auto st = std::make_shared<State>();
  return [st, scripts = std::move(scripts)](const std::string& frame) -> std::optional<std::string> {
    if (scripts.empty()) return std::nullopt;
    size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(st->mu);
      n = st->next++;
    }
    const auto& script = scripts[n < scripts.size() ? n : scripts.size() - 1];
    return script ? script(frame) : std::nullopt;
  };
}

FakeRelay::RegisterScript FakeRelay::ByKind(RegisterScript manager, RegisterScript session) {
  return [manager, session](const std::string& frame) -> std::optional<std::string> {
    // Frames that do not start with exactly this text go to the session script, including a
    // manager frame whose type is not the first key.
    const bool isManager = frame.rfind(R"({"type":"manager-register")", 0) == 0;
    const RegisterScript& script = isManager ? manager : session;
    return script ? script(frame) : std::nullopt;
  };
}

// Prefix "s" gives "s1", "s2" and so on. Copies of the script share the counter, so numbers do not
// repeat across connections.
FakeRelay::RegisterScript FakeRelay::Numbered(std::string prefix) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  return [prefix, counter](const std::string&) -> std::optional<std::string> {
    return R"({"type":"registered","sid":")" + prefix + std::to_string(++*counter) + "\"}";
  };
}

// Replies with the session_id the client sent, and falls back to a number if it is missing or
// empty. A number is used up only in that case.
FakeRelay::RegisterScript FakeRelay::EchoSessionID(std::string prefix) {
  auto numbered = Numbered(std::move(prefix));
  return [numbered](const std::string& frame) -> std::optional<std::string> {
    auto j = nlohmann::json::parse(frame, nullptr, false);
    std::string sid;
    // For a missing payload, operator[] inserts null, which then fails is_object().
    if (j.is_object() && j["payload"].is_object()) sid = j["payload"].value("session_id", "");
    if (sid.empty()) return numbered(frame);
    return nlohmann::json({{"type", "registered"}, {"sid", sid}}).dump();
  };
}

FakeRelay::FakeRelay(std::optional<TestCertificates> certs) : certs_(std::move(certs)), script_(Registered("relay-s1")) {}

FakeRelay::~FakeRelay() { Stop(); }

bool FakeRelay::Start() {
  ws::Options opts;
  // History pushes of the sessions reach this address too; they are not
  // WebSocket requests and fail once this time is up.
  opts.handshake_timeout = std::chrono::seconds(1);
  std::string url = "ws://127.0.0.1:0";
  if (certs_) {
    opts.tls_cert_file = certs_->certFile;
    opts.tls_key_file = certs_->keyFile;
    url = "wss://127.0.0.1:0";
  }
  auto l = ws::Listen(url, opts);
  if (!l) return false;
  listener_ = std::move(*l);
  url_ = listener_->URL();
  port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
  acceptor_ = std::thread([this] { acceptLoop(); });
  return true;
}

// Closing the listener makes Accept report kCancelled, which ends the accept loop. Joining it
// before the swap ensures that no connection is added afterwards. The connections are dropped
// without mu_ held; a test that still holds one keeps the object alive.
void FakeRelay::Stop() {
  if (listener_) listener_->Close();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::shared_ptr<FakeRelayConnection>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conns.swap(conns_);
  }
  for (auto& c : conns) c->Drop();
}

std::string FakeRelay::URL() const { return url_; }

// Affects later connections only, since each copies the script when it is accepted.
void FakeRelay::SetRegisterScript(RegisterScript script) {
  std::lock_guard<std::mutex> lock(mu_);
  script_ = std::move(script);
}

void FakeRelay::SetFrameObserver(std::function<void(const std::string&)> observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = std::move(observer);
}

void FakeRelay::acceptLoop() {
  for (;;) {
    auto c = listener_->Accept();
    if (!c) {
      if (c.error().kind() == ErrorKind::kCancelled) return;
      continue;  // a failed handshake (an untrusting client) ends only that one
    }
    auto conn = std::make_shared<FakeRelayConnection>(std::move(*c));
    {
      // Both callbacks are set before StartReading launches the thread that uses them. The
      // connection is listed before it reads, so a waiter can get one that has no frames yet.
      std::lock_guard<std::mutex> lock(mu_);
      conn->onRegister = script_;
      conn->onFrame = observer_;
      conns_.push_back(conn);
    }
    conn->StartReading();
    cv_.notify_all();
  }
}

// Hands out each connection once, in the order of acceptance, or null on timeout. Connections()
// and WaitConnectionWhere do not move this position.
std::shared_ptr<FakeRelayConnection> FakeRelay::WaitConnection(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, timeout, [this] { return conns_.size() > handedOut_; })) return nullptr;
  return conns_[handedOut_++];
}

// Checks the first frame of every connection, including those already handed out. It polls because
// frames are signalled on each connection's own condition variable, not on the relay's. Even a
// zero timeout makes one full pass.
std::shared_ptr<FakeRelayConnection> FakeRelay::WaitConnectionWhere(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& c : Connections()) {
      auto frames = c->Frames();
      if (!frames.empty() && match(frames[0])) return c;
    }
    if (std::chrono::steady_clock::now() >= end) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::shared_ptr<FakeRelayConnection>> FakeRelay::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_;
}

size_t FakeRelay::Accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.size();
}

// ---------------------------------------------------------------------------

FakeConnectProxy::FakeConnectProxy(int forwardPort) : forwardPort_(forwardPort) {}

// The byte in the pipe is never read, so the pipe stays readable and wakes the acceptor and every
// tunnel thread. The acceptor is joined first because it adds to tunnels_, and the descriptors are
// closed last because the threads poll them.
FakeConnectProxy::~FakeConnectProxy() {
  if (wakeFd_[1] >= 0) {
    char b = 1;
    (void)!::write(wakeFd_[1], &b, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : tunnels_) {
    if (t.joinable()) t.join();
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_[0] >= 0) ::close(wakeFd_[0]);
  if (wakeFd_[1] >= 0) ::close(wakeFd_[1]);
}

// The pipe comes first, since the acceptor polls it from the start. The port in the zeroed address
// lets the system choose one, which getsockname then reads back.
bool FakeConnectProxy::Start() {
  if (::pipe(wakeFd_) != 0) return false;
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listenFd_, 8) != 0) return false;
  socklen_t len = sizeof sa;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
  return true;
}

std::vector<std::string> FakeConnectProxy::Posts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return posts_;
}

// When off, POST bodies are discarded but still counted by PostCount, so long runs need not hold
// them in memory.
void FakeConnectProxy::SetKeepPosts(bool keep) {
  std::lock_guard<std::mutex> lock(mu_);
  keepPosts_ = keep;
}

size_t FakeConnectProxy::PostCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return postCount_;
}

void FakeConnectProxy::SetPostReply(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  postStatus_ = status;
  postBody_ = std::move(body);
}

std::vector<std::string> FakeConnectProxy::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void FakeConnectProxy::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // A finished thread stays in tunnels_ until the destructor joins it.
    tunnels_.emplace_back([this, client] { serve(client); });
  }
}

// Owns client and closes it on each way out. head holds the current request's head plus bytes read
// beyond it, which belong to the body, the next request or the tunnel.
void FakeConnectProxy::serve(int client) {
  // Bytes are passed on as they come: with Nagle's algorithm a small
  // write waits for the acknowledgement of the one before.
  const int on = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::string head;
  // Large enough that a stream of frames through the tunnel, or a history
  // push's body, takes few system calls.
  const size_t bufSize = size_t{1} << 20;
  std::unique_ptr<char[]> chunk(new char[bufSize]);  // not zeroed: only read into
  char* const buf = chunk.get();
  // A read that gives up when the proxy is destroyed: a client may keep an
  // idle connection open for its next request.
  auto readSome = [&]() -> ssize_t {
    pollfd fds[2] = {{client, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    // The wake pipe is checked before the client, and -1 makes callers treat shutdown like a lost
    // connection.
    if (fds[1].revents != 0) return -1;
    return ::read(client, buf, bufSize);
  };
  // The next request's head; false when the client went first.
  auto readHead = [&]() {
    // The search comes before the read, so a following request that already sits in head needs no
    // further data.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = readSome();
      if (n <= 0) return false;
      head.append(buf, static_cast<size_t>(n));
    }
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(head.substr(0, head.find("\r\n\r\n")));
    return true;
  };
  if (!readHead()) {
    ::close(client);
    return;
  }
  // History pushes: each body is read, recorded and answered at once; the
  // connection stays for the next one unless the client asks to close it.
  while (head.rfind("POST ", 0) == 0) {
    size_t headEnd = head.find("\r\n\r\n") + 4;
    size_t length = 0;
    // Header names ignore case, so the search uses a lowered copy while the original keeps the
    // body bytes intact.
    std::string lower = head.substr(0, headEnd);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (size_t at = lower.find("content-length:"); at != std::string::npos) {
      // 15 is the length of "content-length:", and strtoul skips the space after it:
      // "Content-Length: 42" gives 42. Without the header the length stays 0.
      length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
    }
    bool keep = lower.find("connection: close") == std::string::npos;
    std::string body = head.substr(headEnd);
    body.reserve(length);
    while (body.size() < length) {
      ssize_t n = readSome();
      if (n <= 0) {
        // A body cut short is still recorded and answered, but the connection is closed
        // afterwards.
        keep = false;
        break;
      }
      body.append(buf, static_cast<size_t>(n));
    }
    // Bytes beyond the body start the next request: with length 5, "helloPOST /x" leaves "POST /x"
    // in head and "hello" in body. This has to happen before the resize, which cuts them off.
    head = body.size() > length ? body.substr(length) : std::string();
    body.resize(std::min(body.size(), length));
    int status = 200;
    std::string replyBody;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++postCount_;
      if (keepPosts_) posts_.push_back(std::move(body));
      status = postStatus_;
      replyBody = postBody_;
    }
    std::string ok = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Type: application/json\r\n";
    // Replies with 204 or 304 have no body in HTTP, so both the length and the scripted body are
    // left out.
    if (status != 204 && status != 304) ok += "Content-Length: " + std::to_string(replyBody.size()) + "\r\n";
    if (!keep) ok += "Connection: close\r\n";
    ok += "\r\n";
    if (status != 204 && status != 304) ok += replyBody;
    (void)!::write(client, ok.data(), ok.size());
    // A next head that is not a POST ends the loop and is forwarded below on the same socket.
    if (!keep || !readHead()) {
      ::close(client);
      return;
    }
  }
  // The host and port named in the CONNECT line are not used; the tunnel leads to forwardPort_
  // whatever the client asked for.
  const bool connect = head.rfind("CONNECT ", 0) == 0;
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(forwardPort_));
  ::setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(up, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::string bad = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
    (void)!::write(client, bad.data(), bad.size());
    ::close(up);
    ::close(client);
    return;
  }
  if (connect) {
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(client, ok.data(), ok.size());
    // A client may send tunnel data right behind its CONNECT. Those bytes were already read into
    // head, so they have to be passed on here or they would be lost.
    std::string rest = head.substr(head.find("\r\n\r\n") + 4);
    if (!rest.empty()) (void)!::write(up, rest.data(), rest.size());
  } else {
    // Any other request (a WebSocket upgrade) goes on to the relay as it is.
    (void)!::write(up, head.data(), head.size());
  }
  for (;;) {
    pollfd fds[3] = {{client, POLLIN, 0}, {up, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents != 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; i++) {
      // A hang-up or error also sets revents, and the read below then reports it as the end.
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, bufSize);
      if (n <= 0) {
        done = true;
        break;
      }
      int to = i == 0 ? up : client;
      // The socket blocks, so a short write means failure and ends the tunnel. Either side ending
      // closes both; there is no half-closed state.
      if (::write(to, buf, static_cast<size_t>(n)) != n) done = true;
    }
    if (done) break;
  }
  ::close(up);
  ::close(client);
}

}  // namespace veltrix::fakes
