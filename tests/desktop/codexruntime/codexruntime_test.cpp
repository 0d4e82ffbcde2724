/*
 * Checks how a Codex release is chosen and unpacked: a platform and version give an AssetSpec, and
 * that spec tells InstallArchive which files to take from a tar.gz. The archive tests build a
 * staging folder, pack it with the system tar and install it into a folder of their own, so they
 * need no network. They require that just regular files under the matching target triple are
 * accepted, that failures leave no temporary files, and that a program can be replaced while it
 * runs.
 */
#include "desktop/codexruntime/codexruntime.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace veltrix::codexruntime {
namespace {

namespace stdfs = std::filesystem;

// An unreadable file gives "", so a program that was not installed fails the content comparison.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Creates missing parent folders, which lets the cases write deep archive paths in one call. The
// files get no execute bit.
void WriteFile(const std::string& p, const std::string& text) {
  stdfs::create_directories(stdfs::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

class CodexArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veltrix-cr-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Fixed to one platform, whatever the host is, so the archive paths built by Vendor() match
    // the spec.
    auto a = AssetSpecFor("linux", "amd64", "0.177.3");
    ASSERT_TRUE(a);
    asset_ = *a;
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // Packs `members` (names relative to the staging folder `stage`, in this
  // order) into a tar.gz.
  std::string Pack(const std::string& stage, const std::string& name, const std::string& members = "package") {
    std::string out = dir_ + "/" + name;
    // The members are left unquoted so that the shell splits them into separate names. -C makes
    // them relative to the staging folder, so the archive paths start with "package".
    std::string cmd = "tar -czf '" + out + "' -C '" + stage + "' " + members;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return out;
  }
  // The folder in the archive that belongs to asset_'s target triple; it must change together with
  // the platform chosen in SetUp.
  std::string Vendor() const { return "package/vendor/x86_64-unknown-linux-musl"; }

  std::string dir_;
  AssetSpec asset_;
};

TEST(CodexAssetTest, PlatformRows) {
  auto a = AssetSpecFor("linux", "amd64", "0.46.0");
  ASSERT_TRUE(a);
  // The same processor has two spellings: "x64" in the asset name and "x86_64" in the target
  // triple.
  EXPECT_EQ(a->AssetName, "codex-npm-linux-x64-0.46.0.tgz");
  EXPECT_EQ(a->TargetTriple, "x86_64-unknown-linux-musl");
  EXPECT_EQ(a->BinaryName, "codex");
  EXPECT_EQ(a->ExtraBinary, "rg");
  auto bad = AssetSpecFor("windows", "386", "1.0.0");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "当前平台不支持受控 Codex 运行时: windows/386");
  // Passes only where the machine running the test is itself a supported platform.
  EXPECT_TRUE(AssetSpecForCurrentPlatform("1.0.0"));
}

// A tag may carry blanks and the "rust-v" prefix, and a pre-release suffix is kept. The version
// becomes part of the asset's file name, so text such as "../../x" must be refused even after a
// valid prefix.
TEST(CodexAssetTest, VersionFromTagTable) {
  struct Case {
    const char* tag;
    const char* want;  // "" = refused
  } cases[] = {
      {"rust-v0.46.0", "0.46.0"}, {" rust-v0.177.3 ", "0.177.3"}, {"0.1.2-alpha.1", "0.1.2-alpha.1"},
      {"rust-v../../x", ""},      {"latest", ""},                  {"", ""},
      {"  ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    auto v = VersionFromTag(c.tag);
    if (*c.want == '\0') {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), "无法解析 Codex 版本");
    } else {
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, c.want);
    }
  }
}

