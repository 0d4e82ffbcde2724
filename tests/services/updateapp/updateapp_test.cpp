/*
 * Tests the self-update from the check for a new version to the start of the new program. Whole
 * installations run in a child process, the update driver placed in a made-up installed root,
 * because success ends the process; refusals and the check itself run on a Service inside the
 * test. The fixture gives each test its own folder, signing key and fake server, and points TMPDIR
 * and the update server address at them. A test first makes the installed root, then serves a
 * release, and then runs the driver or calls the service, which accepts a download only after a
 * check has offered it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/process.h"
#include "base/signature.h"
#include "services/updateapp/updateapp.h"
#include "fakes/fake_service/fake_service.h"
#include "foundation/buildconfig/buildconfig.h"
#include "hotupdater/manifest.h"
#include "support/procs.h"
#include "support/zip_writer.h"

namespace veltrix::updateapp {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Polls every 20 ms. The condition is tried once more after the bound, so a change during the last
// sleep still counts.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds bound = 30s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// A missing file reads as an empty string, so callers that must tell the two apart check for
// existence first.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Makes the parent folders as needed. The mode is set by chmod after writing, so the umask does
// not change it.
void Write(const std::string& path, const std::string& content, mode_t mode = 0644) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

class UpdateAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be an array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/veltrix-updateapp-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    stdfs::create_directories(dir_ + "/tmp");
    // The service makes its working folder under TMPDIR; UpdateFolder looks for it there.
    env::Set("TMPDIR", dir_ + "/tmp");
    auto pair = signature::GenerateKeyPair();
    ASSERT_TRUE(pair);
    key_ = *pair;
    // The download address is relative here, but the service reports it with the server's address
    // in front.
    ASSERT_TRUE(fake_.LoadScenario(R"({"update": {"version": "1.5.0", "downloadUrl": "/releases/v1.5.0.zip"}})"));
    ASSERT_TRUE(fake_.Start());
    // This override reaches only the test process. The driver gets the address and the key on its
    // command line.
    buildconfig::OverrideUpdateServerURLForTest(fake_.BaseURL());
  }
  void TearDown() override {
    // The overrides belong to the whole process and would otherwise carry over into the next test.
    buildconfig::OverrideUpdateServerURLForTest("");
    buildconfig::OverrideUpdatePublicKeyForTest(std::nullopt);
    env::ResetOverridesForTest();
    fake_.Stop();
    stdfs::remove_all(dir_);
  }

  // The installed root: the driver as its program and the real updater.
  std::string MakeInstalled() {
    std::string root = dir_ + "/opt/Veltrix";
    stdfs::create_directories(root + "/bin");
    stdfs::create_directories(root + "/libexec");
    stdfs::copy_file(UPDATE_DRIVER, root + "/bin/veltrix");
    stdfs::copy_file(std::string(VELTRIX_BINARY_DIR) + "/libexec/updater", root + "/libexec/updater");
    // The manifest describes the files under the root, so it is built only after both programs are
    // in place. It carries the version of this build, older than the 1.5.0 on offer.
    auto manifest = hotupdater::BuildManifest(root, {"veltrix", buildconfig::Version()});
    EXPECT_TRUE(manifest);
    Write(root + "/MANIFEST", *manifest);
    return root;
  }
  // A signed new root whose program writes a marker saying whether the
  // driver was still running when it started; zipped and served.
  void ServeRelease(bool with_program = true) {
    std::string root = dir_ + "/release/Veltrix";
    if (with_program) {
      // The script uses kill -0, which sends no signal and only asks whether the old process
      // exists. It writes the marker under another name and then moves it, so a waiting test never
      // reads half a file.
      Write(root + "/bin/veltrix",
            "#!/bin/sh\nold=$(cat '" + dir_ +
                "/driver.pid')\n"
                "if kill -0 \"$old\" 2>/dev/null; then s=alive; else s=gone; fi\n"
                "echo \"started $s\" > '" +
                dir_ + "/marker.tmp' && mv '" + dir_ + "/marker.tmp' '" + dir_ + "/marker'\n",
            0755);
    } else {
      // A root that is properly signed but lacks bin/veltrix, so the failure comes from the
      // replacement step and not from the signature.
      Write(root + "/bin/helper", "#!/bin/sh\n", 0755);
    }
    Write(root + "/libexec/updater", Read(std::string(VELTRIX_BINARY_DIR) + "/libexec/updater"), 0755);
    Write(root + "/share/notes.txt", "1.5.0\n");
    // Signing follows the last write to the tree and comes before zipping, so that the archive
    // carries the signature and the files it was made for.
    ASSERT_TRUE(hotupdater::SignRoot(root, key_.private_pem, {"veltrix", "1.5.0"}));
    std::string zip = dir_ + "/release.zip";
    ASSERT_TRUE(testzip::WriteZip(zip, testzip::TreeEntries(root, "Veltrix")));
    fake_.ServeFile("/releases/v1.5.0.zip", Read(zip));
  }
  // Runs the driver as the installed program; its exit status.
  int RunDriver(const std::string& root) {
    // Negative results are the harness's own: -1 not started, -2 still running after 120 s, -3 no
    // exit status. Other values come from the driver.
    process::Options o;
    o.argv = {root + "/bin/veltrix", "--server",  fake_.BaseURL(),     "--key", key_.public_hex, "--events",
              dir_ + "/events",      "--pidfile", dir_ + "/driver.pid"};
    // The working folder also marks the process: the scan for leftovers picks processes by a
    // current folder under dir_.
    o.cwd = dir_;
    o.env = env::Environ();
    auto child = process::Spawn(o);
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    if (!child) return -1;
    if (!child->WaitFor(120s)) return -2;
    auto st = child->Wait();
    return st ? st->code : -3;
  }
  // The "update-progress" percentages the driver saw, and the last record.
  std::vector<int> Percentages(nlohmann::json* last = nullptr) {
    std::vector<int> out;
    std::istringstream in(Read(dir_ + "/events"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("update-progress ", 0) != 0) continue;
      // The prefix "update-progress " has 16 characters, so the rest of the line is the JSON
      // payload.
      auto j = nlohmann::json::parse(line.substr(16));
      out.push_back(j["percentage"].get<int>());
      // Overwritten on each record, so the last one remains; without any record it is left
      // untouched.
      if (last) *last = j;
    }
    return out;
  }
  std::string UpdateFolder() {
    // Returns the first match, or an empty string when no update got far enough to make a folder.
    for (auto& e : stdfs::directory_iterator(dir_ + "/tmp")) {
      if (e.path().filename().string().rfind("veltrix-update-", 0) == 0 && e.is_directory()) return e.path();
    }
    return "";
  }
  // Options for a service inside the test process. The executable path is chosen by the test,
  // since it decides whether the service sees an installed copy, and an exit request becomes a
  // test failure instead of ending the run.
  Options ServiceOptions(const std::string& exe) {
    Options o;
    o.EmbeddedUpdateLua = std::string(EmbeddedUpdateLua());
    o.Executable = [exe] { return exe; };
    o.Exit = [] { ADD_FAILURE() << "the process was asked to exit"; };
    o.Delays = {0ms, 0ms, 0ms};
    return o;
  }

  std::string dir_;
  signature::KeyPair key_;
  fakes::FakeService fake_;
};

TEST_F(UpdateAppTest, InstallsTheNewRootAndRelaunchesAfterTheOldProcessEnded) {
  std::string root = MakeInstalled();
  const std::string old_program = Read(root + "/bin/veltrix");
  ServeRelease();
  ASSERT_EQ(RunDriver(root), 0) << Read(dir_ + "/events");
  // The driver's exit comes before the new program starts, so the marker has to be awaited.
  ASSERT_TRUE(WaitUntil([&] { return stdfs::exists(dir_ + "/marker"); })) << "the new program never started";
  EXPECT_EQ(Read(dir_ + "/marker"), "started gone\n");
  EXPECT_EQ(Read(root + "/share/notes.txt"), "1.5.0\n");
  std::string folder = UpdateFolder();
  ASSERT_FALSE(folder.empty());
  // The backup must hold the old root untouched: its program matches the earlier bytes, and the
  // file that only the release has is absent.
  EXPECT_EQ(Read(folder + "/backup/Veltrix/bin/veltrix"), old_program);
  EXPECT_FALSE(stdfs::exists(folder + "/backup/Veltrix/share/notes.txt"));

  nlohmann::json last;
  std::vector<int> got = Percentages(&last);
  ASSERT_GE(got.size(), 12u) << Read(dir_ + "/events");
  EXPECT_EQ(got.front(), 0);
  std::vector<int> tail(got.end() - 10, got.end());
  // The last ten steps are fixed, with 85 and 100 each reported twice. How many come before them
  // depends on the download, so those are only held to 70 or less.
  EXPECT_EQ(tail, (std::vector<int>{70, 72, 75, 85, 85, 95, 96, 98, 100, 100}));
  // Adding 10 to the index avoids an unsigned subtraction. With 12 records, indexes 0 and 1 are
  // checked.
  for (size_t i = 0; i + 10 < got.size(); ++i) EXPECT_LE(got[i], 70);
  EXPECT_EQ(last["message"], "更新完成");
  EXPECT_EQ(last["detail"], "更新完成，准备重启...");
  // The request for the archive carried the words of this platform.
  auto checks = fake_.RequestsTo("GET", "/api/version/latest");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_NE(checks[0].query.find("platform=linux&arch=amd64"), std::string::npos);

  // The updater may outlive the driver for a while, so the scan repeats until no live process has
  // its current folder under dir_.
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& p : testprocs::AllProcesses(true)) {
      if (p.Live() && p.cwd.rfind(dir_, 0) == 0) return false;
    }
    return true;
  })) << "a process was left in the test folder";
}

TEST_F(UpdateAppTest, AFailedReplacementKeepsTheOldRootAndTheProcessRuns) {
  std::string root = MakeInstalled();
  const std::string old_program = Read(root + "/bin/veltrix");
  ServeRelease(/*with_program=*/false);
  ASSERT_EQ(RunDriver(root), 7);
  std::string events = Read(dir_ + "/events");
  // The driver puts "error " before the message, so the service's own text is "exit status 1".
  EXPECT_NE(events.find("error exit status 1"), std::string::npos) << events;
  nlohmann::json last;
  Percentages(&last);
  EXPECT_EQ(last["phase"], "install");
  // A failure sets the progress back to 0, so the last record is not the highest one.
  EXPECT_EQ(last["percentage"], 0);
  EXPECT_EQ(last["message"], "更新失败");
  EXPECT_EQ(Read(root + "/bin/veltrix"), old_program);
  EXPECT_FALSE(stdfs::exists(root + "/share/notes.txt"));
  EXPECT_FALSE(stdfs::exists(dir_ + "/marker"));
}

