/*
 * Starts the fake app-server as a real process and checks the path from launch through the
 * websocket connection to the end of its process group. Most cases write a scenario, call
 * startCodexAppServer, exchange frames through codexFrameInput and codexFrameReader on the shared
 * connection, then stop it. What the program saw is read back from files in the record folder.
 * Failed starts must leave neither live processes nor socket folders behind. The last test checks
 * the choice of socket folder without starting a process.
 */
#include "remote/codex/codex_transport.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "remote/codex/codex_rpc.h"
#include "support/procs.h"

namespace veltrix::remote {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A file that cannot be opened reads as an empty string, so a missing record shows up as a failed
// comparison.
std::string readFile(const std::string& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A process that is still listed but no longer Live() does not keep the group alive.
bool groupGone(pid_t group) {
  for (const auto& p : testprocs::AllProcesses()) {
    if (p.pgrp == group && p.Live()) return false;
  }
  return true;
}

// Used for processes that may sit outside the app-server's group, where groupGone would not see
// them.
bool pidGone(pid_t pid) {
  for (const auto& p : testprocs::AllProcesses()) {
    if (p.pid == pid) return !p.Live();
  }
  return true;
}

// Waits up to a bound for a condition (no fixed sleeps).
template <class F>
bool eventually(F f, milliseconds bound = milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // passes.
  return f();
}

// Gives each test its own runtime and record folders. Because the runtime folder starts empty, a
// test can prove that socket folders were removed by checking that it is empty again.
class CodexTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "codex-transport-XXXXXX").string();
    // mkdtemp replaces the X characters inside the string's own buffer, so root_ can be taken only
    // after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    runtime_ = root_ + "/run";
    // The mode must be private: a runtime folder with mode 0755 is passed over for the socket
    // folder, and the path checks below would fail.
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    rec_ = root_ + "/rec";
    saved_runtime_ = env::Get("XDG_RUNTIME_DIR");
    env::Set("XDG_RUNTIME_DIR", runtime_);
    env::Set("FAKE_CODEX_RECORD_DIR", rec_);
  }
  void TearDown() override {
    env::Set("XDG_RUNTIME_DIR", saved_runtime_);
    env::Unset("FAKE_CODEX_SCENARIO");
    env::Unset("FAKE_CODEX_RECORD_DIR");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void scenario(const std::string& text) {
    std::string path = root_ + "/scenario";
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // program is started. A second call in the same test replaces the scenario.
    std::ofstream(path) << text;
    env::Set("FAKE_CODEX_SCENARIO", path);
  }

  codexAppServerOptions options() {
    codexAppServerOptions o;
    // The two extra arguments let a test see that the caller's arguments come before the ones
    // added at launch.
    o.argv = {FAKE_CODEX_PATH, "--extra", "x"};
    o.cwd = root_;
    o.dialTimeout = milliseconds(10000);
    return o;
  }

  // Stops as the session does: close the connection, SIGTERM with a
  // grace, then the waiter kills the group.
  static void stop(codexAppServer& s, milliseconds grace = milliseconds(200)) {
    // Leaves s.proc set. The socket folder lives as long as that object, so tests that check for
    // its removal must reset it afterwards.
    s.conn->Close();
    s.proc->Terminate(grace);
    s.proc->WaitExit();
  }

  std::string root_, runtime_, rec_, saved_runtime_;
};