TEST_F(CodexArchiveTest, EntryTable) {
  struct Case {
    const char* name;
    std::function<void(const std::string& stage)> build;
    std::string want_error;  // "" = success
    // Overridden where the order of packing matters; the default packs the whole tree.
    std::string members = "package";
  };
  std::vector<Case> cases = {
      {"both entries",
       [&](const std::string& s) {
         // The two programs sit in different folders of the archive but are installed side by
         // side. package.json is extra and must not be installed.
         WriteFile(s + "/" + Vendor() + "/codex/codex", "NEWCODEX");
         WriteFile(s + "/" + Vendor() + "/path/rg", "NEWRG");
         WriteFile(s + "/package/package.json", "{}");
       },
       ""},
      {"missing rg",
       [&](const std::string& s) { WriteFile(s + "/" + Vendor() + "/codex/codex", "NEWCODEX"); },
       "Codex 安装包缺少文件: rg"},
      {"other triple skipped",
       [&](const std::string& s) {
         // Both file names are right but the triple is another platform's, so matching on the base
         // name alone would install programs that can't run here.
         WriteFile(s + "/package/vendor/aarch64-apple-darwin/codex/codex", "X");
         WriteFile(s + "/package/vendor/aarch64-apple-darwin/path/rg", "X");
       },
       "Codex 安装包缺少文件: codex"},
      {"link named like codex does not count",
       [&](const std::string& s) {
         WriteFile(s + "/" + Vendor() + "/path/rg", "NEWRG");
         stdfs::create_directories(s + "/" + Vendor() + "/codex");
         // Accepting this entry would make the installed codex a link to the host's shell.
         stdfs::create_symlink("/bin/sh", s + "/" + Vendor() + "/codex/codex");
       },
       "Codex 安装包缺少文件: codex"},
      {"link named like codex pointing at the packed rg does not count",
       [&](const std::string& s) {
         WriteFile(s + "/" + Vendor() + "/path/rg", "NEWRG");
         stdfs::create_directories(s + "/" + Vendor() + "/codex");
         // Here the target is a regular file from the same archive, so checking that the link
         // resolves would not be enough; the entry's own type decides.
         stdfs::create_symlink("../path/rg", s + "/" + Vendor() + "/codex/codex");
       },
       "Codex 安装包缺少文件: codex"},
      // rg is packed first, so tar stores codex as a hard link to it.
      {"hard link named like codex does not count",
       [&](const std::string& s) {
         WriteFile(s + "/" + Vendor() + "/path/rg", "NEWRG");
         stdfs::create_directories(s + "/" + Vendor() + "/codex");
         // Both names share one inode. tar stores the data with the first and just a reference
         // with the second, so the codex entry has no content of its own.
         stdfs::create_hard_link(s + "/" + Vendor() + "/path/rg", s + "/" + Vendor() + "/codex/codex");
       },
       "Codex 安装包缺少文件: codex", Vendor() + "/path/rg " + Vendor() + "/codex/codex"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folders, so nothing installed by one can satisfy the next. The archive
    // is named after the increment: the first case uses stage0, bin0 and a1.tgz.
    std::string stage = dir_ + "/stage" + std::to_string(n);
    std::string inst = dir_ + "/bin" + std::to_string(n);
    ++n;
    c.build(stage);
    auto got = InstallArchive(Pack(stage, "a" + std::to_string(n) + ".tgz", c.members), inst, asset_);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(ReadFile(inst + "/codex"), "NEWCODEX");
      EXPECT_EQ(ReadFile(inst + "/rg"), "NEWRG");
      struct stat st {};
      // lstat does not follow links, so a link to a regular file would fail the check below.
      ASSERT_EQ(::lstat((inst + "/codex").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      // The staged files had no execute bit, so this mode is set by the installation and not
      // copied from the archive.
      EXPECT_EQ(st.st_mode & 07777, 0755u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
    }
    // Only the installed names (no temporary files) are ever left.
    if (stdfs::exists(inst)) {
      // Runs for failed cases too. The folder may not exist then, or may hold one of the two
      // programs.
      for (auto& e : stdfs::directory_iterator(inst)) {
        auto f = e.path().filename().string();
        EXPECT_TRUE(f == "codex" || f == "rg") << f;
        EXPECT_FALSE(stdfs::is_symlink(e.path()));
      }
    }
  }
}

// Covers a file that is not gzip and one that does not exist; both come back as errors, not
// exceptions.
TEST_F(CodexArchiveTest, NotAnArchiveFails) {
  WriteFile(dir_ + "/bad.tgz", "this is not gzip");
  EXPECT_FALSE(InstallArchive(dir_ + "/bad.tgz", dir_ + "/bin", asset_));
  EXPECT_FALSE(InstallArchive(dir_ + "/absent.tgz", dir_ + "/bin", asset_));
}

TEST_F(CodexArchiveTest, RunningProgramKeepsRunningWhileReplaced) {
  std::string inst = dir_ + "/bin";
  stdfs::create_directories(inst);
  // A copy of sleep stands in for a running codex. Linux refuses to open a running executable for
  // writing, so the installer has to put a new file in its place; the process then keeps the old
  // one.
  stdfs::copy_file("/bin/sleep", inst + "/codex");
  ::chmod((inst + "/codex").c_str(), 0755);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string p = inst + "/codex";
    ::execl(p.c_str(), "codex", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string stage = dir_ + "/stage";
  WriteFile(stage + "/" + Vendor() + "/codex/codex", "NEWCODEX");
  WriteFile(stage + "/" + Vendor() + "/path/rg", "NEWRG");
  auto got = InstallArchive(Pack(stage, "a.tgz"), inst, asset_);
  // EXPECT and not ASSERT: returning here would skip the kill and wait below and leave the child
  // behind.
  EXPECT_TRUE(got) << (got ? "" : got.error().message());
  EXPECT_EQ(ReadFile(inst + "/codex"), "NEWCODEX");
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child has not ended.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);  // still running
  ::kill(pid, SIGKILL);
  // The blocking wait reaps the child, so no zombie remains.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Ended by the signal and not by an exit of its own, such as the 127 used when execl fails.
  EXPECT_TRUE(WIFSIGNALED(status));
}

}  // namespace
}  // namespace veltrix::codexruntime
