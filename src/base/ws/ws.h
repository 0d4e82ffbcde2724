// WebSocket client and server over TCP and Unix sockets.
//
// A small blocking interface over an implementation kept in ws.cpp, so that
// callers never see the network library. Each connection runs its I/O on a
// thread of its own, joined when the connection is destroyed.
//
// Addresses: "ws://host:port[/path]" for TCP, "unix:///absolute/path" for a
// Unix socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrix::ws {

inline constexpr std::size_t kDefaultMaxMessage = std::size_t{64} << 20;  // 64 MiB

struct Options {
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds handshake_timeout{2000};
  // TCP keepalive period (TCP only); zero turns keepalive off.
  std::chrono::seconds keepalive{30};
  // A longer message is dropped: Read reports it (ErrorKind::kInvalidInput)
  // and the connection stays usable.
  std::size_t max_message = kDefaultMaxMessage;
};

// One open connection. Thread-safe: SendText may be called from any number
// of threads; one thread at a time calls Read; Close may be called from any
// thread and wakes a blocked Read or SendText.
class Conn {
 public:
  virtual ~Conn() = default;

  // Sends one text message; blocks until it is written.
  virtual Result<void> SendText(std::string_view text) = 0;
  // Blocks for the next whole message (text or binary). After Close, or once
  // the peer has gone, fails with ErrorKind::kCancelled.
  virtual Result<std::string> Read() = 0;
  // Closes the connection (no close handshake is waited for); once only,
  // later calls do nothing.
  virtual void Close() = 0;
  // The socket's descriptor, for peer checks (getsockopt); -1 once closed.
  virtual int NativeHandle() const = 0;
};

// Connects and performs the client handshake, each within its time limit.
Result<std::unique_ptr<Conn>> Dial(std::string_view url, const Options& opts = {});

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next client and performs the server handshake. After
  // Close fails with ErrorKind::kCancelled.
  virtual Result<std::unique_ptr<Conn>> Accept() = 0;
  // Wakes a blocked Accept; once only.
  virtual void Close() = 0;
  // The address clients dial: "ws://127.0.0.1:<port>" or "unix://<path>".
  virtual std::string URL() const = 0;
  // The listening socket's descriptor; -1 once closed.
  virtual int NativeHandle() const = 0;
};

// Listens on "ws://127.0.0.1:<port>" (port 0 picks a free one) or on
// "unix://<path>" (an existing socket file there is an error).
Result<std::unique_ptr<Listener>> Listen(std::string_view url, const Options& opts = {});

// The parts of a dial address.
struct Address {
  bool unix_socket = false;
  std::string host;      // TCP only
  unsigned short port = 0;  // TCP only
  std::string path;      // the socket file (Unix) or the request target ("/" by default)
};
Result<Address> ParseURL(std::string_view url);

}  // namespace veltrix::ws
