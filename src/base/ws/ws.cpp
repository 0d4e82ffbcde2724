#include "base/ws/ws.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <deque>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace veltrix::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using boost::system::error_code;

constexpr std::size_t kReadChunk = std::size_t{64} << 10;

ErrorKind kindOf(const error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return ErrorKind::kTimeout;
  if (ec == asio::error::operation_aborted || ec == websocket::error::closed || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor) {
    return ErrorKind::kCancelled;
  }
  if (ec == asio::error::connection_refused || ec == asio::error::not_found ||
      ec == asio::error::host_unreachable || ec == asio::error::network_unreachable) {
    return ErrorKind::kUnavailable;
  }
  return ErrorKind::kOther;
}

Error netError(std::string_view step, const error_code& ec) {
  return Error(fmt::format("{}: {}", step, ec.message()), kindOf(ec));
}

// Runs one io_context on a thread of its own; joined on destruction.
class IOThread {
 public:
  IOThread() : work_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~IOThread() { Stop(); }
  IOThread(const IOThread&) = delete;
  IOThread& operator=(const IOThread&) = delete;

  asio::io_context& ioc() { return ioc_; }

  // Runs `f` on the I/O thread and waits for it.
  template <class F>
  void Run(F&& f) {
    std::promise<void> done;
    asio::post(ioc_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Lets the thread end once the handlers still pending have run.
  void Stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    thread_.join();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

void setKeepalive(int fd, std::chrono::seconds period) {
  if (fd < 0 || period.count() <= 0) return;
  int on = 1;
  int secs = static_cast<int>(period.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

template <class Protocol>
class ConnImpl final : public Conn {
  using Layer = beast::basic_stream<Protocol, asio::any_io_executor, beast::unlimited_rate_policy>;
  using Stream = websocket::stream<Layer>;
  using Socket = typename Protocol::socket;
  using Endpoint = typename Protocol::endpoint;

 public:
  explicit ConnImpl(Options opts) : opts_(opts) {}

  ~ConnImpl() override {
    Close();
    io_.Stop();
  }

  asio::io_context& ioc() { return io_.ioc(); }

  // Client side: connect and handshake.
  Result<void> Connect(const Endpoint& ep, const std::string& host, const std::string& target) {
    std::promise<Result<void>> p;
    auto fut = p.get_future();
    asio::post(io_.ioc(), [&] {
      ws_.emplace(io_.ioc());
      auto& layer = beast::get_lowest_layer(*ws_);
      layer.expires_after(opts_.connect_timeout);
      layer.async_connect(ep, [&](const error_code& ec) {
        if (ec) {
          p.set_value(Fail(netError("websocket connect", ec)));
          return;
        }
        layer.expires_never();
        int fd = layer.socket().native_handle();
        if constexpr (std::is_same_v<Protocol, tcp>) setKeepalive(fd, opts_.keepalive);
        fd_.store(fd);
        configure();
        ws_->async_handshake(host, target, [&](const error_code& hec) {
          if (hec) {
            p.set_value(Fail(netError("websocket handshake", hec)));
            return;
          }
          p.set_value({});
        });
      });
    });
    return fut.get();
  }

  // Server side: handshake on an accepted socket (already on this io_context).
  Result<void> AcceptOn(Socket socket) {
    std::promise<Result<void>> p;
    auto fut = p.get_future();
    asio::post(io_.ioc(), [&] {
      fd_.store(socket.native_handle());
      ws_.emplace(std::move(socket));
      configure();
      ws_->async_accept([&](const error_code& ec) {
        if (ec) {
          p.set_value(Fail(netError("websocket accept", ec)));
          return;
        }
        p.set_value({});
      });
    });
    return fut.get();
  }

  Result<void> SendText(std::string_view text) override {
    std::promise<Result<void>> p;
    auto fut = p.get_future();
    asio::post(io_.ioc(), [this, text, &p] {
      writes_.push_back({text, &p});
      if (!writing_) writeNext();
    });
    return fut.get();
  }

  Result<std::string> Read() override {
    std::promise<Result<std::string>> p;
    auto fut = p.get_future();
    asio::post(io_.ioc(), [this, &p] {
      if (closed_ || !ws_) {
        p.set_value(Fail("websocket read: connection closed", ErrorKind::kCancelled));
        return;
      }
      buf_.clear();
      msg_size_ = 0;
      readSome(&p);
    });
    return fut.get();
  }

  void Close() override {
    if (close_requested_.exchange(true)) return;
    io_.Run([this] {
      closed_ = true;
      fd_.store(-1);
      if (!ws_) return;
      error_code ec;
      auto& sock = beast::get_lowest_layer(*ws_).socket();
      sock.shutdown(asio::socket_base::shutdown_both, ec);
      sock.close(ec);  // pending reads and writes end with operation_aborted
    });
  }

  int NativeHandle() const override { return fd_.load(); }

 private:
  struct PendingWrite {
    std::string_view text;
    std::promise<Result<void>>* done;
  };

  void configure() {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = opts_.handshake_timeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_->set_option(t);
    ws_->read_message_max(0);  // the limit is ours, so that a long message can be skipped
    ws_->auto_fragment(false);
  }

  void writeNext() {
    if (writes_.empty()) {
      writing_ = false;
      return;
    }
    if (closed_ || !ws_) {
      for (auto& w : writes_) w.done->set_value(Fail("websocket write: connection closed", ErrorKind::kCancelled));
      writes_.clear();
      writing_ = false;
      return;
    }
    writing_ = true;
    ws_->text(true);
    ws_->async_write(asio::buffer(writes_.front().text.data(), writes_.front().text.size()),
                     [this](const error_code& ec, std::size_t) {
                       auto* done = writes_.front().done;
                       writes_.pop_front();
                       if (ec) {
                         done->set_value(Fail(netError("websocket write", ec)));
                       } else {
                         done->set_value({});
                       }
                       writeNext();
                     });
  }

  void readSome(std::promise<Result<std::string>>* p) {
    ws_->async_read_some(buf_, kReadChunk, [this, p](const error_code& ec, std::size_t n) {
      if (ec) {
        buf_.clear();
        p->set_value(Fail(netError("websocket read", ec)));
        return;
      }
      msg_size_ += n;
      if (msg_size_ > opts_.max_message) buf_.clear();  // dropped; keep reading to its end
      if (!ws_->is_message_done()) {
        readSome(p);
        return;
      }
      if (msg_size_ > opts_.max_message) {
        p->set_value(Fail(fmt::format("websocket read: message of {} bytes exceeds the limit of {} bytes", msg_size_,
                                      opts_.max_message),
                          ErrorKind::kInvalidInput));
        return;
      }
      // The one copy between the socket and the caller's lines.
      std::string msg(static_cast<const char*>(buf_.cdata().data()), buf_.size());
      buf_.clear();
      p->set_value(std::move(msg));
    });
  }

  const Options opts_;
  IOThread io_;
  // Touched only on the I/O thread.
  std::optional<Stream> ws_;
  std::deque<PendingWrite> writes_;
  bool writing_ = false;
  bool closed_ = false;
  beast::flat_buffer buf_;
  std::size_t msg_size_ = 0;

  std::atomic<bool> close_requested_{false};
  std::atomic<int> fd_{-1};
};

template <class Protocol>
class ListenerImpl final : public Listener {
  using Acceptor = typename Protocol::acceptor;
  using Socket = typename Protocol::socket;

 public:
  ListenerImpl(Options opts, std::string unlink_path) : opts_(opts), unlink_path_(std::move(unlink_path)) {}
  ~ListenerImpl() override {
    Close();
    io_.Stop();
  }

  Result<void> Open(const typename Protocol::endpoint& ep) {
    Result<void> out;
    io_.Run([&] {
      acc_.emplace(io_.ioc());
      error_code ec;
      acc_->open(ep.protocol(), ec);
      if (!ec && std::is_same_v<Protocol, tcp>) acc_->set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acc_->bind(ep, ec);
      if (!ec) acc_->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        out = Fail(netError("websocket listen", ec));
        acc_.reset();
        return;
      }
      fd_.store(acc_->native_handle());
      bound_.store(true);
      if constexpr (std::is_same_v<Protocol, tcp>) {
        url_ = fmt::format("ws://127.0.0.1:{}", acc_->local_endpoint(ec).port());
      } else {
        url_ = "unix://" + unlink_path_;
      }
    });
    return out;
  }

  Result<std::unique_ptr<Conn>> Accept() override {
    auto conn = std::make_unique<ConnImpl<Protocol>>(opts_);
    std::promise<Result<Socket>> p;
    auto fut = p.get_future();
    asio::post(io_.ioc(), [&] {
      if (closed_ || !acc_) {
        p.set_value(Fail("websocket accept: listener closed", ErrorKind::kCancelled));
        return;
      }
      acc_->async_accept(conn->ioc(), [&](const error_code& ec, Socket s) {
        if (ec) {
          p.set_value(Fail(netError("websocket accept", ec)));
          return;
        }
        p.set_value(std::move(s));
      });
    });
    auto sock = fut.get();
    if (!sock) return Fail(sock.error());
    TRYV(conn->AcceptOn(std::move(*sock)));
    return std::unique_ptr<Conn>(std::move(conn));
  }

  void Close() override {
    if (close_requested_.exchange(true)) return;
    io_.Run([this] {
      closed_ = true;
      fd_.store(-1);
      if (acc_) {
        error_code ec;
        acc_->close(ec);
      }
    });
    if (bound_.load() && !unlink_path_.empty()) ::unlink(unlink_path_.c_str());
  }

  std::string URL() const override { return url_; }
  int NativeHandle() const override { return fd_.load(); }

 private:
  const Options opts_;
  const std::string unlink_path_;
  IOThread io_;
  std::optional<Acceptor> acc_;  // I/O thread only (after Open)
  bool closed_ = false;          // I/O thread only
  std::string url_;              // set by Open, then read only
  std::atomic<bool> close_requested_{false};
  std::atomic<int> fd_{-1};
  std::atomic<bool> bound_{false};  // the socket file is ours to remove
};

}  // namespace

Result<Address> ParseURL(std::string_view url) {
  Address a;
  if (url.starts_with("unix://")) {
    a.unix_socket = true;
    a.path = std::string(url.substr(7));
    if (a.path.empty() || a.path.front() != '/') {
      return Fail(fmt::format("websocket address {:?}: a Unix socket needs an absolute path", std::string(url)),
                  ErrorKind::kInvalidInput);
    }
    if (a.path.size() >= sizeof(sockaddr_un{}.sun_path)) {
      return Fail(fmt::format("websocket address {:?}: socket path too long", std::string(url)),
                  ErrorKind::kInvalidInput);
    }
    return a;
  }
  if (!url.starts_with("ws://")) {
    return Fail(fmt::format("websocket address {:?}: scheme must be ws or unix", std::string(url)),
                ErrorKind::kInvalidInput);
  }
  std::string_view rest = url.substr(5);
  std::size_t slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  a.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Fail(fmt::format("websocket address {:?}: host and port required", std::string(url)),
                ErrorKind::kInvalidInput);
  }
  a.host = std::string(hostport.substr(0, colon));
  std::string_view port = hostport.substr(colon + 1);
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || ptr != port.data() + port.size() || value > 65535 || port.empty()) {
    return Fail(fmt::format("websocket address {:?}: invalid port", std::string(url)), ErrorKind::kInvalidInput);
  }
  a.port = static_cast<unsigned short>(value);
  return a;
}

Result<std::unique_ptr<Conn>> Dial(std::string_view url, const Options& opts) {
  Address addr = TRY(ParseURL(url));
  if (addr.unix_socket) {
    auto c = std::make_unique<ConnImpl<local>>(opts);
    TRYV(c->Connect(local::endpoint(addr.path), "localhost", "/"));
    return std::unique_ptr<Conn>(std::move(c));
  }
  error_code ec;
  auto ip = asio::ip::make_address(addr.host, ec);
  if (ec) {
    asio::io_context ioc;
    tcp::resolver r(ioc);
    auto found = r.resolve(addr.host, std::to_string(addr.port), ec);
    if (ec || found.empty()) return Fail(netError("websocket resolve " + addr.host, ec));
    ip = found.begin()->endpoint().address();
  }
  auto c = std::make_unique<ConnImpl<tcp>>(opts);
  TRYV(c->Connect(tcp::endpoint(ip, addr.port), fmt::format("{}:{}", addr.host, addr.port), addr.path));
  return std::unique_ptr<Conn>(std::move(c));
}

Result<std::unique_ptr<Listener>> Listen(std::string_view url, const Options& opts) {
  Address addr = TRY(ParseURL(url));
  if (addr.unix_socket) {
    auto l = std::make_unique<ListenerImpl<local>>(opts, addr.path);
    TRYV(l->Open(local::endpoint(addr.path)));
    return std::unique_ptr<Listener>(std::move(l));
  }
  error_code ec;
  auto ip = asio::ip::make_address(addr.host, ec);
  if (ec) return Fail(fmt::format("websocket listen: {:?} is not an IP address", addr.host), ErrorKind::kInvalidInput);
  auto l = std::make_unique<ListenerImpl<tcp>>(opts, "");
  TRYV(l->Open(tcp::endpoint(ip, addr.port)));
  return std::unique_ptr<Listener>(std::move(l));
}

}  // namespace veltrix::ws
