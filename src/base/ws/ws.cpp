#include "base/ws/ws.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/crypto.h"
#include "base/env.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "base/url.h"

namespace veltrix::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using boost::system::error_code;

constexpr std::size_t kReadChunk = std::size_t{64} << 10;
// A run of posted messages goes out in socket writes of about this size.
constexpr std::size_t kRunFlushBytes = std::size_t{64} << 10;
constexpr std::size_t kProxyReplyLimit = 16 << 10;
// Messages are read ahead of the caller up to this many (or bytes); then
// reading waits until the caller has taken some.
constexpr std::size_t kInboxMessages = 4096;
constexpr std::size_t kInboxBytes = std::size_t{16} << 20;

// Handlers due on a connection's I/O thread, run one after another by one
// task on the io_context: the handlers they post in turn join the queue and
// run in the same task, without a trip through the io_context (which polls
// its sockets before each posted handler it takes). The task ends when the
// queue is empty, so sockets and timers are still looked at between bursts.
// Work handed over from another thread goes to the io_context as before.
class RunQueue {
 public:
  explicit RunQueue(asio::any_io_executor inner) : inner_(std::move(inner)) {
    if (const auto* ioc = inner_.target<asio::io_context::executor_type>()) ioc_.emplace(*ioc);
  }
  RunQueue(const RunQueue&) = delete;
  RunQueue& operator=(const RunQueue&) = delete;

  // An executor over the queue: its handlers are never run inside the call
  // that hands them over.
  class Executor {
   public:
    explicit Executor(RunQueue* q) noexcept : q_(q) {}
    asio::execution_context& query(asio::execution::context_t) const noexcept {
      return asio::query(q_->inner_, asio::execution::context);
    }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
      return asio::execution::blocking.never;
    }
    Executor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
    template <class F>
    void execute(F&& f) const {
      q_->Add(std::forward<F>(f));
    }
    friend bool operator==(const Executor& a, const Executor& b) noexcept { return a.q_ == b.q_; }
    friend bool operator!=(const Executor& a, const Executor& b) noexcept { return a.q_ != b.q_; }

   private:
    RunQueue* q_;
  };

  template <class F>
  void Add(F&& f) {
    if (!onIOThread()) {
      asio::post(inner_, std::forward<F>(f));
      return;
    }
    ready_.emplace_back(std::forward<F>(f));
    if (draining_ || drain_posted_) return;
    drain_posted_ = true;
    asio::post(inner_, [this] { drain(); });
  }

 private:
  // A handler waiting in the queue (handlers are move-only).
  class Task {
   public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
    explicit Task(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
    void operator()() { impl_->Run(); }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void Run() = 0;
    };
    template <class F>
    struct Impl final : Base {
      explicit Impl(F&& g) : f(std::move(g)) {}
      explicit Impl(const F& g) : f(g) {}
      void Run() override { std::move(f)(); }
      F f;
    };
    std::unique_ptr<Base> impl_;
  };

  bool onIOThread() const { return ioc_ && ioc_->running_in_this_thread(); }

  void drain() {
    drain_posted_ = false;
    draining_ = true;
    while (!ready_.empty()) {
      Task t = std::move(ready_.front());
      ready_.pop_front();
      t();
    }
    draining_ = false;
  }

  asio::any_io_executor inner_;
  std::optional<asio::io_context::executor_type> ioc_;  // the io_context's own, when it is one
  std::deque<Task> ready_;      // due handlers, in order; I/O thread only
  bool draining_ = false;       // drain() works through ready_
  bool drain_posted_ = false;   // a drain() task waits on the io_context
};

// A plain socket with a read buffer and a write buffer of its own, below the
// WebSocket stream. The stream reads at most 1536 bytes at a time, so a run
// of small messages would cost a system call each; here one read takes what
// the socket holds (up to kReadChunk) and serves the stream's reads from it.
// While the connection writes a run of messages the writes are corked: the
// frames gather here and go out in one write (Flush). TLS needs neither: its
// engine already reads and writes whole records.
//
// Every call comes on the connection's I/O thread. Writes that arrive while
// a flush or a write of the socket's own is under way (a pong the stream
// answers while reading, say) join the buffer, so bytes never interleave.
//
// Handlers that are due at once (a read served from the buffer, a write
// that only joins it, and every completion the WebSocket stream posts
// itself) run from a queue of this layer (RunQueue) instead of the
// io_context's: the io_context looks at its sockets (one epoll_wait) each
// time it takes a posted handler, so posting them cost several system calls
// per message.
template <class Next>
class Buffered {
 public:
  using executor_type = asio::any_io_executor;
  using next_layer_type = Next;

  template <class... Args>
  explicit Buffered(Args&&... args) : next_(std::forward<Args>(args)...), queue_(next_.get_executor()) {}

  // The stream above posts through this executor, so its completions join
  // the queue too.
  executor_type get_executor() noexcept { return executor_type(RunQueue::Executor(&queue_)); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Called before each read of the socket itself (when the buffer is
  // empty): what was held back until the buffer ran dry goes now.
  void OnSocketRead(std::function<void()> f) { on_socket_read_ = std::move(f); }
  // Whether read bytes wait in the buffer, so that the stream reads again
  // before it waits for the socket.
  bool HasBuffered() const { return rpos_ < rend_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          if (rpos_ < rend_ || asio::buffer_size(bufs) == 0) {
            complete(std::move(handler), error_code{}, take(bufs));
            return;
          }
          if (rbuf_.empty()) rbuf_.resize(kReadChunk);
          if (on_socket_read_) on_socket_read_();
          next_.async_read_some(asio::buffer(rbuf_), [this, bufs, h = std::move(handler)](const error_code& ec,
                                                                                          std::size_t got) mutable {
            rpos_ = 0;
            rend_ = ec ? 0 : got;
            h(ec, ec ? 0 : take(bufs));
          });
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& bufs) {
          if (corked_ || flushing_ || direct_) {
            const std::size_t n = asio::buffer_size(bufs);
            const std::size_t at = wbuf_.size();
            wbuf_.resize(at + n);
            asio::buffer_copy(asio::buffer(wbuf_.data() + at, n), bufs);
            complete(std::move(handler), error_code{}, n);
            return;
          }
          direct_ = true;
          next_.async_write_some(bufs, [this, h = std::move(handler)](const error_code& ec, std::size_t n) mutable {
            direct_ = false;
            // A flush waited for this write, or something joined meanwhile
            // that no run of writes will flush.
            if (flush_waiting_ || (!corked_ && !wbuf_.empty())) startFlush();
            h(ec, n);
          });
        },
        token, buffers);
  }

