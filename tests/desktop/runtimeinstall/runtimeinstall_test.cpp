/*
 * Runs the installer's download against fake HTTP servers on the loopback and checks three
 * results: the file on disk, the error text and the progress events. A request carries the URL,
 * destination, checksum, percentage range and a raw pointer to an Emitter, whose callback lets a
 * test record events or cancel midway. Bytes received are mapped onto the percentage range, and
 * the events are encoded as JSON, which the tests parse back. Further cases cover redirects, TLS
 * trust and bodies served from disk.
 */
#include "desktop/runtimeinstall/runtimeinstall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/http.h"
#include "fakes/fake_relay/fake_relay.h"
#include "fakes/http_server/http_server.h"

namespace veltrix::runtimeinstall {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The arrival time is kept beside the payload because the throttling test measures the gaps
// between events.
struct Recorded {
  std::string name;
  std::string payload;
  Clock::time_point at;
};

// The emitter's callback captures this, so a Sink must stay where it was created: a copy would
// still append to the first object's events. The list is declared before the emitter and therefore
// outlives it on destruction.
struct Sink {
  std::vector<Recorded> events;
  // The blanks around the name are deliberate input: the payloads are expected to say "claude"
  // without them.
  Emitter emitter{" claude ", nullptr, [this](const appctx::ContextPtr&, const std::string& n,
                                              const std::string& p) { events.push_back({n, p, Clock::now()}); }};
  std::vector<nlohmann::json> Parsed() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events) out.push_back(nlohmann::json::parse(e.payload));
    return out;
  }
};

class RuntimeInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    char tmpl[] = "/tmp/veltrix-ri-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // The URL is padded with blanks, so each test using this helper also covers trimming. The folder
  // sub is not created by SetUp, so the download has to create it. A null sink means no emitter;
  // otherwise the request points into the sink, which must live until the download returns.
  DownloadRequest Req(const std::string& path, Sink* sink) {
    DownloadRequest r;
    r.URL = "  " + server_.BaseURL() + path + " ";
    r.Destination = dir_ + "/sub/out.bin";
    r.Phase = "download";
    r.Message = "正在下载";
    r.StartPercent = 10;
    r.EndPercent = 82;
    r.emitter = sink != nullptr ? &sink->emitter : nullptr;
    return r;
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fakes::FakeHttpServer server_;
  std::string dir_;
};

TEST(ProgressEventTest, EncodingLeavesZeroCountsOut) {
  EXPECT_EQ(EncodeProgressEvent({"claude", "prepare", "准备", 5, 0, 0, 0}),
            R"({"runtime":"claude","phase":"prepare","message":"准备","percentage":5})");
  // Zero means left out, but -1 is a value of its own and is written: it stands for a total that
  // is not known.
  EXPECT_EQ(EncodeProgressEvent({"codex", "download", "m", 50, 10, -1, 3}),
            R"({"runtime":"codex","phase":"download","message":"m","percentage":50,"downloadedBytes":10,"totalBytes":-1,"bytesPerSecond":3})");
}

TEST(ProgressEventTest, PhaseTrimsAndClamps) {
  Sink sink;
  // Out-of-range percentages are pulled to the nearest limit, 120 to 100 and -5 to 0, and blanks
  // around phase and message are dropped.
  sink.emitter.Phase(" verify ", " 校验 ", 120);
  sink.emitter.Phase("install", "x", -5);
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].name, "runtime-install-progress");
  EXPECT_EQ(sink.events[0].payload, R"({"runtime":"claude","phase":"verify","message":"校验","percentage":100})");
  EXPECT_EQ(sink.events[1].payload, R"({"runtime":"claude","phase":"install","message":"x","percentage":0})");
  // Without an emit callback nothing happens.
  Emitter silent("codex", nullptr, nullptr);
  silent.Phase("prepare", "x", 1);
  EXPECT_EQ(clampPercentage(50), 50);
}