TEST_F(CodexTransport, PrivateSocketFolderCallsAndCleanStop) {
  // The doubled backslash puts a literal \n into the scenario, so one message carries two lines.
  // The last entry is an empty message.
  scenario(
      "reply initialize {\"userAgent\":\"fake\"}\n"
      "after initialize {\"method\":\"a\"}\\n{\"method\":\"b\"}\n"
      "after initialize \n");
  auto started = startCodexAppServer(options());
  ASSERT_TRUE(started) << started.error().message();
  codexAppServer s = std::move(*started);
  // The folder: fresh, ours, 0700, in the runtime folder; the address fits.
  ASSERT_FALSE(s.socketDir.empty());
  EXPECT_THAT(s.socketDir, StartsWith(runtime_ + "/"));
  struct stat st;
  ASSERT_EQ(::lstat(s.socketDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(s.url, "unix://" + s.socketDir + "/app.sock");
  EXPECT_LT(s.url.size() - 7, 107u);
  EXPECT_EQ(readFile(rec_ + "/run-1/argv"), "--extra\nx\napp-server\n--listen\n" + s.url + "\n");

  codexFrameInput in(s.conn);
  codexFrameReader reader(s.conn);
  auto r = codexCallSync(in, reader, "initialize", R"({"clientInfo":{"name":"n","version":"0.0.0"}})",
                         milliseconds(10000));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, R"({"userAgent":"fake"})");
  // A message of two lines gives two lines; an empty one gives nothing.
  auto a = reader.Next();
  ASSERT_EQ(a.status, lineReader::Status::kLine);
  EXPECT_EQ(a.line, R"({"method":"a"})");
  auto b = reader.Next();
  ASSERT_EQ(b.status, lineReader::Status::kLine);
  EXPECT_EQ(b.line, R"({"method":"b"})");
  // A blank write sends nothing.
  ASSERT_TRUE(in.Write("   \n"));
  ASSERT_TRUE(in.Write("{\"id\":\"x\",\"method\":\"ping\"}\n"));
  // Getting the ping reply as the very next line shows that the empty message and the blank write
  // both left nothing to read.
  auto pong = reader.Next();
  ASSERT_EQ(pong.status, lineReader::Status::kLine);
  EXPECT_EQ(pong.line, R"({"id":"x","result":{}})");

  in.Close();
  EXPECT_TRUE(in.closed());
  auto w = in.Write("{}\n");
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().message(), HasSubstr("closed pipe"));
  // Closing the input ends the reader as well, since both use the same connection.
  EXPECT_EQ(reader.Next().status, lineReader::Status::kEnd);

  // Both values are copied now because the process object is reset below. The pid also serves as
  // the group id.
  pid_t group = s.proc->pid();
  std::string dir = s.socketDir;
  stop(s);
  EXPECT_TRUE(eventually([&] { return groupGone(group); }));
  s.proc.reset();
  EXPECT_FALSE(fs::exists(dir));
  // Every frame the app-server got, as sent (no line feed, no blank frame).
  std::string frames = readFile(rec_ + "/run-1/frames.jsonl");
  // The pattern must match the whole text, including its line feeds, so any additional recorded
  // frame fails the test. Only the number in the bootstrap id may vary.
  EXPECT_THAT(frames, ::testing::MatchesRegex(
                          R"(\{"id":"bootstrap-[0-9]+","method":"initialize","params":\{"clientInfo":\{"name":"n","version":"0.0.0"\}\}\}
\{"id":"x","method":"ping"\}
)"));
}

TEST_F(CodexTransport, FallsBackToLoopbackOnlyWhenUnixIsRefused) {
  // The first run is told to listen on a unix socket and refuses. The second run gets a loopback
  // address, which is why the records are checked under run-1 and run-2.
  scenario("refuse_unix\n");
  auto started = startCodexAppServer(options());
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_THAT(started->url, ::testing::MatchesRegex(R"(ws://127\.0\.0\.1:[0-9]+)"));
  EXPECT_TRUE(started->socketDir.empty());
  EXPECT_THAT(readFile(rec_ + "/run-1/listen"), StartsWith("unix://"));
  EXPECT_EQ(readFile(rec_ + "/run-2/listen"), started->url);
  // The first folder is gone already.
  EXPECT_TRUE(fs::is_empty(runtime_));
  codexFrameInput in(started->conn);
  codexFrameReader reader(started->conn);
  ASSERT_TRUE(codexCallSync(in, reader, "initialize", "{}", milliseconds(10000)));
  pid_t group = started->proc->pid();
  stop(*started);
  EXPECT_TRUE(eventually([&] { return groupGone(group); }));

  // A program that fails for another reason is not started again.
  scenario("accept_late 100000\n");
  auto opts = options();
  // The shell takes the last "sh" as its own name and whatever is appended at launch as positional
  // parameters, so it simply exits with 3.
  opts.argv = {"/bin/sh", "-c", "exit 3", "sh"};
  auto failed = startCodexAppServer(opts);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("exit status 3"));
  // The failed start must also have removed the socket folder it made.
  EXPECT_TRUE(fs::is_empty(runtime_));
}

TEST_F(CodexTransport, ForeignListenerIsRefused) {
  scenario("foreign\n");
  auto started = startCodexAppServer(options());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), ErrorKind::kPermission);
  EXPECT_THAT(started.error().message(), HasSubstr("not in the app-server's process group"));
  // A refused start returns no server object, so the pids have to come from the fake's records.
  pid_t fake = std::stoi(readFile(rec_ + "/run-1/pid"));
  pid_t foreign = std::stoi(readFile(rec_ + "/run-1/foreign.pid"));
  // The foreign listener is outside the group, so it needs its own check by pid.
  EXPECT_TRUE(eventually([&] { return groupGone(fake) && pidGone(foreign); }));
  EXPECT_TRUE(fs::is_empty(runtime_));
}

