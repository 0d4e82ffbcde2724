/*
 * Runs LinuxUpdater and FastUpdater against real folders: an installed root, a signed new root and
 * the embedded update script. UpdaterTest prepares the installed root and the configuration, each
 * test builds the new root with MakeRoot, and Recorder collects the log lines and progress the run
 * reports. The tests then compare the files on disk, the returned error and the records. Success
 * cases call LinuxUpdater directly, while failures that should end in a progress report go through
 * RunFast.
 */
#include <mutex>

#include "services/updateapp/updateapp.h"
#include "hotupdater/hotupdater.h"
#include "root_fixture.h"

namespace veltrix::hotupdater {
namespace {

// One object serves as both logger and event emitter, so a test sees both streams in one place.
// The mutex guards both lists, which lets reports arrive on another thread while a test reads.
class Recorder : public EventEmitter, public Logger {
 public:
  // Dropped on purpose of the checks: Lines() holds only what came through the logger.
  void EmitLog(const std::string&) override {}
  void EmitProgress(const UpdateProgress& p) override {
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back(p);
  }
  void Log(const std::string& t) override { Logf(t); }
  void Logf(const std::string& t) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(t);
  }
  // Returns a copy made under the lock, so callers can walk it without holding the mutex.
  std::vector<UpdateProgress> Records() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  std::vector<int> Percentages() {
    std::vector<int> out;
    // Goes through Records(), which takes the lock itself; locking mu_ here as well would
    // deadlock, since std::mutex is not recursive.
    for (const auto& r : Records()) out.push_back(r.percentage);
    return out;
  }
  std::string Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<UpdateProgress> records_;
  std::vector<std::string> lines_;
};

class UpdaterTest : public RootTest {
 protected:
  void SetUp() override {
    // Has to come first: MakeRoot below needs dir_, and key_ is made there.
    RootTest::SetUp();
    // A root path with a blank and a single quote: every command quotes it.
    installed_ = MakeRoot("inst it's/Veltrix", "old program\n", /*sign=*/false);
    // The folder plays the download location: it holds the script, the backup folder and, in most
    // tests, the new root. update_info.json is written here too.
    update_dir_ = dir_ + "/update";
    stdfs::create_directories(update_dir_ + "/backup");
    Write(update_dir_ + "/update.lua", std::string(updateapp::EmbeddedUpdateLua()));
    recorder_ = std::make_shared<Recorder>();
  }
  Config MakeConfig() {
    Config c;
    // 1.4.5 to 1.5.0 is a real step up, and 1.5.0 is also the version MakeRoot signs by default,
    // so an unchanged configuration passes the version checks.
    c.CurrentVersion = "1.4.5";
    c.UpdateVersion = "1.5.0";
    c.UpdatePath = update_dir_;
    c.BackupPath = update_dir_ + "/backup";
    c.ScriptPath = update_dir_ + "/update.lua";
    c.logger = recorder_;
    c.eventEmitter = recorder_;
    return c;
  }
  LinuxUpdaterOptions Options() {
    // The key is the fixture's own, so a root signed by MakeRoot or with key_ is accepted. The
    // installed root follows from the executable's path, two levels up.
    return {.executable = installed_ + "/bin/veltrix", .publicKey = key_.public_hex, .product = "veltrix"};
  }
  Result<void> RunFast(const std::string& newRoot) {
    // Both updaters share this one flag, which stays false for the whole run.
    auto ctx = std::make_shared<std::atomic<bool>>(false);
    FastUpdater fast(ctx, MakeConfig(), std::make_unique<LinuxUpdater>(ctx, MakeConfig(), Options()),
                     Delays{std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
    // Restart would start the relaunch command: the failures end before it.
    return fast.Update(newRoot, nullptr);
  }

  std::string installed_, update_dir_;
  std::shared_ptr<Recorder> recorder_;
};

// The whole path with the real updater program and the embedded script: verify, hand off, back up,
// replace, report.
TEST_F(UpdaterTest, ReplacesTheRootKeepsABackupAndReportsTheScriptsProgress) {
  std::string fresh = MakeRoot("update/Veltrix", "new program\n");
  // LinuxUpdater takes a null flag here; the runs through FastUpdater pass a real one.
  LinuxUpdater updater(nullptr, MakeConfig(), Options());
  auto r = updater.Update(fresh);
  ASSERT_TRUE(r) << r.error().message() << "\n" << recorder_->Lines();
  EXPECT_EQ(Read(installed_ + "/bin/veltrix"), "new program\n");
  // MakeRoot writes the root's name into its data file, so the text shows which root the file came
  // from.
  EXPECT_EQ(Read(installed_ + "/share/data.txt"), "update/Veltrix data\n");
  // The backup lies under the last component of the installed root's path, Veltrix, inside the
  // backup folder.
  EXPECT_EQ(Read(update_dir_ + "/backup/Veltrix/bin/veltrix"), "old program\n");
  // The script reports progress within each phase and these are the scaled values: backup 0 and
  // 100 become 75 and 85, install 0 and 100 become 85 and 95.
  EXPECT_EQ(recorder_->Percentages(), (std::vector<int>{72, 75, 85, 85, 95, 96, 98, 100}));
  // The hand-off file: eight members, keys sorted, no line break.
  std::string info = Read(update_dir_ + "/update_info.json");
  // new_version carries the path of the new root, while update_version carries the version number.
  EXPECT_EQ(info, "{\"app_path\":\"" + installed_ + "/bin/veltrix\",\"app_root\":\"" + installed_ +
                      "\",\"backup_path\":\"" + update_dir_ + "/backup\",\"current_version\":\"1.4.5\"," +
                      "\"new_version\":\"" + fresh + "\",\"script_path\":\"" + update_dir_ +
                      "/update.lua\",\"update_path\":\"" + update_dir_ + "\",\"update_version\":\"1.5.0\"}");
  // Lines the updater prints reach the log behind a fixed prefix; this one names the old root
  // being deleted.
  EXPECT_NE(recorder_->Lines().find("助手输出: 删除旧版本: " + installed_), std::string::npos);
}

TEST_F(UpdaterTest, AFailureAfterTheRemovalRestoresTheBackup) {
  // Signed, but without the program: the script's check fails after the old
  // root was removed and replaced.
  std::string fresh = MakeRoot("update/Veltrix", "new program\n", false);
  // The root is altered before it is signed, because the manifest describes the files present at
  // signing. The signature check therefore passes and the failure comes later, in the script.
  stdfs::remove(fresh + "/bin/veltrix");
  Write(fresh + "/bin/helper", "#!/bin/sh\n", 0755);
  ASSERT_TRUE(SignRoot(fresh, key_.private_pem, {"veltrix", "1.5.0"}));
  auto r = RunFast(fresh);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 1");
  EXPECT_EQ(Read(installed_ + "/bin/veltrix"), "old program\n");
  // The old data file is back as well, so the whole root was restored and not just the program.
  EXPECT_EQ(Read(installed_ + "/share/data.txt"), "inst it's/Veltrix data\n");
  EXPECT_NE(recorder_->Lines().find("错误: 安装验证失败，尝试回滚..."), std::string::npos) << recorder_->Lines();
  auto records = recorder_->Records();
  ASSERT_FALSE(records.empty());
  // The failure is the last record and puts the error's text in the detail, with the percentage
  // back at 0.
  EXPECT_EQ(records.back(), (UpdateProgress{"install", 0, 0, "更新失败", "exit status 1"}));
  int failures = 0;
  // Each comparison adds 0 or 1. One failure must give one report, although FastUpdater wraps
  // another updater that emits to the same recorder.
  for (const auto& rec : records) failures += rec.message == "更新失败";
  EXPECT_EQ(failures, 1);
}

TEST_F(UpdaterTest, AnUpdaterExitingThreeFailsTheUpdate) {
  // Replaces the updater in the installed root only. The new root still carries the real one, so
  // exit status 3 proves that the installed updater is the one started.
  Write(installed_ + "/libexec/updater", "#!/bin/sh\necho from the updater\nexit 3\n", 0755);
  std::string fresh = MakeRoot("update/Veltrix", "new program\n");
  auto r = RunFast(fresh);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 3");
  // The stub prints no progress lines, so the failure report is the only record.
  EXPECT_EQ(recorder_->Records(), (std::vector<UpdateProgress>{{"install", 0, 0, "更新失败", "exit status 3"}}));
  EXPECT_NE(recorder_->Lines().find("助手输出: from the updater"), std::string::npos);
  EXPECT_EQ(Read(installed_ + "/bin/veltrix"), "old program\n");
}

TEST_F(UpdaterTest, AnOverlongOutputLineStopsTheHandlingButNotTheUpdater) {
  // The stub prints 200000 letters as one line, then a valid progress line, then exits 0.
  Write(installed_ + "/libexec/updater",
        "#!/bin/sh\nhead -c 200000 /dev/zero | tr '\\0' x\necho\necho '@PROGRESS@install|100|late'\nexit 0\n", 0755);
  std::string fresh = MakeRoot("update/Veltrix", "new program\n");
  LinuxUpdater updater(nullptr, MakeConfig(), Options());
  ASSERT_TRUE(updater.Update(fresh));
  // The progress line after the long one was not handled, yet Update succeeded: the result follows
  // the exit status, not the output.
  EXPECT_TRUE(recorder_->Records().empty());
}

// Only the offered release of this product, newer than the running 1.4.5,
// replaces the root; every other signed release is refused before anything
// is backed up.
TEST_F(UpdaterTest, OnlyTheOfferedNewerReleaseOfThisProductIsInstalled) {
  // signed_as goes into the manifest and offered into the configuration. In the mismatched row
  // 1.6.0 is newer than 1.4.5 but still refused, because 1.5.0 was offered. A leading "v" and "+7"
  // do not make 1.4.5 newer.
  struct Case {
    std::string name;
    ManifestIdentity signed_as;
    std::string offered;
    std::string want;  // "" for success
  } cases[] = {
      {"older", {"veltrix", "1.4.0"}, "1.4.0", "the release's version 1.4.0 is not newer than the running 1.4.5"},
      {"same", {"veltrix", "1.4.5"}, "1.4.5", "the release's version 1.4.5 is not newer than the running 1.4.5"},
      {"same with build metadata", {"veltrix", "v1.4.5+7"}, "v1.4.5+7", "is not newer than the running 1.4.5"},
      {"other product", {"otherapp", "1.5.0"}, "1.5.0", "the release is for product \"otherapp\", not \"veltrix\""},
      {"mismatched version", {"veltrix", "1.6.0"}, "1.5.0", "the release carries version 1.6.0, not the offered 1.5.0"},
      {"good", {"veltrix", "1.5.0"}, "1.5.0", ""},
  };
  int n = 0;
  // The accepted row has to stay last: it replaces the installed root and leaves a backup and a
  // hand-off file, which the refused rows check are absent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own parent folder, since MakeRoot copies the updater and copy_file fails
    // when the target exists.
    std::string fresh = MakeRoot("update-" + std::to_string(++n) + "/Veltrix", "new program\n", true, c.signed_as);
    Config config = MakeConfig();
    config.UpdateVersion = c.offered;
    LinuxUpdater updater(nullptr, config, Options());
    auto r = updater.Update(fresh);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(Read(installed_ + "/bin/veltrix"), "new program\n");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("新版本不可安装: ", 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    // Neither the hand-off file nor a backup exists, so the refusal came before the first change
    // on disk.
    EXPECT_FALSE(stdfs::exists(update_dir_ + "/update_info.json"));
    EXPECT_FALSE(stdfs::exists(update_dir_ + "/backup/Veltrix"));
    EXPECT_EQ(Read(installed_ + "/bin/veltrix"), "old program\n");
  }
}

// With sign set to false MakeRoot leaves an empty MANIFEST and no signature file. The error prefix
// differs from the one for a wrong version or product, so the signature check is what refused it.
TEST_F(UpdaterTest, AnUnsignedRootIsRefusedBeforeTheHandOff) {
  std::string fresh = MakeRoot("update/Veltrix", "new program\n", false);
  auto r = RunFast(fresh);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("新版本签名验证失败: ", 0), 0u) << r.error().message();
  EXPECT_FALSE(stdfs::exists(update_dir_ + "/update_info.json"));
  EXPECT_EQ(Read(installed_ + "/bin/veltrix"), "old program\n");
  EXPECT_FALSE(stdfs::exists(update_dir_ + "/backup/Veltrix"));
}

}  // namespace
}  // namespace veltrix::hotupdater