TEST_F(UpdateAppTest, RefusalsBeforeAnyDownload) {
  std::string root = MakeInstalled();
  ServeRelease();
  const std::string url = fake_.BaseURL() + "/releases/v1.5.0.zip";
  {
    // Each block has its own Service and breaks one condition, so the message shows which check
    // refused.
    Service outside(ServiceOptions("/usr/local/lib/veltrix-dev/veltrix"));
    auto r = outside.ExecuteUpdate(url, "1.5.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "automatic updates are only available in an installed copy; please update manually in development "
              "mode");
  }
  {
    Service s(ServiceOptions(root + "/bin/veltrix"));
    auto r = s.ExecuteUpdate("", "1.5.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no download URL provided");
  }
  {
    buildconfig::OverrideUpdatePublicKeyForTest(std::string());
    Service s(ServiceOptions(root + "/bin/veltrix"));
    auto r = s.ExecuteUpdate(url, "1.5.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "automatic updates are refused: this build carries no release signing key");
  }
  // Not even a version check was made, and no working folder was left behind.
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_TRUE(UpdateFolder().empty());
}

TEST_F(UpdateAppTest, OneInstallationAtATime) {
  std::string root = MakeInstalled();
  buildconfig::OverrideUpdatePublicKeyForTest(key_.public_hex);
  // The reply is held back for 1.5 s, which keeps the first call busy while the second is made.
  fake_.ServeFile("/releases/v1.5.0.zip", "gone", 404, 1500ms);
  Service s(ServiceOptions(root + "/bin/veltrix"));
  Info info = s.GetUpdateInfo();
  ASSERT_TRUE(info.hasUpdate);
  Result<void> first;
  std::thread t([&] { first = s.ExecuteUpdate(info.downloadUrl, "1.5.0"); });
  // Once the server has seen the request, the first call is certainly inside its download. Without
  // this wait the second call could win.
  ASSERT_TRUE(WaitUntil([&] { return !fake_.RequestsTo("GET", "/releases/v1.5.0.zip").empty(); }));
  auto second = s.ExecuteUpdate(info.downloadUrl, "1.5.0");
  // The join comes before first is read, since the other thread writes it.
  t.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "an update is already in progress");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "下载失败: download failed: HTTP 404");
  // A single request shows that the second call was turned away before it reached the server.
  EXPECT_EQ(fake_.RequestsTo("GET", "/releases/v1.5.0.zip").size(), 1u);
}