TEST_F(RuntimeInstallTest, SuccessWithDeclaredLength) {
  std::string body(300000, 'a');
  server_.Handle("GET", "/f", fakes::Reply{200, {}, body});
  Sink sink;
  auto r = Req("/f", &sink);
  // Blanks and capitals in the type, and a digest in capitals, must still match, so the comparison
  // cannot depend on letter case.
  r.ChecksumType = " SHA256 ";
  r.Checksum = crypto::SHA256Hex(body);
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (auto& ch : r.Checksum) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(DownloadToFile(nullptr, r)) ;
  EXPECT_EQ(Read(r.Destination.substr(0, r.Destination.size())), body);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/sub/out.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto ev = sink.Parsed();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev.front()["percentage"], 10);
  EXPECT_EQ(ev.front()["totalBytes"], 300000);
  // The first event precedes any data, so the zero byte count is left out, while the total is
  // already known from the declared length.
  EXPECT_FALSE(ev.front().contains("downloadedBytes"));
  // A finished download ends with two events at the end percentage. The one before last is a
  // progress report sent regardless of the interval; the last closes the phase and carries no
  // speed.
  const auto& forced = ev[ev.size() - 2];
  EXPECT_EQ(forced["percentage"], 82);
  EXPECT_EQ(forced["downloadedBytes"], 300000);
  EXPECT_EQ(ev.back()["percentage"], 82);
  EXPECT_FALSE(ev.back().contains("bytesPerSecond"));
  EXPECT_EQ(ev.back()["downloadedBytes"], 300000);
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("User-Agent"), "veltrix-installer");
}

TEST_F(RuntimeInstallTest, ChunkedWithoutLengthIsThrottled) {
  fakes::Reply rep;
  rep.headers = {{"Content-Type", "application/octet-stream"}};
  // Twelve pieces of 1000 bytes are sent without a declared length, so the total is reported as
  // -1.
  for (int i = 0; i < 12; ++i) rep.chunks.push_back(std::string(1000, 'x'));
  rep.chunk_delay = std::chrono::milliseconds(40);
  server_.Handle("GET", "/slow", rep);
  Sink sink;
  auto r = Req("/slow", &sink);
  r.UserAgent = "custom-agent";
  ASSERT_TRUE(DownloadToFile(nullptr, r));
  auto ev = sink.Parsed();
  ASSERT_GE(ev.size(), 4u);
  for (const auto& e : ev) EXPECT_EQ(e["totalBytes"], -1);
  // Without a total no share can be worked out, so the percentage stays at the start value, even
  // in the report before last, and jumps to 82 in the closing event.
  for (size_t i = 0; i + 1 < ev.size(); ++i) EXPECT_EQ(ev[i]["percentage"], 10) << i;
  EXPECT_EQ(ev.back()["percentage"], 82);
  EXPECT_EQ(ev.back()["downloadedBytes"], 12000);
  // The first event and the first chunk always report; the reports between
  // them and the two final events are at least 150 ms apart.
  for (size_t i = 2; i + 2 < sink.events.size(); ++i) {
    EXPECT_GE(sink.events[i].at - sink.events[i - 1].at, kProgressInterval) << i;
  }
  // 12 chunks 40 ms apart: far fewer reports than chunks.
  EXPECT_LT(ev.size(), 12u);
  EXPECT_EQ(server_.Requests().at(0).Header("User-Agent"), "custom-agent");
}

TEST_F(RuntimeInstallTest, PacedDownloadWithAnnouncedLengthMovesThePercentage) {
  fakes::Reply rep;
  rep.headers = {{"Content-Type", "application/octet-stream"}};
  for (int i = 0; i < 4; ++i) rep.chunks.push_back(std::string(1000, 'y'));
  // Each gap is longer than the reporting interval, so a piece is not swallowed by the throttle
  // and the percentage can be seen moving.
  rep.chunk_delay = kProgressInterval + std::chrono::milliseconds(20);
  rep.declare_length = true;
  server_.Handle("GET", "/paced", rep);
  Sink sink;
  auto r = Req("/paced", &sink);
  ASSERT_TRUE(DownloadToFile(nullptr, r));
  EXPECT_EQ(Read(r.Destination), std::string(4000, 'y'));
  auto ev = sink.Parsed();
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev.front()["percentage"], 10);
  for (const auto& e : ev) EXPECT_EQ(e["totalBytes"], 4000);
  // The first bytes always report, well before the end (the pieces are
  // paced): the share received maps onto 10..82.
  const int64_t first = ev[1]["downloadedBytes"].get<int64_t>();
  // The event is useful only if it falls strictly inside the body: at 0 or 4000 bytes the formula
  // below would give just an end of the range.
  ASSERT_GT(first, 0);
  ASSERT_LT(first, 4000);
  // The range 10 to 82 is 72 wide. With 1000 of 4000 bytes the result is 10 + 18 = 28; the cast
  // cuts off fractions.
  EXPECT_EQ(ev[1]["percentage"], 10 + static_cast<int>(72.0 * static_cast<double>(first) / 4000.0));
  EXPECT_GT(ev[1]["bytesPerSecond"].get<int64_t>(), 0);
  // Percentages may repeat but must not go backwards, including across the step to the two final
  // events.
  int last = 0;
  for (const auto& e : ev) {
    EXPECT_GE(e["percentage"].get<int>(), last) << e.dump();
    last = e["percentage"].get<int>();
  }
  EXPECT_EQ(ev.back()["percentage"], 82);
  EXPECT_EQ(ev.back()["downloadedBytes"], 4000);
}

