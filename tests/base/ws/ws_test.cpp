#include "base/ws/ws.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "support/sanitizer.h"

namespace veltrix::ws {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

// Folders made by the tests; removed when the binary's tests are done.
class TempDirs : public ::testing::Environment {
 public:
  static std::vector<std::string>& List() {
    static std::vector<std::string> dirs;
    return dirs;
  }
  void TearDown() override {
    std::error_code ec;
    for (const auto& d : List()) std::filesystem::remove_all(d, ec);
  }
};
const auto* const kTempDirs = ::testing::AddGlobalTestEnvironment(new TempDirs);

std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "wstest-XXXXXX").string();
  char* d = ::mkdtemp(tmpl.data());
  EXPECT_NE(d, nullptr);
  TempDirs::List().push_back(tmpl);
  return tmpl;
}

TEST(ParseURL, Table) {
  struct Case {
    std::string url;
    bool ok;
    bool unix_socket;
    std::string host;
    unsigned short port;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:4500", true, false, "127.0.0.1", 4500, "/"},
      {"ws://localhost:1/rpc", true, false, "localhost", 1, "/rpc"},
      {"unix:///run/user/1000/x/app.sock", true, true, "", 0, "/run/user/1000/x/app.sock"},
      {"unix://relative.sock", false, false, "", 0, ""},
      {"unix://", false, false, "", 0, ""},
      {"unix:///" + std::string(120, 'a'), false, false, "", 0, ""},
      {"http://127.0.0.1:80", false, false, "", 0, ""},
      // A missing port is the scheme's own.
      {"ws://127.0.0.1", true, false, "127.0.0.1", 80, "/"},
      {"wss://relay.example.com/ws/terminal/register?token=t", true, false, "relay.example.com", 443,
       "/ws/terminal/register?token=t"},
      {"wss://[::1]:8443?x=1", true, false, "::1", 8443, "/?x=1"},
      {"wss://user@relay.example.com/", false, false, "", 0, ""},
      {"ws://127.0.0.1:", false, false, "", 0, ""},
      {"ws://127.0.0.1:70000", false, false, "", 0, ""},
      {"ws://127.0.0.1:12x", false, false, "", 0, ""},
      {"ws://:80", false, false, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = ParseURL(c.url);
    ASSERT_EQ(a.has_value(), c.ok) << (a ? "" : a.error().message());
    if (!c.ok) {
      EXPECT_EQ(a.error().kind(), ErrorKind::kInvalidInput);
      // Error texts never quote a path or query (a token may ride there).
      EXPECT_THAT(a.error().message(), Not(HasSubstr("/run/user")));
      continue;
    }
    EXPECT_EQ(a->unix_socket, c.unix_socket);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->path, c.path);
  }
}

// A listener of either kind, with the address to dial.
struct Endpoint {
  std::string name;
  std::unique_ptr<Listener> listener;
  std::string dir;
};

Endpoint listenOn(bool unix_socket, const Options& opts = {}) {
  Endpoint e;
  if (unix_socket) {
    e.name = "unix";
    e.dir = tempDir();
    auto l = Listen("unix://" + e.dir + "/s.sock", opts);
    EXPECT_TRUE(l) << l.error().message();
    e.listener = std::move(*l);
  } else {
    e.name = "tcp";
    auto l = Listen("ws://127.0.0.1:0", opts);
    EXPECT_TRUE(l) << l.error().message();
    e.listener = std::move(*l);
  }
  return e;
}

class BothTransports : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Ws, BothTransports, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Unix") : std::string("Tcp"); });

TEST_P(BothTransports, MessagesArriveWholeAndInOrderBothWays) {
  auto ep = listenOn(GetParam());
  auto server = std::async(std::launch::async, [&] {
    auto c = ep.listener->Accept();
    EXPECT_TRUE(c) << c.error().message();
    // Echo every message until the peer goes.
    for (;;) {
      auto m = (*c)->Read();
      if (!m) {
        EXPECT_EQ(m.error().kind(), ErrorKind::kCancelled) << m.error().message();
        return;
      }
      EXPECT_TRUE((*c)->SendText("echo:" + *m));
    }
  });
  auto c = Dial(ep.listener->URL());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_GE((*c)->NativeHandle(), 0);
  const std::vector<std::string> texts = {"{\"id\":1}", "", "two\nlines\n", std::string(300000, 'x'), "é✓"};
  for (const auto& t : texts) ASSERT_TRUE((*c)->SendText(t));
  for (const auto& t : texts) {
    auto m = (*c)->Read();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(*m, "echo:" + t);
  }
  (*c)->Close();
  server.get();
}

