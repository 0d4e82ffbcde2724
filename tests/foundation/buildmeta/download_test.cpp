/*
 * Writes small zip archives and checks what unpacking leaves in a destination folder: contents,
 * permission bits, and nothing from entries that must be refused. The last test serves such an
 * archive over a fake HTTP server and runs the downloader from request to unpacked file. Each test
 * has its own folder under /tmp, removed again at the end, with the archives beside the
 * destination rather than inside it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/env.h"
#include "fakes/http_server/http_server.h"
#include "foundation/buildmeta/downloader.h"
#include "support/zip_writer.h"

namespace veltrix::buildmeta {
namespace {

namespace stdfs = std::filesystem;
using testzip::ZipEntry;

class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veltrix-unzip-XXXXXX";
    // mkdtemp fills in the X characters in place, which is why tmpl is a writable array and not a
    // pointer to a literal.
    dir_ = ::mkdtemp(tmpl);
    dest_ = dir_ + "/dest";
    stdfs::create_directories(dest_);
    // The download test searches dir_ for leftover archives, which proves something only if
    // temporary files are created there.
    env::Set("TMPDIR", dir_);
  }
  void TearDown() override {
    env::ResetOverridesForTest();
    stdfs::remove_all(dir_);
  }
  // The counter gives each archive its own name (a1.zip, a2.zip), so a test can build several. The
  // check is an EXPECT because an ASSERT can't be used in a function that returns a value.
  std::string Zip(const std::vector<ZipEntry>& entries) {
    std::string path = dir_ + "/a" + std::to_string(++n_) + ".zip";
    EXPECT_TRUE(testzip::WriteZip(path, entries));
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // lstat describes a link itself, not its target. The mask 07777 keeps the setuid bit visible, so
  // an unmasked file would show as 04755 and not pass for 0755. A missing path gives -1, which
  // equals no mode.
  static int Mode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
  std::string dir_, dest_;
  int n_ = 0;
};

TEST_F(UnpackTest, WritesFilesFoldersAndMasksModes) {
  auto zip = Zip({{ZipEntry::kDir, "Veltrix/", "", 0755},
                  {ZipEntry::kFile, "Veltrix/bin/veltrix", "#!/bin/sh\n", 04755},
                  {ZipEntry::kFile, "Veltrix/MANIFEST", "m", 0640}});
  ASSERT_TRUE(unzip(zip, dest_));
  EXPECT_EQ(Read(dest_ + "/Veltrix/bin/veltrix"), "#!/bin/sh\n");
  EXPECT_EQ(Mode(dest_ + "/Veltrix/bin/veltrix"), 0755);  // no setuid
  EXPECT_EQ(Mode(dest_ + "/Veltrix/MANIFEST"), 0640);
  EXPECT_TRUE(unzip(Zip({}), dest_));  // an empty archive unpacks
}

TEST_F(UnpackTest, RefusedEntriesStopTheUnpacking) {
  std::ofstream(dest_ + "/update.lua") << "script";
  struct Case {
    const char* name;
    ZipEntry bad;
  } cases[] = {
      {"climbs out", {ZipEntry::kFile, "../outside", "x", 0644}},
      {"climbs out deeper", {ZipEntry::kFile, "a/../../outside", "x", 0644}},
      {"dot-dot inside", {ZipEntry::kFile, "a/../b", "x", 0644}},
      {"absolute", {ZipEntry::kFile, "/tmp/abs-outside", "x", 0644}},
      {"link", {ZipEntry::kSymlink, "Veltrix/link", "/etc/passwd", 0777}},
      {"the update script", {ZipEntry::kFile, "update.lua", "evil", 0644}},
  };
  for (const auto& c : cases) {
    // The harmless entry comes second, so its absence shows that unpacking did not carry on past
    // the refused one.
    auto zip = Zip({c.bad, {ZipEntry::kFile, "after", "x", 0644}});
    auto r = unzip(zip, dest_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.bad.name), std::string::npos) << c.name << ": " << r.error().message();
    EXPECT_FALSE(stdfs::exists(dest_ + "/after")) << c.name;
  }
  // Both climbing names lead here: from dir_/dest, "../outside" and "a/../../outside" each resolve
  // to dir_/outside.
  EXPECT_FALSE(stdfs::exists(dir_ + "/outside"));
  EXPECT_FALSE(stdfs::exists("/tmp/abs-outside"));
  EXPECT_FALSE(stdfs::exists(dest_ + "/Veltrix/link"));
  // The file written before the loop must still hold "script", not the archive's "evil".
  EXPECT_EQ(Read(dest_ + "/update.lua"), "script");
  auto broken = unzip(dir_ + "/missing.zip", dest_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("open zip: ", 0), 0u);
}

TEST_F(UnpackTest, DownloadReportsProgressAndUnpacks) {
  std::string payload(200000, 'x');
  auto zip = Zip({{ZipEntry::kFile, "Veltrix/big", payload, 0644}});
  fakes::FakeHttpServer server;
  ASSERT_TRUE(server.Start());
  server.Handle("GET", "/r.zip", fakes::Reply{200, {}, Read(zip)});
  server.Handle("GET", "/gone.zip", fakes::Reply{404, {}, "no"});
  std::vector<std::pair<int64_t, int64_t>> seen;
  Downloader d{server.BaseURL() + "/r.zip", dest_ + "/u"};
  ASSERT_TRUE(d.Execute(nullptr, [&](int64_t done, int64_t total, double) { seen.emplace_back(done, total); }));
  EXPECT_EQ(Read(dest_ + "/u/Veltrix/big"), payload);
  ASSERT_FALSE(seen.empty());
  // Progress counts bytes of the archive, so the last report equals the size of the zip, not the
  // 200000 bytes of its payload.
  EXPECT_EQ(seen.back().first, static_cast<int64_t>(Read(zip).size()));
  // A value may repeat but must not go back.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].first, seen[i - 1].first);
  // The temporary archive is gone.
  for (auto& e : stdfs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().rfind("veltrix-update-", 0), std::string::npos) << e.path();
  }
  Downloader missing{server.BaseURL() + "/gone.zip", dest_ + "/v"};
  auto r = missing.Execute(nullptr, nullptr);
  ASSERT_FALSE(r);
  // The exact text shows that the status ended the download, not an attempt to unpack the body
  // "no".
  EXPECT_EQ(r.error().message(), "download failed: HTTP 404");
}

}  // namespace
}  // namespace veltrix::buildmeta