  // Gathers the writes that follow until Uncork.
  void Cork() { corked_ = true; }
  void Uncork() { corked_ = false; }
  std::size_t Gathered() const { return wbuf_.size(); }

  // Writes out what has gathered, then calls done(error) on this thread.
  template <class Done>
  void Flush(Done done) {
    flush_done_.push_back(std::move(done));
    if (flushing_ || flush_waiting_) return;
    if (direct_) {
      flush_waiting_ = true;  // the write under way ends first
      return;
    }
    startFlush();
  }

 private:
  template <class Handler>
  void complete(Handler&& handler, error_code ec, std::size_t n) {
    // Never from inside the initiating call: the handler runs from the
    // queue once that call has returned.
    queue_.Add(beast::bind_front_handler(std::forward<Handler>(handler), ec, n));
  }

  template <class MutableBuffers>
  std::size_t take(const MutableBuffers& bufs) {
    const std::size_t n = asio::buffer_copy(bufs, asio::buffer(rbuf_.data() + rpos_, rend_ - rpos_));
    rpos_ += n;
    return n;
  }

  void startFlush() {
    flush_waiting_ = false;
    if (wbuf_.empty()) {
      finishFlush({});
      return;
    }
    flushing_ = true;
    out_.swap(wbuf_);
    asio::async_write(next_, asio::buffer(out_), [this](const error_code& ec, std::size_t) {
      out_.clear();
      flushing_ = false;
      if (!ec && !wbuf_.empty()) {
        startFlush();  // what joined while this flush was under way
        return;
      }
      finishFlush(ec);
    });
  }

  void finishFlush(error_code ec) {
    std::vector<std::function<void(error_code)>> done;
    done.swap(flush_done_);
    for (auto& d : done) d(ec);
  }

  Next next_;
  std::vector<char> rbuf_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  std::vector<char> wbuf_;  // gathered writes
  std::vector<char> out_;   // the flush under way
  bool corked_ = false;
  bool flushing_ = false;
  bool direct_ = false;          // a write straight to the socket is under way
  bool flush_waiting_ = false;   // a flush waits for that write
  std::vector<std::function<void(error_code)>> flush_done_;
  std::function<void()> on_socket_read_;
  RunQueue queue_;
};