TEST_P(BothTransports, CloseFromAnotherThreadWakesBlockedRead) {
  auto ep = listenOn(GetParam());
  std::promise<std::unique_ptr<Conn>> accepted;
  std::thread server([&] {
    auto c = ep.listener->Accept();
    ASSERT_TRUE(c);
    accepted.set_value(std::move(*c));
  });
  auto c = Dial(ep.listener->URL());
  ASSERT_TRUE(c) << c.error().message();
  auto peer = accepted.get_future().get();
  server.join();

  auto reader = std::async(std::launch::async, [&] { return (*c)->Read(); });
  EXPECT_EQ(reader.wait_for(milliseconds(100)), std::future_status::timeout);
  (*c)->Close();
  (*c)->Close();  // a second close does nothing
  auto m = reader.get();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ((*c)->NativeHandle(), -1);

  auto sent = (*c)->SendText("late");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ErrorKind::kCancelled);
  auto again = (*c)->Read();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::kCancelled);

  // The peer sees the connection end.
  auto gone = peer->Read();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::kCancelled);
}

TEST_P(BothTransports, OverlongMessageIsDroppedAndReadingGoesOn) {
  Options small;
  small.max_message = 1000;
  auto ep = listenOn(GetParam());
  auto server = std::async(std::launch::async, [&] {
    auto c = ep.listener->Accept();
    EXPECT_TRUE(c);
    EXPECT_TRUE((*c)->SendText(std::string(1000, 'a')));  // at the limit: kept
    EXPECT_TRUE((*c)->SendText(std::string(200000, 'b')));
    EXPECT_TRUE((*c)->SendText("after"));
    (void)(*c)->Read();  // until the client goes
  });
  auto c = Dial(ep.listener->URL(), small);
  ASSERT_TRUE(c);
  auto first = (*c)->Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1000u);
  auto big = (*c)->Read();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), ErrorKind::kInvalidInput);
  EXPECT_THAT(big.error().message(), HasSubstr("200000 bytes exceeds the limit of 1000 bytes"));
  auto next = (*c)->Read();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(*next, "after");
  (*c)->Close();
  server.get();
}

// A reader that falls far behind a fast sender still gets every message,
// in order, and the sender's close after the last one.
TEST_P(BothTransports, SlowReaderGetsEveryMessageInOrder) {
  struct Case {
    int count;
    size_t bytes;
    int ahead;  // how far the sender gets before the reader goes on
  };
  for (const Case& tc : {Case{10000, 20, 4000}, Case{40, size_t{1} << 20, 15}}) {
    SCOPED_TRACE(std::to_string(tc.count) + " messages of " + std::to_string(tc.bytes) + " bytes");
    auto ep = listenOn(GetParam());
    std::atomic<int> sent{0};
    auto server = std::async(std::launch::async, [&] {
      auto c = ep.listener->Accept();
      EXPECT_TRUE(c);
      if (!c) {
        sent = tc.count;
        sent.notify_all();
        return;
      }
      for (int i = 0; i < tc.count; ++i) {
        std::string body = std::to_string(i) + ":";
        body.resize(std::max(body.size(), tc.bytes), 'x');
        if (!(*c)->SendText(body)) {
          ADD_FAILURE() << "send " << i;
          sent = tc.count;
          sent.notify_all();
          break;
        }
        sent.fetch_add(1);
        sent.notify_all();
      }
      EXPECT_TRUE((*c)->SendClose(kCloseGoingAway, "done"));
      (void)(*c)->Read();  // until the client goes
    });
    auto c = Dial(ep.listener->URL());
    ASSERT_TRUE(c) << c.error().message();
    for (int next = 0; next < tc.count; ++next) {
      auto m = (*c)->Read();
      ASSERT_TRUE(m) << "message " << next << ": " << m.error().message();
      ASSERT_EQ(m->substr(0, m->find(':')), std::to_string(next));
      ASSERT_EQ(m->size(), std::max(tc.bytes, std::to_string(next).size() + 1));
      if (next == 0) {
        // Let the sender run far ahead of this reader once.
        for (int now = sent.load(); now < tc.ahead; now = sent.load()) sent.wait(now);
      }
    }
    auto end = (*c)->Read();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind(), ErrorKind::kCancelled);
    EXPECT_EQ((*c)->PeerCloseCode(), kCloseGoingAway);
    (*c)->Close();
    server.get();
  }
}