TEST_F(RuntimeInstallTest, EqualPercentsStayFixed) {
  server_.Handle("GET", "/f", fakes::Reply{200, {}, std::string(5000, 'b')});
  Sink sink;
  auto r = Req("/f", &sink);
  // With start and end equal the range has zero width, so the share received adds nothing and
  // every event stays at 82.
  r.StartPercent = 82;
  r.EndPercent = 82;
  ASSERT_TRUE(DownloadToFile(nullptr, r));
  for (const auto& e : sink.Parsed()) EXPECT_EQ(e["percentage"], 82);
}

TEST_F(RuntimeInstallTest, FailureTable) {
  // The error text quotes just the start of the body. The first 4096 bytes are taken and then
  // trimmed, so the leading blank goes and 4095 characters remain, as the 404 case expects.
  std::string big(10000, 'e');
  big[0] = ' ';
  server_.Handle("GET", "/404", fakes::Reply{404, {}, big});
  server_.Handle("GET", "/ok", fakes::Reply{200, {}, "payload"});
  struct Case {
    const char* name;
    std::string url;
    std::string dest;
    std::string ctype;
    std::string csum;
    std::string want;  // "" = success
    bool file_left;
  };
  std::string dest = dir_ + "/d/f";
  std::string good = crypto::SHA256Hex("payload");
  // Only a non-blank sha256 digest is compared: a sha512 type or a blank checksum lets the
  // download through and keeps the file, while a mismatch must leave no file behind.
  std::vector<Case> cases = {
      {"blank url", " ", dest, "", "", "missing download url", false},
      {"blank destination", server_.BaseURL() + "/ok", "  ", "", "", "missing destination path", false},
      {"404", server_.BaseURL() + "/404", dest, "", "", "download returned status 404: " + big.substr(1, 4095),
       false},
      {"mismatch", server_.BaseURL() + "/ok", dest, "sha256", std::string(64, '0'), "checksum mismatch", false},
      {"sha512 skips", server_.BaseURL() + "/ok", dest, "sha512", std::string(64, '0'), "", true},
      {"blank checksum skips", server_.BaseURL() + "/ok", dest, "sha256", "  ", "", true},
      {"match", server_.BaseURL() + "/ok", dest, "sha256", " " + good + " ", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting without the folder keeps a file from an earlier successful case from being mistaken
    // for a leftover of this one.
    stdfs::remove_all(dir_ + "/d");
    DownloadRequest r;
    r.URL = c.url;
    r.Destination = c.dest;
    r.ChecksumType = c.ctype;
    r.Checksum = c.csum;
    auto got = DownloadToFile(nullptr, r);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
    EXPECT_EQ(stdfs::exists(dest), c.file_left);
    // No temporary file is left beside the destination.
    if (stdfs::exists(dir_ + "/d")) {
      size_t n = 0;
      // Counts the entries not named f, so a partial file under another name is caught after both
      // success and failure.
      for (auto& e : stdfs::directory_iterator(dir_ + "/d")) n += e.path().filename() == "f" ? 0 : 1;
      EXPECT_EQ(n, 0u);
    }
  }
}

TEST_F(RuntimeInstallTest, CancelStopsAndRemoves) {
  fakes::Reply rep;
  rep.headers = {{"Content-Type", "application/octet-stream"}};
  for (int i = 0; i < 100; ++i) rep.chunks.push_back(std::string(100, 'c'));
  rep.chunk_delay = std::chrono::milliseconds(50);
  server_.Handle("GET", "/slow", rep);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  Sink sink;
  auto r = Req("/slow", &sink);
  bool cancelled_once = false;
  // The flag is raised from inside the first progress event, so the cancellation arrives while the
  // download is under way and not before it starts.
  Emitter canceller("claude", nullptr, [&](const appctx::ContextPtr&, const std::string&, const std::string&) {
    if (!cancelled_once) {
      cancelled_once = true;
      cancel->store(true);
    }
  });
  // Replaces the emitter that Req took from the sink, so events reach the canceller and the sink
  // stays empty.
  r.emitter = &canceller;
  auto t0 = Clock::now();
  auto got = DownloadToFile(cancel, r);
  // Far sooner than the 5 s the whole body would take.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrorKind::kCancelled)) << got.error().message();
  EXPECT_FALSE(stdfs::exists(r.Destination));
}

TEST_F(RuntimeInstallTest, RedirectsAreJudgedPerHop) {
  // A second server listens on its own port, and that alone makes it another origin although the
  // host is the same.
  fakes::FakeHttpServer other;
  ASSERT_TRUE(other.Start());
  other.Handle("GET", "/elsewhere", fakes::Reply{200, {}, "far"});
  server_.Handle("GET", "/same", fakes::Reply{302, {{"Location", "/ok"}}, ""});
  // A Location without a leading slash is resolved against the current URL, so "ok" seen from /rel
  // becomes /ok.
  server_.Handle("GET", "/rel", fakes::Reply{307, {{"Location", "ok"}}, ""});
  server_.Handle("GET", "/away", fakes::Reply{302, {{"Location", other.BaseURL() + "/elsewhere"}}, ""});
  server_.Handle("GET", "/file", fakes::Reply{302, {{"Location", "file:///etc/passwd"}}, ""});
  server_.Handle("GET", "/loop", fakes::Reply{302, {{"Location", "/loop"}}, ""});
  server_.Handle("GET", "/ok", fakes::Reply{200, {}, "near"});
  struct Case {
    const char* path;
    bool same_origin_only;
    std::string want;  // the file's content, or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"/same", true, "near", true},
      {"/rel", true, "near", true},
      {"/away", false, "far", true},
      {"/away", true, "refusing redirect to another origin", false},
      {"/file", false, "unsupported protocol scheme \"file\"", false},
      {"/loop", false, "stopped after 10 redirects", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.same_origin_only ? " same origin" : ""));
    auto r = Req(c.path, nullptr);
    r.SameOriginOnly = c.same_origin_only;
    // Requests in this table share one destination, so an old file must go first; otherwise it
    // could pass for a result or fail the check that nothing was written.
    stdfs::remove(dir_ + "/sub/out.bin");
    auto got = DownloadToFile(nullptr, r);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(Read(r.Destination), c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_FALSE(stdfs::exists(r.Destination));
    }
  }
}

