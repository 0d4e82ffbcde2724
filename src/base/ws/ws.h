// WebSocket client and server over TCP (plain or TLS) and Unix sockets.
//
// A small blocking interface over an implementation kept in ws.cpp, so that
// callers never see the network library. Each connection runs its I/O on a
// thread of its own, joined when the connection is destroyed.
//
// Addresses: "ws://host[:port][/path][?query]" and "wss://..." for TCP (the
// ports default to 80 and 443), "unix:///absolute/path" for a Unix socket.
// Error texts name the host and port of an address, never its path or
// query (which may carry a token).
//
// wss verifies the server's certificate chain against the system's trust
// store (or Options::ca_file) and its host name or IP address; the name is
// sent as SNI. A dial may go through an HTTP proxy (HTTP CONNECT) chosen from
// the environment the way Go's net/http chooses it (ProxyFor).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veltrix::ws {

inline constexpr std::size_t kDefaultMaxMessage = std::size_t{64} << 20;  // 64 MiB
// Posted messages waiting beyond this many bytes make Post wait.
inline constexpr std::size_t kPostQueueBytes = std::size_t{4} << 20;  // 4 MiB
// PostHeld wakes the I/O thread all the same once this many bytes wait.
inline constexpr std::size_t kHeldPostBytes = std::size_t{64} << 10;  // 64 KiB

// Close status codes.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseGoingAway = 1001;
inline constexpr uint16_t kCloseInternalError = 1011;

struct Options {
  std::chrono::milliseconds connect_timeout{2000};
  // The TLS handshake and the WebSocket handshake each get this long; it
  // also bounds a closing handshake.
  std::chrono::milliseconds handshake_timeout{2000};
  // TCP keepalive period (TCP only); zero turns keepalive off.
  std::chrono::seconds keepalive{30};
  // A longer message is dropped: Read reports it (ErrorKind::kInvalidInput)
  // and the connection stays usable.
  std::size_t max_message = kDefaultMaxMessage;
  // Each frame write must finish within this time (zero: no limit); a
  // write that does not closes the socket, so later writes fail at once.
  std::chrono::milliseconds write_timeout{0};
  // Dial: go through the proxy the environment names (ProxyFor).
  bool use_env_proxy = false;
  // Dial over wss: trust only the certificates of this PEM file instead of
  // the system's store.
  std::string ca_file;
  // Listen on "wss://": the server's certificate chain and private key (PEM).
  std::string tls_cert_file;
  std::string tls_key_file;
};

// One open connection. Thread-safe: SendText and SendClose may be called
// from any number of threads; one thread at a time calls Read; Close may be
// called from any thread and wakes a blocked Read or SendText.
class Conn {
 public:
  virtual ~Conn() = default;

  // Sends one text message; blocks until it is written.
  virtual Result<void> SendText(std::string_view text) = 0;
  // Queues one text message and returns without waiting for its write, so
  // that a stream of messages costs the sender no thread switch each.
  // Messages of Post, SendText and SendClose go out in the order of the
  // calls. Blocks only while more than kPostQueueBytes wait to be written.
  // Fails at once after Close, once the connection has gone, or once an
  // earlier posted message failed to go out (that failure is the error;
  // the connection is closed by it, so the reader sees the end too).
  virtual Result<void> Post(std::string text) = 0;
  // As Post, but the I/O thread is not woken for this message unless many
  // wait: for a caller that posts a burst and then calls Wake. A later
  // Post, SendText or SendClose takes it along as well.
  virtual Result<void> PostHeld(std::string text) = 0;
  // Wakes the I/O thread for the messages PostHeld left waiting.
  virtual void Wake() = 0;
  // Starts the closing handshake with this status code and reason: the
  // close frame is queued behind the pending writes and this returns at
  // once. The reader sees the peer's answer as the end of the stream.
  virtual Result<void> SendClose(uint16_t code, std::string_view reason = {}) = 0;
  // Blocks for the next whole message (text or binary). After Close, or once
  // the peer has gone, fails with ErrorKind::kCancelled (a close frame of
  // the peer included: see PeerCloseCode); after the read deadline, with
  // ErrorKind::kTimeout, and the connection is closed.
  virtual Result<std::string> Read() = 0;
  // A deadline for the reads that follow; nullopt removes it.
  virtual void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
  // The status code of the close frame the peer sent, 0 before one came
  // (1005 for a close frame without a code).
  virtual int PeerCloseCode() const = 0;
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
  // The address clients dial: "ws://127.0.0.1:<port>", "wss://127.0.0.1:<port>"
  // or "unix://<path>".
  virtual std::string URL() const = 0;
  // The listening socket's descriptor; -1 once closed.
  virtual int NativeHandle() const = 0;
};

// Listens on "ws://127.0.0.1:<port>" or "wss://127.0.0.1:<port>" (port 0
// picks a free one; wss needs Options::tls_cert_file and tls_key_file) or on
// "unix://<path>" (an existing socket file there is an error).
Result<std::unique_ptr<Listener>> Listen(std::string_view url, const Options& opts = {});

// The parts of a dial address.
struct Address {
  bool unix_socket = false;
  bool tls = false;         // wss
  std::string host;         // TCP only; without the brackets of an IPv6 address
  unsigned short port = 0;  // TCP only
  std::string path;         // the socket file (Unix) or the request target ("/" by default), query included
  // "host:port" (IPv6 in brackets), the form error texts use.
  std::string HostPort() const;
};
Result<Address> ParseURL(std::string_view url);

// The HTTP proxy a dial to `host`:`port` goes through, as Go's
// http.ProxyFromEnvironment decides: HTTPS_PROXY (then https_proxy) for wss,
// HTTP_PROXY (then http_proxy) for ws, unless NO_PROXY (then no_proxy)
// matches the host ("*", a name and its sub-domains, ".name" for the
// sub-domains only, an IP address or CIDR range, each optionally with a
// port). localhost and loopback addresses never go through a proxy.
// nullopt means a direct connection; a proxy value that does not parse, or
// one of another scheme than http, is an error.
struct ProxyAddress {
  std::string host;
  unsigned short port = 0;
  std::string authorization;  // "Basic ..." when the proxy URL has user info
};
Result<std::optional<ProxyAddress>> ProxyFor(bool tls, std::string_view host, unsigned short port);

// True for "localhost" and loopback IP addresses (127.0.0.0/8, ::1).
bool IsLoopbackHost(std::string_view host);

}  // namespace veltrix::ws