// The WebSocket stream closes a Buffered layer by closing what it wraps.
template <class Next>
void teardown(beast::role_type role, Buffered<Next>& s, error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, Buffered<Next>& s, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

using TcpLayer = Buffered<beast::tcp_stream>;
using UnixLayer = Buffered<beast::basic_stream<local, asio::any_io_executor, beast::unlimited_rate_policy>>;
using TlsLayer = beast::ssl_stream<beast::tcp_stream>;

template <class Layer>
constexpr bool kIsBuffered = !std::is_same_v<Layer, TlsLayer>;

ErrorKind kindOf(const error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return ErrorKind::kTimeout;
  if (ec == asio::error::operation_aborted || ec == websocket::error::closed || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor ||
      ec == ssl::error::stream_truncated) {
    return ErrorKind::kCancelled;
  }
  if (ec == asio::error::connection_refused || ec == asio::error::not_found ||
      ec == asio::error::host_unreachable || ec == asio::error::network_unreachable) {
    return ErrorKind::kUnavailable;
  }
  return ErrorKind::kOther;
}

Error netError(std::string_view step, const error_code& ec) {
  std::string text = ec.message();
  if (ec.category() == asio::error::get_ssl_category()) {
    // OpenSSL's reason text says what the verification refused.
    char buf[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    text = buf;
  }
  return Error(fmt::format("{}: {}", step, text), kindOf(ec));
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

// Frames go out as soon as they are written, as Go's TCP connections do:
// with Nagle's algorithm the tail of a run of frames waits for the
// acknowledgement of what went before.
void setNoDelay(int fd) {
  if (fd < 0) return;
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool isIPAddress(std::string_view host) {
  error_code ec;
  asio::ip::make_address(std::string(host), ec);
  return !ec;
}

template <class Layer>
constexpr bool kIsTLS = std::is_same_v<Layer, TlsLayer>;

// Where a client connection goes: the endpoint it connects to (the proxy's
// when there is one) and what it asks for there.
struct dialPlan {
  Address target;
  std::optional<ProxyAddress> proxy;
};

template <class Layer>
class ConnImpl final : public Conn {
  using Stream = websocket::stream<Layer>;

 public:
  ConnImpl(Options opts, std::shared_ptr<ssl::context> tls, std::string label)
      : opts_(std::move(opts)), tls_(std::move(tls)), label_(std::move(label)), write_timer_(io_.ioc()) {}

  ~ConnImpl() override {
    Close();
    io_.Stop();
  }

  asio::io_context& ioc() { return io_.ioc(); }

  // Client side: connect (through the proxy when planned), TLS, handshake.
  template <class Endpoint>
  Result<void> Connect(const Endpoint& ep, const dialPlan& plan) {
    std::promise<Result<void>> p;
    auto fut = p.get_future();
    asio::post(io_.ioc(), [&] {
      if constexpr (kIsTLS<Layer>) {
        ws_.emplace(io_.ioc(), *tls_);
      } else {
        ws_.emplace(io_.ioc());
      }
      auto& layer = beast::get_lowest_layer(*ws_);
      layer.expires_after(opts_.connect_timeout);
      layer.async_connect(ep, [&](const error_code& ec) {
        if (ec) {
          p.set_value(Fail(netError(fmt::format("websocket connect {}", connectLabel(plan)), ec)));
          return;
        }
        int fd = layer.socket().native_handle();
        if constexpr (!std::is_same_v<Layer, UnixLayer>) {
          setKeepalive(fd, opts_.keepalive);
          setNoDelay(fd);
        }
        fd_.store(fd);
        if (plan.proxy) {
          proxyConnect(plan, &p);
        } else {
          layer.expires_never();
          secure(plan, &p);
        }
      });
    });
    return fut.get();
  }

  // Server side: TLS (for wss) and handshake on an accepted socket (already
  // on this io_context).
  template <class Socket>
  Result<void> AcceptOn(Socket socket) {
    std::promise<Result<void>> p;
    auto fut = p.get_future();
    asio::post(io_.ioc(), [&] {
      fd_.store(socket.native_handle());
      if constexpr (!std::is_same_v<Layer, UnixLayer>) setNoDelay(socket.native_handle());
      if constexpr (kIsTLS<Layer>) {
        ws_.emplace(std::move(socket), *tls_);
        auto& layer = beast::get_lowest_layer(*ws_);
        layer.expires_after(opts_.handshake_timeout);
        ws_->next_layer().async_handshake(ssl::stream_base::server, [&](const error_code& ec) {
          beast::get_lowest_layer(*ws_).expires_never();
          if (ec) {
            p.set_value(Fail(netError("websocket tls accept", ec)));
            return;
          }
          acceptWebSocket(&p);
        });
      } else {
        ws_.emplace(std::move(socket));
        acceptWebSocket(&p);
      }
    });
    return fut.get();
  }

  Result<void> SendText(std::string_view text) override {
    std::promise<Result<void>> p;
    auto fut = p.get_future();
    asio::post(io_.ioc(), [this, text, &p] {
      (void)takePosted();  // what was posted before goes first
      writes_.push_back({false, text, {}, 0, &p});
      if (!writing_) writeNext();
    });
    return fut.get();
  }

  Result<void> Post(std::string text) override { return post(std::move(text), false); }
  Result<void> PostHeld(std::string text) override { return post(std::move(text), true); }

  void Wake() override {
    {
      base::MutexLock lock(out_mu_);
      if (outbox_.empty() || !markScheduled()) return;
    }
    scheduleWrites();
  }

  Result<void> SendClose(uint16_t code, std::string_view reason) override {
    std::promise<Result<void>> p;
    auto fut = p.get_future();
    asio::post(io_.ioc(), [this, reason, code, &p] {
      (void)takePosted();
      writes_.push_back({true, {}, std::string(reason), code, &p});
      if (!writing_) writeNext();
    });
    return fut.get();
  }

  // Messages are read on the I/O thread as they come and handed over in
  // order; the caller waits only when none is there, so a stream of
  // messages costs no thread switch per message.
  Result<std::string> Read() override {
    base::UniqueLock lock(in_mu_);
    for (;;) {
      if (in_closed_) return Fail(closedReadError());
      if (!inbox_.empty()) break;
      if (read_deadline_) {
        const auto deadline = *read_deadline_;
        if (std::chrono::steady_clock::now() >= deadline) {
          in_closed_ = true;
          lock.Unlock();
          closeForDeadline();
          return Fail("websocket read: i/o timeout", ErrorKind::kTimeout);
        }
        in_waiting_ = true;
        in_mu_.WaitUntil(in_cv_, deadline);
      } else {
        in_waiting_ = true;
        in_mu_.Wait(in_cv_);
      }
      in_waiting_ = false;
    }
    Result<std::string> r = std::move(inbox_.front().msg);
    const bool terminal = inbox_.front().terminal;
    inbox_bytes_ -= inbox_.front().size;
    inbox_.pop_front();
    if (terminal) in_closed_ = true;
    bool resume = false;
    if (read_paused_ && inbox_.size() <= kInboxMessages / 2 && inbox_bytes_ <= kInboxBytes / 2) {
      read_paused_ = false;
      resume = true;
    }
    lock.Unlock();
    if (resume) asio::post(io_.ioc(), [this] { readNext(); });
    return r;
  }

  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    base::MutexLock lock(in_mu_);
    read_deadline_ = deadline;
  }

  int PeerCloseCode() const override { return peer_close_code_.load(); }

  void Close() override {
    if (close_requested_.exchange(true)) return;
    {
      base::MutexLock lock(in_mu_);
      in_closed_ = true;
    }
    in_cv_.notify_all();
    failPosts(Error("websocket write: connection closed", ErrorKind::kCancelled));
    io_.Run([this] { closeSocket(); });
  }

  int NativeHandle() const override { return fd_.load(); }

 private:
  // A message read ahead, or the error that ended reading (terminal) or
  // dropped an overlong message (not terminal).
  struct Inbound {
    Result<std::string> msg;
    bool terminal = false;
    std::size_t size = 0;
  };

  // The read deadline passed with nothing to hand over: the connection is
  // closed, as a timed-out read leaves it.
  void closeForDeadline() {
    if (close_requested_.exchange(true)) return;
    io_.Run([this] { closeSocket(); });
  }

  struct PendingWrite {
    bool close = false;
    std::string_view text;  // the message
    std::string reason;     // of a close
    uint16_t code = 0;
    std::promise<Result<void>>* done;  // null once answered (a close answers at once) and for a post
    bool posted = false;    // a Post: the message is `owned`, and nobody waits for it
    std::string owned;
  };

  Result<void> post(std::string text, bool hold) {
    {
      base::MutexLock lock(out_mu_);
      for (;;) {
        if (out_error_) return Fail(*out_error_);
        if (out_bytes_ == 0 || out_bytes_ + text.size() <= kPostQueueBytes) break;
        out_mu_.Wait(out_cv_);
      }
      out_bytes_ += text.size();
      outbox_.push_back(std::move(text));
      if (hold && out_bytes_ < kHeldPostBytes) return {};
      if (!markScheduled()) return {};
    }
    scheduleWrites();
    return {};
  }

  // True when the I/O thread is to be told to take the outbox (it is not
  // told already).
  bool markScheduled() REQUIRES(out_mu_) {
    if (out_scheduled_) return false;
    out_scheduled_ = true;
    return true;
  }

  // Has the I/O thread take the outbox.
  void scheduleWrites() {
    asio::post(io_.ioc(), [this] {
      if (!writing_) writeNext();
    });
  }

  // Moves the posted messages into the write queue; runs on the I/O
  // thread. With none there, the next post wakes this thread again; until
  // then the writer looks here each time its queue runs empty, so a stream
  // of posts costs no wake-up while the writer keeps up.
  bool takePosted() {
    std::deque<std::string> taken;
    {
      base::MutexLock lock(out_mu_);
      if (outbox_.empty()) {
        out_scheduled_ = false;
        return false;
      }
      taken.swap(outbox_);
    }
    for (auto& text : taken) {
      PendingWrite& w = writes_.emplace_back();
      w.done = nullptr;
      w.posted = true;
      w.owned = std::move(text);
      w.text = w.owned;  // deque elements stay where they are until popped
    }
    return true;
  }

  // A posted message went out (or failed): its bytes no longer count.
  void postDone(std::size_t size, const Result<void>& r) {
    {
      base::MutexLock lock(out_mu_);
      out_bytes_ -= std::min(out_bytes_, size);
      if (!r && !out_error_) out_error_ = r.error();
    }
    out_cv_.notify_all();
    if (!r) closeSocket();
  }

  // Later posts fail with `why`, and a post waiting for room wakes.
  void failPosts(Error why) {
    {
      base::MutexLock lock(out_mu_);
      if (!out_error_) out_error_ = std::move(why);
    }
    out_cv_.notify_all();
  }

  static std::string connectLabel(const dialPlan& plan) {
    if (!plan.proxy) return plan.target.HostPort();
    Address proxy;
    proxy.host = plan.proxy->host;
    proxy.port = plan.proxy->port;
    return fmt::format("{} via proxy {}", plan.target.HostPort(), proxy.HostPort());
  }

  // HTTP CONNECT to the target through the proxy, within the connect time.
  void proxyConnect(const dialPlan& plan, std::promise<Result<void>>* p) {
    auto& layer = beast::get_lowest_layer(*ws_);
    std::string hostPort = plan.target.HostPort();
    proxy_request_ = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", hostPort);
    if (!plan.proxy->authorization.empty()) {
      proxy_request_ += "Proxy-Authorization: " + plan.proxy->authorization + "\r\n";
    }
    proxy_request_ += "\r\n";
    asio::async_write(layer, asio::buffer(proxy_request_), [this, &plan, p](const error_code& ec, std::size_t) {
      if (ec) {
        p->set_value(Fail(netError(fmt::format("websocket proxy connect {}", connectLabel(plan)), ec)));
        return;
      }
      auto& layer = beast::get_lowest_layer(*ws_);
      asio::async_read_until(
          layer, asio::dynamic_buffer(proxy_reply_, kProxyReplyLimit), "\r\n\r\n",
          [this, &plan, p](const error_code& rec, std::size_t n) {
            if (rec) {
              p->set_value(Fail(netError(fmt::format("websocket proxy connect {}", connectLabel(plan)), rec)));
              return;
            }
            std::string_view head(proxy_reply_.data(), n);
            std::string_view statusLine = head.substr(0, head.find("\r\n"));
            auto fields = strings::Fields(statusLine);
            if (fields.size() < 2 || !fields[0].starts_with("HTTP/1.") || fields[1] != "200") {
              p->set_value(Fail(fmt::format("websocket proxy connect {}: proxy refused: {}", connectLabel(plan),
                                            strings::TrimSpace(statusLine.substr(std::min(statusLine.size(),
                                                                                          std::size_t{9})))),
                                ErrorKind::kUnavailable));
              return;
            }
            beast::get_lowest_layer(*ws_).expires_never();
            secure(plan, p);
          });
    });
  }

  // The TLS handshake (wss), checking the chain and the name, then the
  // WebSocket handshake.
  void secure(const dialPlan& plan, std::promise<Result<void>>* p) {
    if constexpr (kIsTLS<Layer>) {
      SSL* s = ws_->next_layer().native_handle();
      const std::string& host = plan.target.host;
      if (isIPAddress(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str());
      } else {
        SSL_set_tlsext_host_name(s, host.c_str());
        SSL_set1_host(s, host.c_str());
      }
      SSL_set_verify(s, SSL_VERIFY_PEER, nullptr);
      auto& layer = beast::get_lowest_layer(*ws_);
      layer.expires_after(opts_.handshake_timeout);
      ws_->next_layer().async_handshake(ssl::stream_base::client, [this, &plan, p](const error_code& ec) {
        beast::get_lowest_layer(*ws_).expires_never();
        if (ec) {
          p->set_value(Fail(netError(fmt::format("websocket tls handshake {}", plan.target.HostPort()), ec)));
          return;
        }
        handshake(plan, p);
      });
    } else {
      handshake(plan, p);
    }
  }

  void handshake(const dialPlan& plan, std::promise<Result<void>>* p) {
    configure();
    std::string hostHeader = plan.target.unix_socket ? "localhost" : plan.target.HostPort();
    ws_->async_handshake(hostHeader, plan.target.path, [this, &plan, p](const error_code& ec) {
      if (ec) {
        std::string where = plan.target.unix_socket ? std::string("unix socket") : plan.target.HostPort();
        p->set_value(Fail(netError(fmt::format("websocket handshake {}", where), ec)));
        return;
      }
      readNext();
      p->set_value({});
    });
  }

  void acceptWebSocket(std::promise<Result<void>>* p) {
    configure();
    ws_->async_accept([this, p](const error_code& ec) {
      if (ec) {
        p->set_value(Fail(netError("websocket accept", ec)));
        return;
      }
      readNext();
      p->set_value({});
    });
  }

  void configure() {
    if constexpr (kIsBuffered<Layer>) ws_->next_layer().OnSocketRead([this] { releaseHeldWake(); });
    websocket::stream_base::timeout t{};
    t.handshake_timeout = opts_.handshake_timeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_->set_option(t);
    ws_->read_message_max(0);  // the limit is ours, so that a long message can be skipped
    ws_->auto_fragment(false);
  }

  void closeSocket() {
    closed_ = true;
    fd_.store(-1);
    write_timer_.cancel();
    if (!ws_) return;
    error_code ec;
    auto& sock = beast::get_lowest_layer(*ws_).socket();
    sock.shutdown(asio::socket_base::shutdown_both, ec);
    sock.close(ec);  // pending reads and writes end with operation_aborted
  }

  Error closedReadError() const {
    int code = peer_close_code_.load();
    if (code != 0) return Error(fmt::format("websocket: close {}", code), ErrorKind::kCancelled);
    return Error("websocket read: connection closed", ErrorKind::kCancelled);
  }

  // Every write gets the whole write time-out from its start. One timer
  // watches them all: a run of writes sets it once, and when it fires it
  // moves on to the deadline of the write then in flight (setting and
  // cancelling a timer for each frame costs two system calls).
  void armWriteTimer() {
    if (opts_.write_timeout.count() <= 0) return;
    write_started_ = std::chrono::steady_clock::now();
    write_in_flight_ = true;
    if (!write_timer_set_) waitWriteTimer(write_started_ + opts_.write_timeout);
  }

  void writeFinished() { write_in_flight_ = false; }

  void waitWriteTimer(std::chrono::steady_clock::time_point due) {
    write_timer_set_ = true;
    write_timer_.expires_at(due);
    write_timer_.async_wait([this](const error_code& ec) {
      write_timer_set_ = false;
      if (ec || closed_ || !write_in_flight_) return;
      const auto due = write_started_ + opts_.write_timeout;
      if (std::chrono::steady_clock::now() < due) {
        waitWriteTimer(due);
        return;
      }
      write_timed_out_ = true;
      closeSocket();
    });
  }

  void writeNext() {
    if (writes_.empty() && !takePosted()) {
      if (corked_) {
        endRun();
        return;
      }
      writing_ = false;
      return;
    }
    if constexpr (kIsBuffered<Layer>) {
      if (corked_ && !closed_ && ws_) {
        // A write someone waits for, or a close, goes after the run; a long
        // run goes out in pieces.
        const PendingWrite& front = writes_.front();
        if (!front.posted || ws_->next_layer().Gathered() >= kRunFlushBytes) {
          endRun();
          return;
        }
      }
    }
    if (closed_ || !ws_ || close_sent_) {
      if constexpr (kIsBuffered<Layer>) {
        if (corked_ && ws_) ws_->next_layer().Uncork();
      }
      corked_ = false;
      Result<void> why = write_timed_out_ ? Fail("websocket write: i/o timeout", ErrorKind::kTimeout)
                                          : Fail("websocket write: connection closed", ErrorKind::kCancelled);
      do {
        for (auto& w : writes_) {
          if (w.posted) postDone(w.text.size(), why);
          if (w.done == nullptr) continue;
          w.done->set_value(why);
        }
        writes_.clear();
      } while (takePosted());
      writing_ = false;
      return;
    }
    writing_ = true;
    PendingWrite& front = writes_.front();
    if (front.close) {
      close_sent_ = true;
      front.done->set_value({});
      front.done = nullptr;
      armWriteTimer();
      websocket::close_reason why;
      why.code = front.code;
      why.reason = front.reason;
      ws_->async_close(why, [this](const error_code&) {
        writeFinished();
        // The close may have read the peer's answer itself.
        if (int code = ws_->reason().code; code != 0 && peer_close_code_.load() == 0) peer_close_code_.store(code);
        writes_.pop_front();
        writeNext();
      });
      return;
    }
    if constexpr (kIsBuffered<Layer>) {
      // Posted messages queued behind this one: they gather and go out in
      // one socket write.
      if (!corked_ && front.posted && writes_.size() > 1) {
        corked_ = true;
        ws_->next_layer().Cork();
      }
    }
    ws_->text(true);
    armWriteTimer();
    ws_->async_write(asio::buffer(front.text.data(), front.text.size()), [this](const error_code& ec, std::size_t) {
      writeFinished();
      auto* done = writes_.front().done;
      const bool posted = writes_.front().posted;
      const std::size_t size = writes_.front().text.size();
      writes_.pop_front();
      Result<void> r;
      if (write_timed_out_) {
        r = Fail("websocket write: i/o timeout", ErrorKind::kTimeout);
      } else if (ec) {
        r = Fail(netError("websocket write", ec));
      }
      if (posted) {
        postDone(size, r);
      } else {
        done->set_value(std::move(r));
      }
      writeNext();
    });
  }

  // Writes out the messages gathered while corked, then goes on with the
  // queue. A failure fails the later posts, as a failed write of one does.
  void endRun() {
    if constexpr (kIsBuffered<Layer>) {
      corked_ = false;
      ws_->next_layer().Uncork();
      armWriteTimer();
      ws_->next_layer().Flush([this](const error_code& ec) {
        writeFinished();
        if (write_timed_out_) {
          postDone(0, Fail("websocket write: i/o timeout", ErrorKind::kTimeout));
        } else if (ec) {
          postDone(0, Fail(netError("websocket write", ec)));
        }
        writeNext();
      });
    }
  }

  // Hands a read message (or error) to the caller's side; false when the
  // inbox is full, so reading pauses until Read takes some.
  bool deliver(Result<std::string> r, bool terminal) {
    const std::size_t size = r ? r->size() : 0;
    bool more;
    bool wake;
    {
      base::MutexLock lock(in_mu_);
      inbox_.push_back({std::move(r), terminal, size});
      inbox_bytes_ += size;
      more = !terminal && inbox_.size() < kInboxMessages && inbox_bytes_ < kInboxBytes;
      if (!more && !terminal) read_paused_ = true;
      wake = in_waiting_;
    }
    if constexpr (kIsBuffered<Layer>) {
      // While more read bytes wait below, the reader is woken once they
      // have been read (or before the socket is read again), not per
      // message: a wake-up is a system call on each side.
      if (wake && more && ws_ && ws_->next_layer().HasBuffered()) {
        wake_held_ = true;
        return more;
      }
    }
    wake_held_ = false;
    if (wake) in_cv_.notify_one();
    return more;
  }

  // Wakes the reader held back by deliver; runs on the I/O thread.
  void releaseHeldWake() {
    if (!wake_held_) return;
    wake_held_ = false;
    in_cv_.notify_one();
  }

  // Reads the next message; runs on the I/O thread.
  void readNext() {
    if (closed_ || !ws_) {
      deliver(Fail(closedReadError()), true);
      return;
    }
    buf_.clear();
    msg_size_ = 0;
    readSome();
  }

  void readSome() {
    ws_->async_read_some(buf_, kReadChunk, [this](const error_code& ec, std::size_t n) {
      if (ec) {
        buf_.clear();
        if (peer_close_code_.load() != 0) {
          deliver(Fail(closedReadError()), true);
          return;
        }
        if (ec == websocket::error::closed) {
          int code = ws_->reason().code;
          peer_close_code_.store(code == websocket::close_code::none ? 1005 : code);
          deliver(Fail(closedReadError()), true);
          return;
        }
        deliver(Fail(netError("websocket read", ec)), true);
        return;
      }
      msg_size_ += n;
      if (msg_size_ > opts_.max_message) buf_.clear();  // dropped; keep reading to its end
      if (!ws_->is_message_done()) {
        readSome();
        return;
      }
      bool more;
      if (msg_size_ > opts_.max_message) {
        more = deliver(Fail(fmt::format("websocket read: message of {} bytes exceeds the limit of {} bytes",
                                        msg_size_, opts_.max_message),
                            ErrorKind::kInvalidInput),
                       false);
      } else {
        // The one copy between the socket and the caller's lines.
        std::string msg(static_cast<const char*>(buf_.cdata().data()), buf_.size());
        buf_.clear();
        more = deliver(std::move(msg), false);
      }
      if (more) readNext();
    });
  }

  const Options opts_;
  const std::shared_ptr<ssl::context> tls_;  // wss only
  const std::string label_;
  IOThread io_;
  // Touched only on the I/O thread.
  std::optional<Stream> ws_;
  std::deque<PendingWrite> writes_;
  bool writing_ = false;
  bool corked_ = false;  // posted messages gather in the Buffered layer
  bool wake_held_ = false;  // a waiting reader is woken once the buffered bytes are read

  // Posted messages on their way to the write queue.
  base::Mutex out_mu_;
  std::condition_variable out_cv_;
  std::deque<std::string> outbox_ GUARDED_BY(out_mu_);
  std::size_t out_bytes_ GUARDED_BY(out_mu_) = 0;  // posted and not yet written
  bool out_scheduled_ GUARDED_BY(out_mu_) = false;  // the I/O thread will look at outbox_
  std::optional<Error> out_error_ GUARDED_BY(out_mu_);  // why later posts fail
  bool closed_ = false;
  bool close_sent_ = false;
  bool write_timed_out_ = false;
  bool write_in_flight_ = false;  // a write or close the timer watches
  bool write_timer_set_ = false;
  std::chrono::steady_clock::time_point write_started_;
  asio::steady_timer write_timer_;
  beast::flat_buffer buf_;
  std::size_t msg_size_ = 0;
  std::string proxy_request_;
  std::string proxy_reply_;

  // The caller's side of reading.
  base::Mutex in_mu_;
  std::condition_variable in_cv_;
  std::deque<Inbound> inbox_ GUARDED_BY(in_mu_);
  std::size_t inbox_bytes_ GUARDED_BY(in_mu_) = 0;
  bool in_waiting_ GUARDED_BY(in_mu_) = false;   // a Read waits
  bool in_closed_ GUARDED_BY(in_mu_) = false;    // reading ended
  bool read_paused_ GUARDED_BY(in_mu_) = false;  // the inbox was full
  std::optional<std::chrono::steady_clock::time_point> read_deadline_ GUARDED_BY(in_mu_);

  std::atomic<bool> close_requested_{false};
  std::atomic<int> fd_{-1};
  std::atomic<int> peer_close_code_{0};
};

template <class Protocol, class Layer>
class ListenerImpl final : public Listener {
  using Acceptor = typename Protocol::acceptor;
  using Socket = typename Protocol::socket;

 public:
  ListenerImpl(Options opts, std::string unlink_path, std::shared_ptr<ssl::context> tls)
      : opts_(std::move(opts)), unlink_path_(std::move(unlink_path)), tls_(std::move(tls)) {}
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
        url_ = fmt::format("{}://127.0.0.1:{}", tls_ ? "wss" : "ws", acc_->local_endpoint(ec).port());
      } else {
        url_ = "unix://" + unlink_path_;
      }
    });
    return out;
  }

  Result<std::unique_ptr<Conn>> Accept() override {
    auto conn = std::make_unique<ConnImpl<Layer>>(opts_, tls_, "");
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
  const std::shared_ptr<ssl::context> tls_;
  IOThread io_;
  std::optional<Acceptor> acc_;  // I/O thread only (after Open)
  bool closed_ = false;          // I/O thread only
  std::string url_;              // set by Open, then read only
  std::atomic<bool> close_requested_{false};
  std::atomic<int> fd_{-1};
  std::atomic<bool> bound_{false};  // the socket file is ours to remove
};