TEST_F(RuntimeInstallTest, HttpsNeverFallsBackToHttp) {
  auto certs = fakes::MakeTestCertificates(dir_, {"localhost"}, {"127.0.0.1"});
  fakes::FakeHttpServer tls(certs.certFile, certs.keyFile);
  ASSERT_TRUE(tls.Start());
  ASSERT_EQ(tls.BaseURL().rfind("https://127.0.0.1:", 0), 0u) << tls.BaseURL();
  const std::string tls_port = std::to_string(tls.Port());
  // server_ is the plain http server on the loopback.
  server_.Handle("GET", "/plain", fakes::Reply{200, {}, "plain"});
  tls.Handle("GET", "/down", fakes::Reply{302, {{"Location", server_.BaseURL() + "/plain"}}, ""});
  // Host and port are unchanged here and only the scheme differs, so a check that compared just
  // host and port would let this redirect through.
  tls.Handle("GET", "/down-same-port", fakes::Reply{301, {{"Location", "http://127.0.0.1:" + tls_port + "/ok"}}, ""});
  tls.Handle("GET", "/up", fakes::Reply{307, {{"Location", tls.BaseURL() + "/ok"}}, ""});
  tls.Handle("GET", "/ok", fakes::Reply{200, {}, "secure"});
  struct Case {
    const char* name;
    const char* path;
    bool trusted;  // the test CA is handed over
    bool same_origin_only;
    std::string want;  // the file's content, or the error ("" for a TLS failure)
    bool ok;
  };
  // The /down redirect breaks two rules when same origin is also demanded, yet the same message is
  // expected: the step down from https is judged before the origin.
  const std::vector<Case> cases = {
      {"https to https", "/up", true, true, "secure", true},
      {"https to http elsewhere", "/down", true, false, "refusing redirect from https to http", false},
      {"https to http elsewhere, same origin only", "/down", true, true, "refusing redirect from https to http",
       false},
      {"https to http on the same port", "/down-same-port", true, false, "refusing redirect from https to http",
       false},
      {"the system's trust anchors refuse the test CA", "/ok", false, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir_ + "/sub");
    // The request counts below are per case, so those of the previous case must be cleared.
    tls.ClearRequests();
    Sink sink;
    DownloadRequest r;
    r.URL = tls.BaseURL() + c.path;
    r.Destination = dir_ + "/sub/out.bin";
    r.SameOriginOnly = c.same_origin_only;
    r.StartPercent = 10;
    r.EndPercent = 82;
    r.emitter = &sink.emitter;
    if (c.trusted) r.CAFile = certs.caFile;
    auto got = DownloadToFile(nullptr, r);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(Read(r.Destination), c.want);
      // One request for the redirect and one for its target.
      EXPECT_EQ(tls.Requests().size(), 2u);
      continue;
    }
    ASSERT_FALSE(got);
    if (c.want.empty()) {
      // The wording of a TLS failure is left open, so the error's class is checked instead. The
      // handshake fails before a request is sent, which is why the server has recorded none.
      EXPECT_EQ(http::ClassifyError(got.error()), http::FailureKind::kTLS) << got.error().message();
      EXPECT_TRUE(tls.Requests().empty());
    } else {
      EXPECT_EQ(got.error().message(), c.want);
      // Just the first hop was requested; the refusal comes before the next address is contacted.
      EXPECT_EQ(tls.Requests().size(), 1u);
    }
    // Nothing written, nothing reported, and the http server never asked.
    EXPECT_FALSE(stdfs::exists(r.Destination));
    // The folder may or may not have been created by the time of the failure; if it exists, it
    // must hold no partial file.
    if (stdfs::exists(dir_ + "/sub")) {
      EXPECT_TRUE(stdfs::is_empty(dir_ + "/sub"));
    }
    EXPECT_TRUE(sink.events.empty());
  }
  // Checked after the whole table, because two of the redirects point at this server and neither
  // may reach it.
  EXPECT_TRUE(server_.Requests().empty());
}