// The page cannot name a download of its own: only the address and the
// version of the last check's offer are fetched.
TEST_F(UpdateAppTest, OnlyTheOfferOfTheLastCheckIsDownloaded) {
  std::string root = MakeInstalled();
  buildconfig::OverrideUpdatePublicKeyForTest(key_.public_hex);
  fake_.ServeFile("/evil.zip", "x");
  const std::string offered = fake_.BaseURL() + "/releases/v1.5.0.zip";
  Service s(ServiceOptions(root + "/bin/veltrix"));
  // The cases share one Service and build on each other, so their order matters: "another version"
  // relies on the offer fetched by the case before it.
  struct Case {
    std::string name;
    std::function<void()> before;
    std::string url, version, want;
  } cases[] = {
      {"no check yet", [] {}, offered, "1.5.0", "no update was offered: check for updates first"},
      {"another address", [&] { ASSERT_TRUE(s.GetUpdateInfo().hasUpdate); }, fake_.BaseURL() + "/evil.zip", "1.5.0",
       "the download address is not the one the update check offered"},
      {"another version", [] {}, offered, "1.4.0", "version 1.4.0 is not the one the update check offered (1.5.0)"},
      {"the last check found nothing",
       [&] {
         // This answer has a version but no download address, so it counts as no update, and the
         // earlier offer must be withdrawn with it.
         fake_.Override("GET", "/api/version/latest", fakes::Reply{200, {}, R"({"version":"1.5.0"})"});
         ASSERT_FALSE(s.GetUpdateInfo().hasUpdate);
       },
       offered, "1.5.0", "no update was offered: check for updates first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    auto r = s.ExecuteUpdate(c.url, c.version);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_TRUE(fake_.RequestsTo("GET", "/evil.zip").empty());
  EXPECT_TRUE(fake_.RequestsTo("GET", "/releases/v1.5.0.zip").empty());
  EXPECT_TRUE(UpdateFolder().empty());
}

TEST_F(UpdateAppTest, UpdateInfoReportsTheCheck) {
  // The path is no installed copy, yet the check works: only the installation asks for one.
  Service s(ServiceOptions("/x"));
  Info info = s.GetUpdateInfo();
  EXPECT_EQ(info.ToJSON(), R"({"hasUpdate":true,"currentVersion":")" + buildconfig::Version() +
                               R"(","latestVersion":"1.5.0","downloadUrl":")" + fake_.BaseURL() +
                               R"(/releases/v1.5.0.zip","releaseNotes":"","publishedAt":"","checkError":""})");
  fake_.Override("GET", "/api/version/latest", fakes::Reply{404, {}, "{}"});
  Info failed = s.GetUpdateInfo();
  // After a failed check the latest version repeats the current one and the address is empty, so
  // the page has nothing to offer; the reason is in checkError.
  EXPECT_EQ(failed.ToJSON(), R"({"hasUpdate":false,"currentVersion":")" + buildconfig::Version() +
                                 R"(","latestVersion":")" + buildconfig::Version() +
                                 R"(","downloadUrl":"","releaseNotes":"","publishedAt":"",)" +
                                 R"("checkError":"update server returned status 404"})");
}

}  // namespace
}  // namespace veltrix::updateapp
