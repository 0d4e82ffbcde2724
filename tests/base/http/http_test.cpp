#include "base/http.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/url.h"
#include "fakes/http_server/http_server.h"
#include "support/sanitizer.h"

namespace veltrix::http {
namespace {

using fakes::FakeHttpServer;
using fakes::RecordedRequest;
using fakes::Reply;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veltrix-http-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("HOME", dir_.c_str(), 1);
    ASSERT_TRUE(server_.Start());
  }
  void TearDown() override {
    server_.Stop();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  Request Get(const std::string& path) {
    Request r;
    r.url = server_.BaseURL() + path;
    r.timeout = milliseconds(5000);
    return r;
  }

  // A port nothing listens on.
  static int ClosedPort() {
    FakeHttpServer s;
    EXPECT_TRUE(s.Start());
    int port = s.Port();
    s.Stop();
    return port;
  }

  std::string dir_;
  FakeHttpServer server_;
};

TEST_F(HttpTest, GetAndPostReturnStatusHeadersAndBody) {
  server_.Handle("GET", "/hello", Reply{200, {{"X-Reply", "yes"}, {"Content-Type", "text/plain"}}, "hi there"});
  server_.Handle("POST", "/items", Reply{201, {}, R"({"id":1})"});

  auto got = Do(Get("/hello"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "hi there");
  EXPECT_EQ(got->Header("x-reply"), "yes");
  EXPECT_EQ(got->Header("X-Missing"), "");
  EXPECT_EQ(got->final_url, server_.BaseURL() + "/hello");

  Request post = Get("/items?a=1");
  post.method = "POST";
  post.body = R"({"name":"x"})";
  post.headers = {{"Content-Type", "application/json"}};
  auto created = Do(post);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->status, 201);
  EXPECT_EQ(created->body, R"({"id":1})");

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/hello");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].path, "/items");
  EXPECT_EQ(reqs[1].query, "a=1");
  EXPECT_EQ(reqs[1].body, R"({"name":"x"})");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
}

TEST_F(HttpTest, NonSuccessStatusIsAResponse) {
  server_.Handle("GET", "/fail", Reply{500, {}, "boom"});
  for (std::string path : {"/fail", "/unscripted"}) {
    auto got = Do(Get(path));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, path == "/fail" ? 500 : 404);
    if (path == "/fail") {
      EXPECT_EQ(got->body, "boom");
    }
  }
}

TEST_F(HttpTest, CustomHeadersArriveAndLibraryDefaultsStayOut) {
  server_.Handle("PUT", "/h", Reply{});
  Request r = Get("/h");
  r.method = "PUT";
  r.body = "data";
  r.headers = {{"Authorization", "Bearer abc"}, {"X-Empty", ""}, {"X-Multi", "1"}, {"X-Multi", "2"}};
  auto got = Do(r);
  ASSERT_TRUE(got) << got.error().message();
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RecordedRequest& rec = reqs[0];
  EXPECT_EQ(rec.method, "PUT");
  EXPECT_EQ(rec.body, "data");
  EXPECT_EQ(rec.Header("Authorization"), "Bearer abc");
  std::vector<std::string> multi;
  for (const auto& [k, v] : rec.headers) {
    if (k == "X-Multi") multi.push_back(v);
  }
  EXPECT_EQ(multi, (std::vector<std::string>{"1", "2"}));
  // A form content type or "Expect: 100-continue" would be libcurl's, not ours.
  EXPECT_FALSE(rec.HasHeader("Content-Type"));
  EXPECT_FALSE(rec.HasHeader("Expect"));
  EXPECT_FALSE(rec.HasHeader("REMOTE_ADDR"));
  EXPECT_EQ(rec.Header("User-Agent"), "Go-http-client/1.1");
}

// Accepts one connection on a loopback port and keeps the request head as
// it arrived on the wire (the fake server drops empty headers and sorts them).
class RawCapture {
 public:
  RawCapture() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (head_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head_.append(buf, static_cast<size_t>(n));
      }
      const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      EXPECT_EQ(write(c, reply, sizeof reply - 1), static_cast<ssize_t>(sizeof reply - 1));
      close(c);
    });
  }
  ~RawCapture() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/raw"; }
  std::string Head() {
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
};