// Bodies served from a file on disk come out whole, whatever the file's
// size against the piece size.
TEST_F(RuntimeInstallTest, FileBodiesArriveWhole) {
  const size_t piece = 4096;
  // The sizes sit on both sides of the piece boundary: empty, one byte, 4095, 4096, 4097, then
  // exactly three pieces and three pieces plus a remainder of 17.
  for (size_t size : {size_t{0}, size_t{1}, piece - 1, piece, piece + 1, 3 * piece, 3 * piece + 17}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    // The value changes from byte to byte and wraps at 256, so a lost or doubled byte changes the
    // content and its checksum.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 131 + 7);
    const std::string file = dir_ + "/served.bin";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    fakes::Reply rep;
    rep.body_file = file;
    rep.file_chunk_size = piece;
    server_.Handle("GET", "/disk", rep);
    auto r = Req("/disk", nullptr);
    r.ChecksumType = "sha256";
    r.Checksum = crypto::SHA256Hex(content);
    auto got = DownloadToFile(nullptr, r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Read(r.Destination), content);
  }
  // A body file that does not exist makes the fake server answer 404, and its text is quoted in
  // the download's error.
  fakes::Reply gone;
  gone.body_file = dir_ + "/absent.bin";
  server_.Handle("GET", "/gone", gone);
  auto got = DownloadToFile(nullptr, Req("/gone", nullptr));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "download returned status 404: 404 page not found");
}

}  // namespace
}  // namespace veltrix::runtimeinstall