Result<std::shared_ptr<ssl::context>> clientTLS(const Options& opts) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3, ec);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  if (!opts.ca_file.empty()) {
    ctx->load_verify_file(opts.ca_file, ec);
    if (ec) return Fail(netError("websocket tls: load CA file", ec));
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return Fail(netError("websocket tls: system trust store", ec));
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

Result<std::shared_ptr<ssl::context>> serverTLS(const Options& opts) {
  if (opts.tls_cert_file.empty() || opts.tls_key_file.empty()) {
    return Fail("websocket listen: wss needs a certificate and a key", ErrorKind::kInvalidInput);
  }
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  error_code ec;
  ctx->use_certificate_chain_file(opts.tls_cert_file, ec);
  if (!ec) ctx->use_private_key_file(opts.tls_key_file, ssl::context::pem, ec);
  if (ec) return Fail(netError("websocket listen: certificate", ec));
  return ctx;
}

Result<asio::ip::address> resolveHost(const std::string& host, unsigned short port) {
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return ip;
  asio::io_context ioc;
  tcp::resolver r(ioc);
  auto found = r.resolve(host, std::to_string(port), ec);
  if (ec || found.empty()) {
    Address a;
    a.host = host;
    a.port = port;
    return Fail(netError("websocket resolve " + a.HostPort(), ec ? ec : asio::error::host_not_found));
  }
  return found.begin()->endpoint().address();
}

Result<unsigned short> parsePort(std::string_view port) {
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value > 65535) {
    return Fail("invalid port", ErrorKind::kInvalidInput);
  }
  return static_cast<unsigned short>(value);
}