TEST(HttpWire, HeadersGoOutInOrderWithEmptyValues) {
  RawCapture raw;
  Request r;
  r.url = raw.URL();
  r.timeout = milliseconds(5000);
  r.headers = {{"X-B", "2"}, {"X-Empty", ""}, {"X-A", "1"}};
  auto got = Do(r);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "ok");
  std::string head = raw.Head();
  size_t b = head.find("\r\nX-B: 2\r\n");
  size_t e = head.find("\r\nX-Empty:");
  size_t a = head.find("\r\nX-A: 1\r\n");
  ASSERT_NE(b, std::string::npos) << head;
  ASSERT_NE(e, std::string::npos) << head;
  ASSERT_NE(a, std::string::npos) << head;
  EXPECT_LT(b, e);
  EXPECT_LT(e, a);
  EXPECT_THAT(head, StartsWith("GET /raw HTTP/1.1\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("Accept: */*")));
}

TEST_F(HttpTest, TimeoutBoundsTheWholeExchange) {
  server_.Handle("GET", "/slow", Reply{200, {}, "late", milliseconds(2000)});
  Request r = Get("/slow?token=secret");
  r.timeout = milliseconds(300);
  auto got = Do(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(ClassifyError(got.error()), FailureKind::kTimeout);
  EXPECT_TRUE(got.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(got.error().message(),
            "Get \"" + server_.BaseURL() +
                "/slow\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
}

TEST_F(HttpTest, TimeoutWhileReadingBody) {
  Reply slow;
  slow.chunks = {"a", "b", "c"};
  // The headers come at once, the body too slowly for the bound (both
  // stretched under a sanitizer, where the headers alone can take longer).
  slow.chunk_delay = testing_sanitizer::Bound(milliseconds(400));
  server_.Handle("GET", "/drip", slow);
  Request r = Get("/drip");
  r.timeout = testing_sanitizer::Bound(milliseconds(600));
  auto got = Do(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(ClassifyError(got.error()), FailureKind::kTimeout);
  EXPECT_THAT(TransportMessage(got.error()), HasSubstr("while reading body"));
}

TEST_F(HttpTest, RefusedConnectionIsClassifiedAndRedacted) {
  int port = ClosedPort();
  Request r;
  r.url = "http://user:pw@127.0.0.1:" + std::to_string(port) + "/path?token=secret#frag";
  auto got = Do(r);
  ASSERT_FALSE(got);
  const std::string& msg = got.error().message();
  EXPECT_EQ(ClassifyError(got.error()), FailureKind::kRefused);
  EXPECT_THAT(msg, StartsWith("Get \"http://127.0.0.1:" + std::to_string(port) + "/path\": "));
  EXPECT_THAT(msg, HasSubstr("connect: connection refused"));
  EXPECT_THAT(msg, Not(HasSubstr("secret")));
  EXPECT_THAT(msg, Not(HasSubstr("pw")));
  EXPECT_THAT(msg, Not(HasSubstr("frag")));
  EXPECT_THAT(TransportMessage(got.error()), StartsWith("dial tcp 127.0.0.1:"));
}

TEST_F(HttpTest, UnresolvableHostIsDNSFailure) {
  // A label of 64 characters is longer than DNS allows: the resolver fails
  // the look-up without sending a query anywhere.
  Request r;
  r.url = "http://" + std::string(64, 'x') + ".invalid/x?token=secret";
  r.timeout = milliseconds(5000);
  auto got = Do(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(ClassifyError(got.error()), FailureKind::kDNS) << got.error().message();
  EXPECT_THAT(got.error().message(), Not(HasSubstr("secret")));
}

TEST_F(HttpTest, InvalidRequestsAreRefusedBeforeSending) {
  struct Case {
    std::string url;
    std::string method;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"file:///etc/passwd", "GET", "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"ftp://127.0.0.1/x", "GET", "unsupported protocol scheme \"ftp\""},
      {"127.0.0.1/x", "GET", "missing protocol scheme"},
      {"http:///x", "GET", "http: no Host in request URL"},
      {"http://127.0.0.1:80/a\nb", "GET", "invalid control character in URL"},
      {server_.BaseURL() + "/x", "GE T", "net/http: invalid method \"GE T\""},
  };
  for (const auto& c : cases) {
    Request r;
    r.url = c.url;
    r.method = c.method;
    auto got = Do(r);
    ASSERT_FALSE(got) << c.url;
    EXPECT_THAT(got.error().message(), HasSubstr(c.want));
    EXPECT_EQ(ClassifyError(got.error()), FailureKind::kInvalid) << c.url;
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpTest, HeaderInjectionIsRefusedAndNothingSent) {
  server_.Handle("GET", "/h", Reply{});
  struct Case {
    std::string name;
    std::string value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"X-Token", "x\r\nEvil: 1", "net/http: invalid header field value for \"X-Token\""},
      {"X-Token", "x\nEvil: 1", "net/http: invalid header field value for \"X-Token\""},
      {"X-Token", std::string("x\0Evil", 6), "net/http: invalid header field value for \"X-Token\""},
      {"X-Bad\r\nEvil", "1", "net/http: invalid header field name \"X-Bad\\r\\nEvil\""},
      {"X Space", "1", "net/http: invalid header field name \"X Space\""},
      {"", "1", "net/http: invalid header field name \"\""},
  };
  for (const auto& c : cases) {
    Request r = Get("/h");
    r.headers = {{"X-Fine", "ok"}, {c.name, c.value}};
    auto got = Do(r);
    ASSERT_FALSE(got) << c.want;
    EXPECT_THAT(got.error().message(), HasSubstr(c.want));
    EXPECT_TRUE(got.error().Is(ErrorKind::kInvalidInput));
    if (!c.name.empty() && c.name.find('\r') == std::string::npos) {
      EXPECT_THAT(got.error().message(), Not(HasSubstr("Evil")));
    }
  }
  // A tab inside a value is allowed.
  Request ok = Get("/h");
  ok.headers = {{"X-Tab", "a\tb"}};
  ASSERT_TRUE(Do(ok));
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(HttpTest, RedirectToOtherSchemesFails) {
  for (std::string target : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    server_.Handle("GET", "/r", Reply{302, {{"Location", target}}, ""});
    auto got = Do(Get("/r"));
    ASSERT_FALSE(got) << target << " status " << got->status;
    EXPECT_THAT(got.error().message(), HasSubstr("unsupported protocol scheme"));
  }
  EXPECT_EQ(server_.Requests().size(), 3u);
}

TEST_F(HttpTest, CredentialsNeverFollowARedirectToAnotherOrigin) {
  FakeHttpServer other;
  ASSERT_TRUE(other.Start());
  other.Handle("GET", "/landing", Reply{200, {}, "other"});
  server_.Handle("GET", "/landing", Reply{200, {}, "same"});

  struct Case {
    std::string location;
    std::string body;
    bool keeps_credentials;
  };
  const std::vector<Case> cases = {
      {other.BaseURL() + "/landing", "other", false},
      // Another host name for the same address is another origin.
      {"http://localhost:" + std::to_string(server_.Port()) + "/landing", "same", false},
      {server_.BaseURL() + "/landing", "same", true},
      {"/landing", "same", true},
  };
  for (const auto& c : cases) {
    server_.ClearRequests();
    other.ClearRequests();
    server_.Handle("GET", "/start", Reply{302, {{"Location", c.location}}, "moved"});
    Request r = Get("/start");
    r.headers = {{"Authorization", "Bearer tok"}, {"Cookie", "s=1"}, {"X-Trace", "t1"}};
    auto got = Do(r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, c.body);
    std::vector<RecordedRequest> all = server_.Requests();
    for (const auto& rr : other.Requests()) all.push_back(rr);
    ASSERT_EQ(all.size(), 2u) << c.location;
    EXPECT_EQ(all[0].Header("Authorization"), "Bearer tok");
    const RecordedRequest& landing = all[1];
    EXPECT_EQ(landing.path, "/landing");
    EXPECT_EQ(landing.HasHeader("Authorization"), c.keeps_credentials) << c.location;
    EXPECT_EQ(landing.HasHeader("Cookie"), c.keeps_credentials) << c.location;
    EXPECT_EQ(landing.Header("X-Trace"), "t1");
  }
}

TEST_F(HttpTest, CredentialsStayOffAfterLeavingTheOrigin) {
  FakeHttpServer other;
  ASSERT_TRUE(other.Start());
  other.Handle("GET", "/hop", Reply{302, {{"Location", "/hop2"}}, ""});
  other.Handle("GET", "/hop2", Reply{200, {}, "done"});
  server_.Handle("GET", "/start", Reply{307, {{"Location", other.BaseURL() + "/hop"}}, ""});
  Request r = Get("/start");
  r.headers = {{"Authorization", "Bearer tok"}};
  auto got = Do(r);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->final_url, other.BaseURL() + "/hop2");
  auto reqs = other.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_FALSE(reqs[1].HasHeader("Authorization"));
}

TEST_F(HttpTest, RedirectMethodRules) {
  server_.Handle("POST", "/see-other", Reply{303, {{"Location", "/target"}}, ""});
  server_.Handle("POST", "/temporary", Reply{307, {{"Location", "/target"}}, ""});
  server_.Handle("GET", "/target", Reply{200, {}, "got"});
  server_.Handle("POST", "/target", Reply{200, {}, "posted"});
  struct Case {
    std::string path;
    std::string method;
    std::string body;
  };
  for (const Case& c : {Case{"/see-other", "GET", ""}, Case{"/temporary", "POST", "payload"}}) {
    server_.ClearRequests();
    Request r = Get(c.path);
    r.method = "POST";
    r.body = "payload";
    auto got = Do(r);
    ASSERT_TRUE(got) << got.error().message();
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, c.method) << c.path;
    EXPECT_EQ(reqs[1].body, c.body) << c.path;
  }
}

TEST_F(HttpTest, RedirectLimitAndOptOut) {
  server_.Handle("GET", "/loop", Reply{302, {{"Location", "/loop?token=secret"}}, ""});
  auto got = Do(Get("/loop"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Get \"" + server_.BaseURL() + "/loop\": stopped after 10 redirects");
  EXPECT_EQ(server_.Requests().size(), 11u);

  server_.ClearRequests();
  Request limited = Get("/loop");
  limited.max_redirects = 2;
  ASSERT_FALSE(Do(limited));
  EXPECT_EQ(server_.Requests().size(), 3u);

  server_.ClearRequests();
  Request manual = Get("/loop");
  manual.follow_redirects = false;
  auto raw = Do(manual);
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(raw->status, 302);
  EXPECT_EQ(raw->Header("Location"), "/loop?token=secret");
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(HttpTest, DownloadStreamsToFileWithProgress) {
  std::string payload;
  for (int i = 0; i < 300000; ++i) payload += static_cast<char>('a' + i % 26);
  server_.Handle("GET", "/file.bin", Reply{200, {{"Content-Type", "application/octet-stream"}}, payload});

  Request r = Get("/file.bin");
  r.download_path = dir_ + "/file.bin";
  std::vector<std::pair<int64_t, int64_t>> calls;
  r.progress = [&](int64_t got, int64_t total) { calls.emplace_back(got, total); };
  auto got = Do(r);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(got->body.empty());
  EXPECT_EQ(ReadFile(r.download_path), payload);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (std::pair<int64_t, int64_t>(payload.size(), payload.size())));
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_LT(calls[i - 1].first, calls[i].first);
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"file.bin"});
}

TEST_F(HttpTest, FailedDownloadLeavesNoFile) {
  server_.Handle("GET", "/missing", Reply{404, {}, "not here"});
  Reply drip;
  drip.chunks = {"part1", "part2", "part3"};
  drip.chunk_delay = milliseconds(300);
  server_.Handle("GET", "/drip", drip);

  // An error status keeps its body in memory and writes no file.
  Request missing = Get("/missing");
  missing.download_path = dir_ + "/out.bin";
  auto got = Do(missing);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(got->body, "not here");
  EXPECT_TRUE(ListDir(dir_).empty());

  // A transfer cut short removes its temporary file and keeps an old file.
  {
    std::ofstream(dir_ + "/out.bin") << "previous";
  }
  Request cut = Get("/drip");
  cut.download_path = dir_ + "/out.bin";
  cut.timeout = milliseconds(500);
  auto failed = Do(cut);
  ASSERT_FALSE(failed);
  EXPECT_EQ(ClassifyError(failed.error()), FailureKind::kTimeout);
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"out.bin"});
  EXPECT_EQ(ReadFile(dir_ + "/out.bin"), "previous");

  // A folder that does not exist is an error, not a success.
  server_.Handle("GET", "/ok", Reply{200, {}, "x"});
  Request nowhere = Get("/ok");
  nowhere.download_path = dir_ + "/no/such/dir/f";
  auto bad = Do(nowhere);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("no such file or directory"));
}

TEST_F(HttpTest, CancellationAbortsARunningExchange) {
  Reply drip;
  drip.chunks = {"a", "b", "c", "d", "e", "f"};
  drip.chunk_delay = milliseconds(500);
  server_.Handle("GET", "/drip", drip);
  server_.Handle("GET", "/slow", Reply{200, {}, "late", milliseconds(3000)});

  for (std::string path : {"/slow", "/drip"}) {
    Request r = Get(path + "?token=secret");
    r.timeout = milliseconds(10000);
    r.cancel = std::make_shared<std::atomic<bool>>(false);
    const size_t before = server_.Requests().size();
    std::thread canceller([&] {
      server_.WaitForRequests(before + 1, milliseconds(5000));
      std::this_thread::sleep_for(milliseconds(100));
      r.cancel->store(true);
    });
    auto got = Do(r);
    canceller.join();
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(ClassifyError(got.error()), FailureKind::kCancelled) << got.error().message();
    EXPECT_TRUE(got.error().Is(ErrorKind::kCancelled));
    EXPECT_THAT(got.error().message(), HasSubstr("context canceled"));
    EXPECT_THAT(got.error().message(), Not(HasSubstr("secret")));
  }

  // Cancelled before it starts: nothing is sent.
  server_.ClearRequests();
  Request early = Get("/slow");
  early.cancel = std::make_shared<std::atomic<bool>>(true);
  auto got = Do(early);
  ASSERT_FALSE(got);
  EXPECT_EQ(ClassifyError(got.error()), FailureKind::kCancelled);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpTest, BodyLimit) {
  server_.Handle("GET", "/big", Reply{200, {}, std::string(5000, 'x')});
  Request r = Get("/big");
  r.max_body_bytes = 4096;
  auto got = Do(r);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("response body exceeds 4096 bytes"));
  r.max_body_bytes = 5000;
  auto fits = Do(r);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->body.size(), 5000u);
}

// An answer handed in place of the network is read like a received one:
// status and headers, redirects (to the real server here), body limits and
// downloads; a hop it declines goes over the network.
TEST_F(HttpTest, ExchangeForTestAnswersInPlaceOfTheNetwork) {
  server_.Handle("GET", "/real", Reply{200, {}, "from the server"});
  std::vector<WireRequest> seen;
  // Cleared however the test ends: a failed assertion returns early, and the
  // answerer refers to this test's locals.
  struct Cleared {
    ~Cleared() { SetExchangeForTest(nullptr); }
  } cleared;
  SetExchangeForTest([&](const WireRequest& w) -> std::optional<std::string> {
    seen.push_back(w);
    if (w.url.ends_with("/real")) return std::nullopt;
    if (w.url.ends_with("/moved")) return "HTTP/1.1 302 Found\r\nLocation: /real\r\nContent-Length: 0\r\n\r\n";
    if (w.url.ends_with("/short")) return "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
    return "HTTP/1.1 201 Created\r\nX-Reply: yes\r\nContent-Length: 5\r\n\r\nhello and more";
  });

  Request post = Get("/items?a=1");
  post.method = "POST";
  post.body = "{}";
  post.headers = {{"Authorization", "Bearer t"}};
  auto got = Do(post);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->Header("x-reply"), "yes");
  EXPECT_EQ(got->body, "hello");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].url, server_.BaseURL() + "/items?a=1");
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[0].headers, (Headers{{"Authorization", "Bearer t"}}));

  auto moved = Do(Get("/moved"));
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->body, "from the server");
  EXPECT_EQ(moved->final_url, server_.BaseURL() + "/real");
  EXPECT_EQ(server_.Requests().size(), 1u);

  EXPECT_FALSE(Do(Get("/short")));
  Request small = Get("/items");
  small.max_body_bytes = 4;
  auto limited = Do(small);
  ASSERT_FALSE(limited);
  EXPECT_THAT(limited.error().message(), HasSubstr("response body exceeds 4 bytes"));

  Request download = Get("/items");
  download.download_path = dir_ + "/got.bin";
  auto saved = Do(download);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(ReadFile(download.download_path), "hello");

  SetExchangeForTest(nullptr);
  auto network = Do(Get("/real"));
  ASSERT_TRUE(network) << network.error().message();
  EXPECT_EQ(network->body, "from the server");
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(HttpTest, ChunkedReplyArrivesWhole) {
  Reply sse;
  sse.headers = {{"Content-Type", "text/event-stream"}};
  sse.chunks = {"data: 1\n\n", "data: 2\n\n"};
  sse.chunk_delay = milliseconds(20);
  server_.Handle("GET", "/events", sse);
  auto got = Do(Get("/events"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "data: 1\n\ndata: 2\n\n");
  EXPECT_EQ(got->Header("Content-Type"), "text/event-stream");
}

TEST_F(HttpTest, DynamicHandlerSeesTheRequest) {
  server_.HandleFunc("POST", "/echo/a%20b", [](const RecordedRequest& rec) {
    return Reply{200, {}, rec.method + " " + rec.query + " " + rec.body + " " + rec.Header("X-Id")};
  });
  Request r = Get("/echo/" + PathEscape("a b") + "?" + EncodeQuery({{"b", "2"}, {"a", "x y"}}));
  r.method = "POST";
  r.body = "hello";
  r.headers = {{"X-Id", "7"}};
  auto got = Do(r);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "POST a=x+y&b=2 hello 7");
}

TEST_F(HttpTest, ConcurrentRequests) {
  server_.HandleFunc("GET", "/n", [](const RecordedRequest& rec) { return Reply{200, {}, rec.query}; });
  std::vector<std::thread> threads;
  std::vector<std::string> bodies(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto got = Do(Get("/n?" + std::to_string(i)));
      bodies[i] = got ? got->body : got.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bodies[i], std::to_string(i));
}

// Requests carrying one KeepAlive share a connection; without one each has
// its own. A kept connection the server closed is replaced unseen, and a
// request that finds the kept one in use goes on its own.
TEST_F(HttpTest, KeepAliveReusesOneConnection) {
  server_.HandleFunc("POST", "/push", [](const RecordedRequest& rec) { return Reply{200, {}, rec.body}; });
  server_.HandleFunc("POST", "/last", [](const RecordedRequest& rec) {
    return Reply{200, {{"Connection", "close"}}, rec.body};
  });
  auto send = [&](const std::string& path, std::string body, std::shared_ptr<KeepAlive> keep) {
    Request r = Get(path);
    r.method = "POST";
    r.body = std::move(body);
    r.keep_alive = std::move(keep);
    auto got = Do(r);
    return got ? got->body : got.error().message();
  };
  auto ports = [&] {
    std::vector<int> out;
    for (const auto& rec : server_.Requests()) out.push_back(rec.peer_port);
    return out;
  };

  auto keep = std::make_shared<KeepAlive>();
  EXPECT_EQ(send("/push", "1", keep), "1");
  EXPECT_EQ(send("/push", "2", keep), "2");
  EXPECT_EQ(send("/last", "3", keep), "3");
  EXPECT_EQ(send("/push", "4", keep), "4");
  EXPECT_EQ(send("/push", "5", nullptr), "5");
  EXPECT_EQ(send("/push", "6", nullptr), "6");
  auto p = ports();
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(p[0], p[1]);
  EXPECT_EQ(p[1], p[2]);
  EXPECT_NE(p[3], p[2]) << "the server closed that connection";
  EXPECT_NE(p[4], p[3]);
  EXPECT_NE(p[5], p[4]);

  std::vector<std::thread> threads;
  std::vector<std::string> bodies(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { bodies[i] = send("/push", std::to_string(i), keep); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bodies[i], std::to_string(i));
}

TEST(HttpClassify, KindsSurviveWrapping) {
  Error refused = Error::Wrap("Get \"http://x\"", Error("dial tcp 1.2.3.4:80: connect: connection refused"));
  EXPECT_EQ(ClassifyError(Error::Wrap("probe", refused)), FailureKind::kRefused);
  EXPECT_EQ(TransportMessage(Error::Wrap("probe", refused)), "dial tcp 1.2.3.4:80: connect: connection refused");
  Error timeout = Error::Wrap("Get \"http://x\"", Error("context deadline exceeded", ErrorKind::kTimeout));
  EXPECT_EQ(ClassifyError(Error::Wrap("probe", timeout)), FailureKind::kTimeout);
  EXPECT_EQ(ClassifyError(Error("tls: failed to verify certificate: x509: bad")), FailureKind::kTLS);
  EXPECT_EQ(ClassifyError(Error("dial tcp: lookup a.b: no such host")), FailureKind::kDNS);
  EXPECT_EQ(ClassifyError(Error("EOF")), FailureKind::kOther);
}

// ---------------------------------------------------------------------------
// URL helpers

// Reference outputs of Go's net/url, one JSON row per case.
std::vector<nlohmann::json> GoRows(const std::string& group) {
  std::ifstream in(VELTRIX_TESTDATA_DIR "/go-reference.jsonl");
  EXPECT_TRUE(in) << "tests/testdata/go-reference.jsonl is missing";
  std::vector<nlohmann::json> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto row = nlohmann::json::parse(line);
    if (row.value("group", "") == group) rows.push_back(row);
  }
  return rows;
}

// The next hop without a network: resolution, the method rule, the origin
// that decides whether credentials travel, and the refusals.
TEST(HttpRedirect, FollowRedirectDecidesTheNextHop) {
  auto first = ParseURL("https://api.example.test/v1/a?x=1");
  ASSERT_TRUE(first);
  struct Case {
    const char* from;
    const char* method;
    int status;
    const char* location;
    const char* url;  // "" when refused
    const char* next_method;
    bool drop_body;
    bool same_origin;
  } cases[] = {
      {"https://api.example.test/v1/a", "POST", 302, "b", "https://api.example.test/v1/b", "GET", true, true},
      {"https://api.example.test/v1/a", "POST", 307, "/c?k=v", "https://api.example.test/c?k=v", "POST", false, true},
      {"https://api.example.test/v1/a", "PUT", 308, "https://API.example.test:443/d", "https://API.example.test:443/d",
       "PUT", false, true},
      {"https://api.example.test/v1/a", "HEAD", 301, "//other.test/e", "https://other.test/e", "HEAD", true, false},
      {"https://api.example.test/v1/a", "GET", 303, "http://api.example.test/f", "http://api.example.test/f", "GET",
       true, false},
      {"https://api.example.test/v1/a", "DELETE", 302, "https://api.example.test:8443/g",
       "https://api.example.test:8443/g", "GET", true, false},
      {"https://api.example.test/v1/a", "GET", 302, "file:///etc/passwd", "", "", false, false},
      {"https://api.example.test/v1/a", "GET", 302, "ftp://files.example.test/x", "", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.location));
    auto from = ParseURL(c.from);
    ASSERT_TRUE(from);
    std::string named = "stale";
    auto r = FollowRedirect(*first, *from, c.method, c.status, c.location, &named);
    if (std::string(c.url).empty()) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), StartsWith("unsupported protocol scheme"));
      EXPECT_FALSE(named.empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(named.empty());
    EXPECT_EQ(r->url, c.url);
    EXPECT_EQ(r->next.String(), c.url);
    EXPECT_EQ(r->method, c.next_method);
    EXPECT_EQ(r->drop_body, c.drop_body);
    EXPECT_EQ(r->same_origin, c.same_origin);
  }
  std::string named;
  auto bad = FollowRedirect(*first, *first, "GET", 302, "http://[::1", &named);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("failed to parse Location header"));
  EXPECT_TRUE(named.empty());
}

TEST(HttpURL, EscapingMatchesGo) {
  auto query = GoRows("url.QueryEscape");
  auto path = GoRows("url.PathEscape");
  ASSERT_FALSE(query.empty());
  ASSERT_FALSE(path.empty());
  for (const auto& row : query) {
    std::string in = row["input"];
    EXPECT_EQ(QueryEscape(in), row["output"].get<std::string>()) << in;
    auto back = QueryUnescape(row["output"].get<std::string>());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, in);
  }
  for (const auto& row : path) {
    std::string in = row["input"];
    EXPECT_EQ(PathEscape(in), row["output"].get<std::string>()) << in;
  }
}

TEST(HttpURL, EncodeQueryMatchesGo) {
  auto rows = GoRows("url.Values.Encode");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["input"], "q,limit,type,token");
  std::vector<std::pair<std::string, std::string>> values = {
      {"q", "a b&c=d/é"}, {"limit", "500"}, {"type", "skill"}, {"token", "t+k~e-n._"}};
  EXPECT_EQ(EncodeQuery(values), rows[0]["output"].get<std::string>());
  // Values of one key keep their order.
  EXPECT_EQ(EncodeQuery({{"b", "2"}, {"a", "1"}, {"b", "1"}}), "a=1&b=2&b=1");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(HttpURL, QueryUnescapeRejectsBadEscapes) {
  for (std::string bad : {"%", "%4", "%zz", "a%G1"}) {
    auto got = QueryUnescape(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_THAT(got.error().message(), HasSubstr("invalid URL escape"));
  }
}

TEST(HttpURL, RedactURL) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://api.example.com/v1/x?token=secret", "https://api.example.com/v1/x"},
      {"https://user:pass@host:8443/p#frag", "https://host:8443/p"},
      {"http://host/p?a=1#f", "http://host/p"},
      {"http://host", "http://host"},
      {"ws://h/ws?token=t", "ws://h/ws"},
      {"not a url?token=secret", "not a url"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

TEST(HttpURL, ParseURL) {
  auto u = ParseURL("HTTPS://me@[::1]:8443/a/b%20c?x=1&y=2#top");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "me");
  EXPECT_EQ(u->host, "[::1]:8443");
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->path, "/a/b%20c");
  EXPECT_EQ(u->raw_query, "x=1&y=2");
  EXPECT_EQ(u->fragment, "top");
  EXPECT_EQ(u->String(), "https://me@[::1]:8443/a/b%20c?x=1&y=2#top");

  auto plain = ParseURL("http://example.com");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->host, "example.com");
  EXPECT_EQ(plain->Hostname(), "example.com");
  EXPECT_EQ(plain->Port(), "");
  EXPECT_EQ(plain->path, "");

  // Rebuilding a URL from its parts, as a WebSocket address is derived.
  auto base = ParseURL("http://example.com/a/b?token=old&x=1");
  ASSERT_TRUE(base);
  URL ws = *base;
  ws.scheme = "ws";
  ws.path = "/ws/terminal/register";
  ws.raw_query = "token=new&x=1";
  auto rows = GoRows("url.rebuild");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["input"], base->String());
  EXPECT_EQ(ws.String(), rows[0]["output"].get<std::string>());

  for (std::string bad : {"", "example.com/x", "://x", "1http://x", "http:x", "http://h:8x/", "http://[::1/",
                          "http://a b/", "http://h/\x01"}) {
    auto got = ParseURL(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Is(ErrorKind::kInvalidInput));
  }
  auto secret = ParseURL("http://h:bad/?token=secret");
  ASSERT_FALSE(secret);
  EXPECT_THAT(secret.error().message(), Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace veltrix::http

namespace veltrix::url {
namespace {

// The shared parser: structured failures that each caller words its own way.
TEST(URLParse, FailuresNameTheFaultAndThePiece) {
  struct Case {
    std::string raw;
    ParseErrorKind kind;
    std::string text;
    bool in_fragment;
    std::string message;
  };
  const std::vector<Case> cases = {
      {":x", ParseErrorKind::kMissingScheme, "", false, "missing protocol scheme"},
      {"a_b://x", ParseErrorKind::kFirstSegmentColon, "", false, "first path segment in URL cannot contain colon"},
      {"http://h\x7f", ParseErrorKind::kControlCharacter, "", false, "net/url: invalid control character in URL"},
      {"http://h/%zz", ParseErrorKind::kInvalidEscape, "%zz", false, "invalid URL escape \"%zz\""},
      {"http://h/%4", ParseErrorKind::kInvalidEscape, "%4", false, "invalid URL escape \"%4\""},
      {"http://h/#%zz", ParseErrorKind::kInvalidEscape, "%zz", true, "invalid URL escape \"%zz\""},
      {"http://a b/", ParseErrorKind::kInvalidHostChar, " ", false, "invalid character \" \" in host name"},
      {"http://[::1/", ParseErrorKind::kMissingBracket, "", false, "missing ']' in host"},
      {"http://h:8x/", ParseErrorKind::kInvalidPort, ":8x", false, "invalid port \":8x\" after host"},
      {"http://[::1]x/", ParseErrorKind::kInvalidPort, "x", false, "invalid port \"x\" after host"},
      {"http://a<b@h/", ParseErrorKind::kInvalidUserinfo, "", false, "net/url: invalid userinfo"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.raw);
    ASSERT_FALSE(got) << c.raw;
    EXPECT_EQ(got.error().kind, c.kind) << c.raw;
    EXPECT_EQ(got.error().text, c.text) << c.raw;
    EXPECT_EQ(got.error().in_fragment, c.in_fragment) << c.raw;
    EXPECT_EQ(got.error().Message(), c.message) << c.raw;
  }
}

// A printed URL parses back to the same print: a path that starts with "//"
// (from an escaped slash) never reads back as an authority.
TEST(URLParse, PrintReadsBackToTheSamePieces) {
  struct Case {
    const char* in;
    const char* printed;
  } cases[] = {
      // the written path is kept while it is a valid form of the path
      {"%2F/a", "%2F/a"},
      // a byte that must be escaped makes the print come from the path
      {"%2F/\xFFx@h", "/.//%FFx@h"},
      {"%2f%2F\xFF?q#f", "/.//%FF?q#f"},
      {"/%2F\xFF", "/.//%FF"},
      // with a scheme an empty authority is written in front
      {"x:/%2F\xFF", "x:////%FF"},
      {"//h/%2F\xFF", "//h//%FF"},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->String(), c.printed) << c.in;
    auto again = Parse(u->String());
    ASSERT_TRUE(again) << c.in;
    EXPECT_EQ(again->host, u->host) << c.in;
    EXPECT_EQ(again->String(), u->String()) << c.in;
  }
}

TEST(URLParse, KeepsDecodedAndWrittenPieces) {
  auto u = Parse("HTTPS://me:p%40ss@[::1]:8443/a%2Fb c?x=1#f%20g");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  ASSERT_TRUE(u->user);
  EXPECT_EQ(u->user->password, "p@ss");
  EXPECT_EQ(u->written.userinfo, "me:p%40ss");
  EXPECT_EQ(u->host, "[::1]:8443");
  EXPECT_EQ(u->path, "/a/b c");
  EXPECT_EQ(u->written.path, "/a%2Fb c");
  EXPECT_EQ(u->raw_query, "x=1");
  EXPECT_EQ(u->fragment, "f g");
  EXPECT_EQ(u->written.fragment, "f%20g");
  EXPECT_TRUE(u->has_authority);
  EXPECT_EQ(u->String(), "https://me:p%40ss@[::1]:8443/a/b%20c?x=1#f%20g");

  auto opaque = Parse("mailto:me@example.com");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->opaque, "me@example.com");
  EXPECT_FALSE(opaque->has_authority);
  EXPECT_EQ(opaque->String(), "mailto:me@example.com");
}

}  // namespace
}  // namespace veltrix::url