TEST_P(BothTransports, ConcurrentSendsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  auto ep = listenOn(GetParam());
  auto server = std::async(std::launch::async, [&] {
    std::set<std::string> got;
    auto c = ep.listener->Accept();
    EXPECT_TRUE(c);
    for (int i = 0; i < kThreads * kEach; ++i) {
      auto m = (*c)->Read();
      if (!m) break;
      got.insert(*m);
    }
    return got;
  });
  auto c = Dial(ep.listener->URL());
  ASSERT_TRUE(c);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string body = std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(500 + i, 'z');
        EXPECT_TRUE((*c)->SendText(body));
      }
    });
  }
  for (auto& s : senders) s.join();
  auto got = server.get();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_TRUE(got.count(std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(500 + i, 'z')));
    }
  }
}

// Posted messages go out in call order with sent ones and behind them the
// close frame, also when a slow reader makes the sender wait for room.
TEST_P(BothTransports, PostsKeepCallOrderWithSendsAndClose) {
  constexpr int kCount = 3000;
  auto ep = listenOn(GetParam());
  auto server = std::async(std::launch::async, [&] {
    auto c = ep.listener->Accept();
    EXPECT_TRUE(c);
    std::vector<std::string> got;
    for (;;) {
      auto m = (*c)->Read();
      if (!m) break;
      got.push_back(m->substr(0, m->find(':')));
      if (got.size() == 10) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return std::make_pair(got, (*c)->PeerCloseCode());
  });
  auto c = Dial(ep.listener->URL());
  ASSERT_TRUE(c) << c.error().message();
  for (int i = 0; i < kCount; ++i) {
    std::string body = std::to_string(i) + ":";
    // Every 100th message is large, so that far more than the queue's
    // room waits while the reader sleeps.
    body.resize(i % 100 == 0 ? (size_t{1} << 20) : 40, 'p');
    // Held posts travel with the next post or send.
    auto r = (i % 7 == 3)   ? (*c)->SendText(body)
             : (i % 3 == 0) ? (*c)->PostHeld(std::move(body))
                            : (*c)->Post(std::move(body));
    ASSERT_TRUE(r) << i << ": " << r.error().message();
  }
  ASSERT_TRUE((*c)->SendClose(kCloseNormal, "bye"));
  auto [got, code] = server.get();
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], std::to_string(i));
  EXPECT_EQ(code, kCloseNormal);
  (*c)->Close();
}

// Held posts go out on Wake, or by themselves once many bytes wait.
TEST_P(BothTransports, HeldPostsGoOutOnWakeOrWhenManyWait) {
  auto ep = listenOn(GetParam());
  auto server = std::async(std::launch::async, [&] {
    auto c = ep.listener->Accept();
    EXPECT_TRUE(c);
    return std::move(*c);
  });
  auto c = Dial(ep.listener->URL());
  ASSERT_TRUE(c) << c.error().message();
  auto peer = server.get();
  ASSERT_TRUE((*c)->PostHeld("a"));
  ASSERT_TRUE((*c)->PostHeld("b"));
  (*c)->Wake();
  for (const char* want : {"a", "b"}) {
    auto m = peer->Read();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(*m, want);
  }
  (*c)->Wake();  // nothing held: nothing happens
  const std::string big(kHeldPostBytes / 4 + 1, 'h');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE((*c)->PostHeld(std::to_string(i) + big));
  for (int i = 0; i < 4; ++i) {
    auto m = peer->Read();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(*m, std::to_string(i) + big);
  }
  (*c)->Close();
  peer->Close();
}

