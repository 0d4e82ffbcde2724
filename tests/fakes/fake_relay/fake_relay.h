// A relay service on a loopback port for tests (ws, or wss with a test CA),
// and an HTTP CONNECT proxy.
//
// Each accepted connection is read on a thread of its own: the first frame
// is answered by the register script, every frame is recorded. A connection
// can be sent frames and close codes, dropped without a close frame, or
// frozen (no further reads, so a close frame is never answered).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/ws/ws.h"

namespace veltrix::fakes {

// A CA and a server certificate it signed, written as PEM files in `dir`.
struct TestCertificates {
  std::string caFile;
  std::string certFile;  // the server's chain
  std::string keyFile;
};
// The server certificate names `dnsNames` and `ips` (IP literals). Throws
// std::runtime_error when OpenSSL fails.
TestCertificates MakeTestCertificates(const std::string& dir, const std::vector<std::string>& dnsNames,
                                      const std::vector<std::string>& ips);

class FakeRelayConnection {
 public:
  explicit FakeRelayConnection(std::unique_ptr<ws::Conn> conn);
  ~FakeRelayConnection();

  // The frames read, in order (the register frame first).
  std::vector<std::string> Frames() const;
  // Waits for a frame (after the first `skip`) for which `match` holds.
  std::optional<std::string> WaitFrame(const std::function<bool(const std::string&)>& match,
                                       std::chrono::milliseconds timeout, size_t skip = 0) const;
  // Waits for the frame of this "type" (compact JSON) after the first `skip`.
  std::optional<std::string> WaitType(const std::string& type, std::chrono::milliseconds timeout,
                                      size_t skip = 0) const;
  bool Send(const std::string& text);
  bool SendClose(uint16_t code);
  // Closes the socket without a close frame.
  void Drop();
  // No more reads after the current one.
  void Freeze();
  // The reader ended (the peer closed, or Drop).
  bool WaitEnded(std::chrono::milliseconds timeout) const;
  // The close code of the client's close frame, 0 before one came.
  int ClientCloseCode() const { return conn_->PeerCloseCode(); }

  // Set by the relay before reading starts: answers the first frame.
  std::function<std::optional<std::string>(const std::string&)> onRegister;
  // Set before reading starts: sees every later frame as it is read (on the
  // reader's thread); such frames are then not recorded.
  std::function<void(const std::string&)> onFrame;
  void StartReading();

 private:
  void readLoop();

  std::unique_ptr<ws::Conn> conn_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> frames_;
  bool ended_ = false;
  bool frozen_ = false;
  std::thread reader_;
};

class FakeRelay {
 public:
  // Answers a register frame: the reply text, or nullopt for silence.
  using RegisterScript = std::function<std::optional<std::string>(const std::string& registerFrame)>;
  // "registered" with "sid" (none when empty); "manager-registered" with host_id.
  static RegisterScript Registered(std::string sid);
  static RegisterScript ManagerRegistered(std::string hostID);
  // {"type":"error"}: the registration is refused.
  static RegisterScript Refused();
  // The n-th registration attempt (from 0, counted by this script) is
  // answered by `scripts[n]`; attempts beyond the list by its last entry.
  static RegisterScript Sequence(std::vector<RegisterScript> scripts);
  // "manager-register" frames go to `manager`, every other to `session`.
  static RegisterScript ByKind(RegisterScript manager, RegisterScript session);
  // "registered" with "<prefix>1", "<prefix>2", ... in attempt order.
  static RegisterScript Numbered(std::string prefix);
  // "registered" with the register frame's own "session_id", or a numbered
  // "<prefix>N" when it has none.
  static RegisterScript EchoSessionID(std::string prefix);

  // wss when `certs` is given.
  explicit FakeRelay(std::optional<TestCertificates> certs = std::nullopt);
  ~FakeRelay();

  bool Start();
  void Stop();
  // "ws://127.0.0.1:PORT" or "wss://127.0.0.1:PORT".
  std::string URL() const;
  int Port() const { return port_; }

  void SetRegisterScript(RegisterScript script);
  // Frames after the register frame of later connections go here instead of
  // the record (benchmarks).
  void SetFrameObserver(std::function<void(const std::string&)> observer);
  // The next connection accepted since the last call (in order).
  std::shared_ptr<FakeRelayConnection> WaitConnection(std::chrono::milliseconds timeout);
  // Raw requests of the WebSocket handshakes are not recorded; the path and
  // query the clients asked for are.
  size_t Accepted() const;
  // The first connection (in accept order, handed out or not) whose
  // register frame satisfies `match`, waited for.
  std::shared_ptr<FakeRelayConnection> WaitConnectionWhere(const std::function<bool(const std::string&)>& match,
                                                           std::chrono::milliseconds timeout);
  // Every connection accepted so far.
  std::vector<std::shared_ptr<FakeRelayConnection>> Connections() const;

 private:
  void acceptLoop();

  std::optional<TestCertificates> certs_;
  std::unique_ptr<ws::Listener> listener_;
  std::string url_;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  RegisterScript script_;
  std::function<void(const std::string&)> observer_;
  std::vector<std::shared_ptr<FakeRelayConnection>> conns_;
  size_t handedOut_ = 0;
};

// An HTTP CONNECT proxy on a loopback port that sends every tunnel to
// 127.0.0.1:`forwardPort`, whatever host was asked for, and records the
// request heads. Used as the relay's own address it also stands in for the
// history service: a POST is answered 200 at once (its body recorded) and the
// connection kept for the next one unless the client closes it; any
// other request is passed on to the relay unchanged.
class FakeConnectProxy {
 public:
  explicit FakeConnectProxy(int forwardPort);
  ~FakeConnectProxy();
  bool Start();
  int Port() const { return port_; }
  std::vector<std::string> Requests() const;
  std::vector<std::string> Posts() const;
  // The answer to later POSTs (200 "{}" until set).
  void SetPostReply(int status, std::string body);
  // Off: POST bodies are counted, not kept (benchmarks, whose memory
  // figure is the session's, not this record's).
  void SetKeepPosts(bool keep);
  size_t PostCount() const;

 private:
  void acceptLoop();
  void serve(int client);

  int postStatus_ = 200;
  std::string postBody_ = "{}";
  bool keepPosts_ = true;
  size_t postCount_ = 0;

  int forwardPort_;
  int listenFd_ = -1;
  int port_ = 0;
  int wakeFd_[2] = {-1, -1};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::string> posts_;
  std::vector<std::thread> tunnels_;
};

}  // namespace veltrix::fakes
