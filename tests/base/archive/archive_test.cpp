// The archive reader and the confined extraction, with hostile archives.
#include "base/archive/archive.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/archive/archive_fixture.h"
#include "base/fs.h"

namespace veltrix::archive {
namespace {

using testing::ArchiveItem;
using testing::BuildArchive;
using testing::DirItem;
using testing::FileItem;
using testing::LinkItem;

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veltrix-archive-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dest_ = root_ + "/dest";
    ASSERT_TRUE(fs::MkdirAll(dest_));
    old_mask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_mask_);
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(::system(cmd.c_str()), 0);
  }
  std::string Write(const std::vector<ArchiveItem>& items, bool zip = true) {
    std::string path = root_ + (zip ? "/a.zip" : "/a.tar.gz");
    EXPECT_TRUE(fs::WriteFileAtomic(path, BuildArchive(items, zip), 0644));
    return path;
  }
  static mode_t ModeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::string root_, dest_;
  mode_t old_mask_ = 022;
};

TEST(CleanNameTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a/b.txt", "a/b.txt"}, {"./a//b/", "a/b"},   {"/etc/passwd", "etc/passwd"}, {"a/../b", "b"},
      {"../x", ""},           {"a/../../x", ""},    {"..", ""},                    {".", ""},
      {"", ""},               {"//", ""},           {"a/./..", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanName(c.in), c.want) << c.in;
}

TEST_F(ArchiveTest, ReaderGivesNamesTypesModesAndContentForZipAndTarGz) {
  for (bool zip : {true, false}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    std::string path = Write({DirItem("repo-main/"), FileItem("repo-main/run.sh", "#!/bin/sh\n", 0755),
                              LinkItem("repo-main/l", "/etc/passwd")},
                             zip);
    auto r = Reader::Open(path);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<Entry> got;
    std::string content;
    for (;;) {
      auto e = (*r)->Next();
      ASSERT_TRUE(e) << e.error().message();
      if (!*e) break;
      if ((*e)->type == EntryType::kFile) {
        char buf[4];
        for (;;) {
          auto n = (*r)->Read(buf, sizeof buf);
          ASSERT_TRUE(n);
          if (*n == 0) break;
          content.append(buf, *n);
        }
      }
      got.push_back(**e);
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].type, EntryType::kDir);
    EXPECT_EQ(got[0].clean_name, "repo-main");
    EXPECT_EQ(got[1].name, "repo-main/run.sh");
    EXPECT_EQ(got[1].type, EntryType::kFile);
    EXPECT_EQ(got[1].mode, 0755u);
    EXPECT_EQ(content, "#!/bin/sh\n");
    EXPECT_EQ(got[2].type, EntryType::kSymlink);
  }
}

TEST_F(ArchiveTest, OpenFailsOnMissingAndBrokenFiles) {
  EXPECT_FALSE(Reader::Open(root_ + "/missing.zip"));
  ASSERT_TRUE(fs::WriteFileAtomic(root_ + "/bad.zip", "PK\x03\x04 this is not an archive", 0644));
  auto st = Extract(root_ + "/bad.zip", dest_);
  EXPECT_FALSE(st);
}