TEST_P(BothTransports, PostFailsAfterCloseAndOnceThePeerHasGone) {
  auto ep = listenOn(GetParam());
  std::promise<std::unique_ptr<Conn>> accepted;
  std::thread server([&] {
    auto c = ep.listener->Accept();
    accepted.set_value(c ? std::move(*c) : nullptr);
  });
  auto c = Dial(ep.listener->URL());
  ASSERT_TRUE(c) << c.error().message();
  auto peer = accepted.get_future().get();
  server.join();
  ASSERT_TRUE(peer);
  ASSERT_TRUE((*c)->Post("before"));
  auto first = peer->Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "before");

  // The peer goes: a later post fails, and so does every one after it.
  peer->Close();
  peer.reset();
  Result<void> r;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((r = (*c)->Post(std::string(4096, 'g'))) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(r) << "posts still succeed after the peer went";
  EXPECT_FALSE((*c)->Post("again"));
  (*c)->Close();

  // After Close, at once.
  auto ep2 = listenOn(GetParam());
  std::thread server2([&] { (void)ep2.listener->Accept(); });
  auto c2 = Dial(ep2.listener->URL());
  ASSERT_TRUE(c2) << c2.error().message();
  server2.join();
  (*c2)->Close();
  auto closed = (*c2)->Post("late");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ErrorKind::kCancelled);
}

TEST_P(BothTransports, ListenerCloseWakesAccept) {
  auto ep = listenOn(GetParam());
  auto acceptor = std::async(std::launch::async, [&] { return ep.listener->Accept(); });
  EXPECT_EQ(acceptor.wait_for(milliseconds(100)), std::future_status::timeout);
  ep.listener->Close();
  auto r = acceptor.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(ep.listener->NativeHandle(), -1);
  if (GetParam()) {
    EXPECT_FALSE(std::filesystem::exists(ep.dir + "/s.sock"));
  }
  auto late = Dial(ep.listener->URL());
  EXPECT_FALSE(late);
}

TEST(Dial, Failures) {
  // A port nobody listens on.
  auto probe = Listen("ws://127.0.0.1:0");
  ASSERT_TRUE(probe);
  std::string closed_url = (*probe)->URL();
  (*probe)->Close();
  auto refused = Dial(closed_url);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kUnavailable) << refused.error().message();
  EXPECT_THAT(refused.error().message(), HasSubstr("websocket connect"));

  std::string dir = tempDir();
  auto missing = Dial("unix://" + dir + "/none.sock");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("websocket connect"));

  auto bad = Dial("ftp://x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::kInvalidInput);
}

TEST(Dial, HandshakeTimesOutAgainstASilentListener) {
  // A plain socket that accepts (through the backlog) but never answers.
  std::string dir = tempDir();
  std::string path = dir + "/silent.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);

  Options quick;
  quick.handshake_timeout = milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto r = Dial("unix://" + path, quick);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout) << r.error().message();
  EXPECT_THAT(r.error().message(), HasSubstr("websocket handshake"));
  EXPECT_LT(took, std::chrono::seconds(10));
  ::close(fd);
}

TEST(Listen, ExistingUnixSocketFileIsAnErrorAndKept) {
  std::string dir = tempDir();
  std::string url = "unix://" + dir + "/s.sock";
  auto first = Listen(url);
  ASSERT_TRUE(first);
  {
    auto second = Listen(url);
    ASSERT_FALSE(second);
    EXPECT_THAT(second.error().message(), HasSubstr("websocket listen"));
  }
  EXPECT_TRUE(std::filesystem::exists(dir + "/s.sock"));
  // The first listener still serves.
  auto server = std::async(std::launch::async, [&] { return (*first)->Accept(); });
  auto c = Dial(url);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(server.get());
}

}  // namespace
}  // namespace veltrix::ws

namespace veltrix::ws {
namespace {

TEST(Conn, CloseCodesDeadlinesAndAnsweredClose) {
  auto l = Listen("ws://127.0.0.1:0");
  ASSERT_TRUE(l);
  auto server = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto c = Dial((*l)->URL());
  ASSERT_TRUE(c) << c.error().message();
  auto s = server.get();
  ASSERT_TRUE(s);

  // A read deadline ends a read that gets nothing, and the connection.
  (*c)->SetReadDeadline(std::chrono::steady_clock::now() + milliseconds(100));
  auto timedOut = (*c)->Read();
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().kind(), ErrorKind::kTimeout);
  EXPECT_FALSE((*c)->SendText("late"));