// Splits "host[:port]" ("[v6][:port]"); the port is -1 when absent.
Result<std::pair<std::string, int>> splitHostPort(std::string_view hostport) {
  std::string host;
  std::string_view port;
  if (hostport.starts_with('[')) {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host", ErrorKind::kInvalidInput);
    host = std::string(hostport.substr(1, close - 1));
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail("invalid host", ErrorKind::kInvalidInput);
      port = rest.substr(1);
      if (port.empty()) return Fail("invalid port", ErrorKind::kInvalidInput);
    }
  } else {
    std::size_t colon = hostport.rfind(':');
    if (colon != std::string_view::npos) {
      host = std::string(hostport.substr(0, colon));
      port = hostport.substr(colon + 1);
      if (port.empty()) return Fail("invalid port", ErrorKind::kInvalidInput);
    } else {
      host = std::string(hostport);
    }
  }
  int p = -1;
  if (!port.empty()) p = TRY(parsePort(port));
  return std::make_pair(std::move(host), p);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string envAny(std::string_view upper, std::string_view lowerName) {
  std::string v = env::Get(upper);
  if (v.empty()) v = env::Get(lowerName);
  return v;
}

// IPv4 or IPv6 address bytes, or nullopt.
std::optional<std::vector<unsigned char>> ipBytes(std::string_view text) {
  error_code ec;
  auto ip = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return std::vector<unsigned char>(b.begin(), b.end());
  }
  auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) {
    auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
    return std::vector<unsigned char>(b.begin(), b.end());
  }
  auto b = v6.to_bytes();
  return std::vector<unsigned char>(b.begin(), b.end());
}