TEST_F(ArchiveTest, ExtractKeepsEntryModesMaskedAndSkipsEverythingHostile) {
  for (bool zip : {true, false}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    std::string cmd = "rm -rf '" + dest_ + "' '" + root_ + "/outside' && mkdir '" + dest_ + "'";
    ASSERT_EQ(::system(cmd.c_str()), 0);
    std::vector<ArchiveItem> items = {
            DirItem("top/"),
            FileItem("top/ok.txt", "ok"),
            FileItem("top/run.sh", "x", 06755),       // setuid + setgid
            FileItem("top/sticky", "x", 01777),       // sticky, world-writable
            FileItem("../outside/escape.txt", "no"),  // climbs out
            FileItem("top/../../outside/e2", "no"),
            FileItem("/abs/inside.txt", "abs"),  // absolute: taken relative
            LinkItem("top/link", root_ + "/outside"),
            LinkItem("top/rel", "../.."),
            {"top/fifo", "", ArchiveItem::kFifo, 0644},
            FileItem("top/link/through.txt", "no"),  // through the skipped link
    };
    // ZIP has no hard links; tar has.
    if (!zip) items.push_back({"top/hard", "top/ok.txt", ArchiveItem::kHardlink, 0644});
    std::string path = Write(items, zip);
    auto st = Extract(path, dest_);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(fs::ReadFile(dest_ + "/top/ok.txt").value(), "ok");
    EXPECT_EQ(ModeOf(dest_ + "/top/run.sh"), 0755u);
    EXPECT_EQ(ModeOf(dest_ + "/top/sticky"), 0755u);  // 0777 less the mask
    EXPECT_EQ(fs::ReadFile(dest_ + "/abs/inside.txt").value(), "abs");
    EXPECT_FALSE(fs::Exists(root_ + "/outside"));
    struct stat sb {};
    EXPECT_NE(::lstat((dest_ + "/top/fifo").c_str(), &sb), 0);
    EXPECT_NE(::lstat((dest_ + "/top/hard").c_str(), &sb), 0);
    EXPECT_NE(::lstat((dest_ + "/top/rel").c_str(), &sb), 0);
    // "top/link" never became a link: the later entry made a real folder.
    ASSERT_EQ(::lstat((dest_ + "/top/link").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode));
    EXPECT_EQ(st->files, 5);
  }
}

TEST_F(ArchiveTest, NothingIsWrittenThroughALinkAlreadyInTheDestination) {
  ASSERT_TRUE(fs::MkdirAll(root_ + "/outside"));
  ASSERT_TRUE(fs::WriteFileAtomic(root_ + "/outside/victim", "keep", 0644));
  ASSERT_EQ(::symlink((root_ + "/outside").c_str(), (dest_ + "/dir").c_str()), 0);
  ASSERT_EQ(::symlink((root_ + "/outside/victim").c_str(), (dest_ + "/file").c_str()), 0);
  std::string path = Write({FileItem("dir/new.txt", "x"), FileItem("file", "overwritten")});

  // Strict mode stops at the linked folder and reports it.
  EXPECT_FALSE(Extract(path, dest_));
  ExtractOptions skip;
  skip.skip_failed_files = true;
  auto st = Extract(path, dest_, skip);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(fs::Exists(root_ + "/outside/new.txt"));
  EXPECT_EQ(fs::ReadFile(root_ + "/outside/victim").value(), "keep");
  // The link "file" was replaced by a regular file of its own.
  EXPECT_EQ(fs::ReadFile(dest_ + "/file").value(), "overwritten");
  EXPECT_EQ(ModeOf(dest_ + "/file"), 0644u);
}

TEST_F(ArchiveTest, PlacementAndFixedModes) {
  std::string path = Write({DirItem("r-main/"), DirItem("r-main/skills/a/"), FileItem("r-main/skills/a/x.sh", "x", 0755),
                            FileItem("r-main/skills/a/../../../up", "no"), FileItem("r-main/other", "no")});
  ExtractOptions opts;
  opts.keep_entry_mode = false;
  opts.file_mode = 0666;
  opts.dir_mode = 0755;
  opts.place = [](const Entry& e) -> std::optional<std::string> {
    const std::string prefix = "r-main/skills/a/";
    if (e.name.rfind(prefix, 0) != 0) return std::nullopt;
    return e.name.substr(prefix.size());
  };
  auto st = Extract(path, dest_, opts);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ModeOf(dest_ + "/x.sh"), 0644u);  // the executable bit is not kept
  EXPECT_FALSE(fs::Exists(dest_ + "/other"));
  EXPECT_FALSE(fs::Exists(root_ + "/up"));
  EXPECT_FALSE(fs::Exists(dest_ + "/up"));
}

}  // namespace
}  // namespace veltrix::archive