  // A second pair: the peer's close code reaches the reader, and our close
  // frame is answered by the peer's reader.
  auto server2 = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto c2 = Dial((*l)->URL());
  ASSERT_TRUE(c2);
  auto s2 = server2.get();
  ASSERT_TRUE(s2);
  auto peerRead = std::async(std::launch::async, [&] { return (*s2)->Read(); });
  ASSERT_TRUE((*c2)->SendClose(kCloseNormal, "bye"));
  auto ours = (*c2)->Read();  // ends with the peer's answer
  ASSERT_FALSE(ours);
  EXPECT_EQ((*c2)->PeerCloseCode(), 1000);
  ASSERT_FALSE(peerRead.get());
  EXPECT_EQ((*s2)->PeerCloseCode(), 1000);

  auto server3 = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto c3 = Dial((*l)->URL());
  ASSERT_TRUE(c3);
  auto s3 = server3.get();
  ASSERT_TRUE(s3);
  auto clientRead = std::async(std::launch::async, [&] { return (*c3)->Read(); });
  ASSERT_TRUE((*s3)->SendClose(kCloseInternalError));
  auto r = clientRead.get();
  ASSERT_FALSE(r);
  EXPECT_EQ((*c3)->PeerCloseCode(), 1011);
  EXPECT_THAT(r.error().message(), HasSubstr("close 1011"));
}

// A peer of our own on a raw socket, so that the bytes the client puts on
// the wire can be read one by one: while a long run of posted messages goes
// out, the peer keeps sending pings. Every pong must come whole between two
// whole messages, and the messages in their order.
TEST(Conn, PongsNeverSplitARunOfPostedMessages) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  constexpr int kMessages = 3000;
  auto message = [](int i) { return "m" + std::to_string(i) + ":" + std::string(900, 'x'); };
  struct Seen {
    int texts = 0;
    int pongs = 0;
    int pings = 0;
    std::string fault;
  };
  auto peer = std::async(std::launch::async, [&]() -> Seen {
    Seen seen;
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return {0, 0, 0, "accept failed"};
    std::string in;
    char buf[16384];
    auto fill = [&]() {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      return true;
    };
    while (in.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return {0, 0, 0, "no handshake"};
    }
    const std::string keyName = "Sec-WebSocket-Key: ";
    size_t at = in.find(keyName);
    if (at == std::string::npos) return {0, 0, 0, "no key"};
    std::string key = in.substr(at + keyName.size(), in.find("\r\n", at) - at - keyName.size());
    std::string digest(SHA_DIGEST_LENGTH, '\0');
    std::string keyed = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    SHA1(reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " + crypto::Base64Encode(digest) + "\r\n\r\n";
    (void)!::write(fd, reply.data(), reply.size());
    in.erase(0, in.find("\r\n\r\n") + 4);
    auto ping = [&] {
      std::string p = "p" + std::to_string(seen.pings++);
      std::string frame = {static_cast<char>(0x89), static_cast<char>(p.size())};
      frame += p;
      (void)!::write(fd, frame.data(), frame.size());
    };
    // Frames as the client masks them: FIN and opcode, length, key, payload.
    while (seen.texts < kMessages || seen.pongs < seen.pings) {
      if (seen.texts % 25 == 0 && seen.pings < 200 && seen.texts < kMessages) ping();
      // Now and then the peer stops reading, so that the socket fills and a
      // run goes out in several writes, with pings waiting in between.
      if (seen.texts % 500 == 499) std::this_thread::sleep_for(milliseconds(20));
      while (in.size() < 2) {
        if (!fill()) return seen;
      }
      const auto b0 = static_cast<unsigned char>(in[0]);
      const auto b1 = static_cast<unsigned char>(in[1]);
      size_t head = 2;
      uint64_t size = b1 & 0x7F;
      if (size == 126) head += 2;
      if (size == 127) head += 8;
      head += 4;
      while (in.size() < head) {
        if (!fill()) return seen;
      }
      if (size == 126) size = (uint64_t{static_cast<unsigned char>(in[2])} << 8) | static_cast<unsigned char>(in[3]);
      if (size == 127) return {seen.texts, seen.pongs, seen.pings, "a 64-bit length"};
      while (in.size() < head + size) {
        if (!fill()) return seen;
      }
      if ((b1 & 0x80) == 0 || (b0 & 0x80) == 0) return {seen.texts, seen.pongs, seen.pings, "unmasked or fragmented"};
      std::string payload = in.substr(head, size);
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ in[head - 4 + (i % 4)]);
      in.erase(0, head + size);
      if ((b0 & 0x0F) == 0x1) {
        if (payload != message(seen.texts)) {
          return {seen.texts, seen.pongs, seen.pings, "message " + std::to_string(seen.texts) + " broken"};
        }
        seen.texts++;
      } else if ((b0 & 0x0F) == 0xA) {
        if (payload != "p" + std::to_string(seen.pongs)) {
          return {seen.texts, seen.pongs, seen.pings, "pong " + std::to_string(seen.pongs) + " broken"};
        }
        seen.pongs++;
      } else {
        return {seen.texts, seen.pongs, seen.pings, "opcode " + std::to_string(b0 & 0x0F)};
      }
    }
    ::close(fd);
    return seen;
  });