bool inCIDR(const std::vector<unsigned char>& ip, std::string_view cidr) {
  auto slash = cidr.find('/');
  auto net = ipBytes(cidr.substr(0, slash));
  if (!net || net->size() != ip.size()) return false;
  auto bits = parsePort(cidr.substr(slash + 1));
  if (!bits || *bits > ip.size() * 8) return false;
  unsigned n = *bits;
  for (std::size_t i = 0; i < ip.size() && n > 0; i++) {
    unsigned take = std::min(n, 8u);
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - take));
    if ((ip[i] & mask) != ((*net)[i] & mask)) return false;
    n -= take;
  }
  return true;
}

// Go's httpproxy useProxy: false when NO_PROXY names the host.
bool noProxyMatches(std::string_view noProxy, const std::string& host, unsigned short port) {
  const std::string h = lower(host);
  auto ip = ipBytes(h);
  for (std::string_view entry : strings::Split(noProxy, ",")) {
    std::string e = lower(strings::TrimSpace(entry));
    if (e.empty()) continue;
    if (e == "*") return true;
    if (e.find('/') != std::string::npos) {
      if (ip && inCIDR(*ip, e)) return true;
      continue;
    }
    // An optional port.
    std::string ehost = e;
    unsigned short eport = 0;
    if (auto split = splitHostPort(e); split && split->second > 0) {
      ehost = split->first;
      eport = static_cast<unsigned short>(split->second);
    } else if (e.starts_with('[') && e.ends_with(']')) {
      ehost = e.substr(1, e.size() - 2);
    }
    if (eport != 0 && eport != port) continue;
    if (auto eip = ipBytes(ehost)) {
      if (ip && *ip == *eip) return true;
      continue;
    }
    if (ehost.starts_with("*.")) ehost = ehost.substr(1);
    if (ehost.starts_with('.')) {
      if (h.ends_with(ehost)) return true;
      continue;
    }
    if (h == ehost || (h.size() > ehost.size() && h.ends_with(ehost) && h[h.size() - ehost.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string Address::HostPort() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = lower(host);
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  error_code ec;
  auto ip = asio::ip::make_address(h, ec);
  if (ec) return false;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).is_loopback();
  return ip.is_loopback();
}

Result<std::optional<ProxyAddress>> ProxyFor(bool tls, std::string_view host, unsigned short port) {
  std::string proxy = tls ? envAny("HTTPS_PROXY", "https_proxy") : envAny("HTTP_PROXY", "http_proxy");
  if (proxy.empty() || IsLoopbackHost(host)) return std::optional<ProxyAddress>{};
  if (noProxyMatches(envAny("NO_PROXY", "no_proxy"), std::string(host), port)) return std::optional<ProxyAddress>{};

  auto u = url::Parse(proxy);
  if (!u || u->scheme.empty() || u->host.empty()) {
    // Go reads a value without a scheme as an http proxy.
    u = url::Parse("http://" + proxy);
  }
  if (!u || u->host.empty()) return Fail("invalid proxy address", ErrorKind::kInvalidInput);
  if (u->scheme != "http") {
    return Fail(fmt::format("proxy scheme {} is not supported", strings::GoQuote(u->scheme)),
                ErrorKind::kInvalidInput);
  }
  auto split = splitHostPort(u->host);
  if (!split || split->first.empty()) return Fail("invalid proxy address", ErrorKind::kInvalidInput);
  ProxyAddress out;
  out.host = split->first;
  out.port = split->second >= 0 ? static_cast<unsigned short>(split->second) : 80;
  if (u->user) {
    out.authorization = "Basic " + crypto::Base64Encode(u->user->username + ":" + u->user->password);
  }
  return std::optional<ProxyAddress>(std::move(out));
}

Result<Address> ParseURL(std::string_view url) {
  Address a;
  if (url.starts_with("unix://")) {
    a.unix_socket = true;
    a.path = std::string(url.substr(7));
    if (a.path.empty() || a.path.front() != '/') {
      return Fail("websocket address: a Unix socket needs an absolute path", ErrorKind::kInvalidInput);
    }
    if (a.path.size() >= sizeof(sockaddr_un{}.sun_path)) {
      return Fail("websocket address: socket path too long", ErrorKind::kInvalidInput);
    }
    return a;
  }
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    a.tls = true;
    rest = url.substr(6);
  } else {
    return Fail("websocket address: scheme must be ws, wss or unix", ErrorKind::kInvalidInput);
  }
  std::size_t end = rest.find_first_of("/?#");
  std::string_view hostport = rest.substr(0, end);
  if (end == std::string_view::npos) {
    a.path = "/";
  } else {
    std::string_view target = rest.substr(end);
    target = target.substr(0, target.find('#'));
    a.path = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
  }
  if (hostport.find('@') != std::string_view::npos) {
    return Fail("websocket address: user info is not supported", ErrorKind::kInvalidInput);
  }
  auto split = splitHostPort(hostport);
  if (!split || split->first.empty()) {
    return Fail(fmt::format("websocket address {}: {}", a.tls ? "wss" : "ws",
                            split ? std::string("host required") : split.error().message()),
                ErrorKind::kInvalidInput);
  }
  a.host = split->first;
  a.port = split->second >= 0 ? static_cast<unsigned short>(split->second) : (a.tls ? 443 : 80);
  return a;
}

Result<std::unique_ptr<Conn>> Dial(std::string_view url, const Options& opts) {
  dialPlan plan;
  plan.target = TRY(ParseURL(url));
  if (plan.target.unix_socket) {
    auto c = std::make_unique<ConnImpl<UnixLayer>>(opts, nullptr, "");
    TRYV(c->Connect(local::endpoint(plan.target.path), plan));
    return std::unique_ptr<Conn>(std::move(c));
  }
  if (opts.use_env_proxy) {
    auto proxy = ProxyFor(plan.target.tls, plan.target.host, plan.target.port);
    if (!proxy) return Fail(Error::Wrap("websocket proxy", proxy.error()));
    plan.proxy = std::move(*proxy);
  }
  const std::string& connectHost = plan.proxy ? plan.proxy->host : plan.target.host;
  const unsigned short connectPort = plan.proxy ? plan.proxy->port : plan.target.port;
  auto ip = TRY(resolveHost(connectHost, connectPort));
  tcp::endpoint ep(ip, connectPort);
  if (plan.target.tls) {
    auto tls = TRY(clientTLS(opts));
    auto c = std::make_unique<ConnImpl<TlsLayer>>(opts, std::move(tls), "");
    TRYV(c->Connect(ep, plan));
    return std::unique_ptr<Conn>(std::move(c));
  }
  auto c = std::make_unique<ConnImpl<TcpLayer>>(opts, nullptr, "");
  TRYV(c->Connect(ep, plan));
  return std::unique_ptr<Conn>(std::move(c));
}

Result<std::unique_ptr<Listener>> Listen(std::string_view url, const Options& opts) {
  Address addr = TRY(ParseURL(url));
  if (addr.unix_socket) {
    auto l = std::make_unique<ListenerImpl<local, UnixLayer>>(opts, addr.path, nullptr);
    TRYV(l->Open(local::endpoint(addr.path)));
    return std::unique_ptr<Listener>(std::move(l));
  }
  error_code ec;
  auto ip = asio::ip::make_address(addr.host, ec);
  if (ec) return Fail(fmt::format("websocket listen: {:?} is not an IP address", addr.host), ErrorKind::kInvalidInput);
  if (addr.tls) {
    auto tls = TRY(serverTLS(opts));
    auto l = std::make_unique<ListenerImpl<tcp, TlsLayer>>(opts, "", std::move(tls));
    TRYV(l->Open(tcp::endpoint(ip, addr.port)));
    return std::unique_ptr<Listener>(std::move(l));
  }
  auto l = std::make_unique<ListenerImpl<tcp, TcpLayer>>(opts, "", nullptr);
  TRYV(l->Open(tcp::endpoint(ip, addr.port)));
  return std::unique_ptr<Listener>(std::move(l));
}

}  // namespace veltrix::ws