TEST_F(CodexTransport, DialWaitsForALateListenerAndGivesUpOnAMissingOne) {
  // The delay of 600 is well within the 10000 ms dial timeout from options(), so the dial must
  // keep trying until the listener appears.
  scenario("accept_late 600\n");
  auto late = startCodexAppServer(options());
  ASSERT_TRUE(late) << late.error().message();
  pid_t group = late->proc->pid();
  stop(*late);
  EXPECT_TRUE(eventually([&] { return groupGone(group); }));
  late->proc.reset();  // the socket folder goes with the process

  scenario("accept_late 100000\n");
  auto opts = options();
  opts.dialTimeout = milliseconds(400);
  pid_t fake = -1;
  // The start is meant to fail and return no process, so this callback is the only way for the
  // test to learn the pid.
  opts.onStarted = [&](const std::shared_ptr<agentProcess>& p) { fake = p->pid(); };
  auto start = std::chrono::steady_clock::now();
  auto missing = startCodexAppServer(opts);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("websocket connect"));
  // Far above the 400 ms dial timeout, to leave room for ending the group, but below the 10000 ms
  // default, so ignoring the shorter timeout would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  // A pid still at -1 would mean the callback never ran, and the group check below would prove
  // nothing. That check does not poll, because the group must be gone by the time the start
  // returns.
  ASSERT_GT(fake, 0);
  // The failed dial killed and reaped the group.
  EXPECT_TRUE(groupGone(fake));
  EXPECT_TRUE(fs::is_empty(runtime_));
}

TEST_F(CodexTransport, StopEndsAStubbornGroup) {
  // SIGTERM alone cannot end this group, so the stop has to go on to the kill once its grace has
  // passed.
  scenario("ignore_sigterm\ngrandchild\n");
  auto started = startCodexAppServer(options());
  ASSERT_TRUE(started) << started.error().message();
  pid_t group = started->proc->pid();
  // The grandchild must exist before the stop, or the test would pass without having tested it.
  ASSERT_TRUE(eventually([&] { return fs::exists(rec_ + "/run-1/grandchild.pid"); }));
  pid_t grandchild = std::stoi(readFile(rec_ + "/run-1/grandchild.pid"));
  stop(*started, milliseconds(100));
  EXPECT_TRUE(eventually([&] { return groupGone(group) && pidGone(grandchild); }));
}

TEST_F(CodexTransport, OverlongMessageIsSkippedAndReadingGoesOn) {
  // 5000 characters exceed the limit of 1024 set below, while the initialize reply and the small
  // message stay under it.
  std::string big(5000, 'x');
  scenario("after initialize {\"method\":\"big\",\"params\":\"" + big + "\"}\nafter initialize {\"method\":\"small\"}\n");
  auto opts = options();
  opts.ws.max_message = 1024;
  auto started = startCodexAppServer(opts);
  ASSERT_TRUE(started) << started.error().message();
  codexFrameInput in(started->conn);
  codexFrameReader reader(started->conn);
  ASSERT_TRUE(codexCallSync(in, reader, "initialize", "{}", milliseconds(10000)));
  // The oversized message is reported once as skipped instead of ending the stream, so the next
  // read still finds the small one.
  auto skipped = reader.Next();
  EXPECT_EQ(skipped.status, lineReader::Status::kSkipped);
  auto next = reader.Next();
  ASSERT_EQ(next.status, lineReader::Status::kLine);
  EXPECT_EQ(next.line, R"({"method":"small"})");
  stop(*started);
}

TEST(CodexSocketDir, FallsBackWhenTheRuntimeFolderIsNotPrivate) {
  std::string saved = env::Get("XDG_RUNTIME_DIR");
  std::string tmpl = (fs::temp_directory_path() / "codex-open-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // mkdtemp creates the folder with mode 0700, which would count as private, so it is opened up on
  // purpose.
  ASSERT_EQ(::chmod(tmpl.c_str(), 0755), 0);
  // Three unusable values: a folder open to others, a relative path and an empty one. Each must
  // still give a fresh 0700 folder somewhere else.
  for (const std::string& runtime : {tmpl, std::string("relative"), std::string()}) {
    SCOPED_TRACE(runtime);
    env::Set("XDG_RUNTIME_DIR", runtime);
    auto dir = makeCodexSocketDir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_THAT(*dir, ::testing::Not(StartsWith(tmpl)));
    struct stat st;
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    removeCodexSocketDir(*dir);
    EXPECT_FALSE(fs::exists(*dir));
  }
  env::Set("XDG_RUNTIME_DIR", saved);
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace veltrix::remote