  auto c = Dial(url);
  if (!c) {
    // The peer waits in accept: wake it so that the test ends.
    ::shutdown(lfd, SHUT_RDWR);
    (void)peer.get();
    ::close(lfd);
    FAIL() << c.error().message();
  }
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE((*c)->Post(message(i)));
  Seen seen = peer.get();
  ::close(lfd);
  EXPECT_EQ(seen.fault, "");
  EXPECT_EQ(seen.texts, kMessages);
  EXPECT_GT(seen.pings, 10);
  EXPECT_EQ(seen.pongs, seen.pings);
  (*c)->Close();
}

TEST(Conn, WriteTimeoutEndsOnlyAStalledWrite) {
  // Under a sanitizer a 2 MiB frame takes long to mask and check: the
  // time-out and the reader's pace stretch together.
  Options opts;
  opts.write_timeout = testing_sanitizer::Bound(milliseconds(800));
  const milliseconds pace = testing_sanitizer::Bound(milliseconds(100));
  const std::string frame(size_t{2} << 20, 'w');
  auto l = Listen("ws://127.0.0.1:0");
  ASSERT_TRUE(l);
  // A client with the time-out, and the server's end of its connection.
  auto connect = [&]() -> std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> {
    auto server = std::async(std::launch::async, [&] { return (*l)->Accept(); });
    auto c = Dial((*l)->URL(), opts);
    auto s = server.get();
    if (!c || !s) return {};
    return {std::move(*c), std::move(*s)};
  };

  // A reader that keeps taking frames, slower than they are written: the
  // writes run well past one time-out in all, each finishing in time.
  {
    auto [c, s] = connect();
    ASSERT_TRUE(c && s);
    constexpr int kFrames = 24;
    auto reader = std::async(std::launch::async, [&s = s, pace] {
      int got = 0;
      for (; got < kFrames; ++got) {
        std::this_thread::sleep_for(pace);
        if (!s->Read()) break;
      }
      return got;
    });
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
      auto sent = c->SendText(frame);
      ASSERT_TRUE(sent) << "frame " << i << ": " << sent.error().message();
    }
    EXPECT_GT(std::chrono::steady_clock::now() - started, opts.write_timeout);
    EXPECT_EQ(reader.get(), kFrames);
  }

  // A reader that stops: the write that no longer moves fails with the
  // time-out, and so does every write after it.
  {
    auto [c, s] = connect();
    ASSERT_TRUE(c && s);
    Result<void> sent;
    for (int i = 0; i < 200 && sent; ++i) sent = c->SendText(frame);
    ASSERT_FALSE(sent) << "the socket and the reader's inbox took 400 MiB";
    EXPECT_EQ(sent.error().kind(), ErrorKind::kTimeout) << sent.error().message();
    EXPECT_THAT(sent.error().message(), HasSubstr("i/o timeout"));
    auto later = c->SendText("x");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind(), ErrorKind::kTimeout);
  }

  // The same with posted messages, which go out in runs: the run that no
  // longer moves times out, and the posts after it fail with that.
  {
    auto [c, s] = connect();
    ASSERT_TRUE(c && s);
    const std::string small(64 << 10, 'p');
    Result<void> posted;
    for (int i = 0; i < 8000 && posted; ++i) posted = c->Post(small);
    ASSERT_FALSE(posted) << "the socket and the reader's inbox took 500 MiB";
    EXPECT_EQ(posted.error().kind(), ErrorKind::kTimeout) << posted.error().message();
    EXPECT_THAT(posted.error().message(), HasSubstr("i/o timeout"));
  }
}

}  // namespace
}  // namespace veltrix::ws
