// ZIP and tar.gz archives: walking the entries and unpacking into a folder.
// Nothing is ever written outside the destination, only files and folders
// are created there, and no mode bit beyond 0777 is set.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/archive/archive.h"
#include "check.h"

using namespace veltrix;
namespace stdfs = std::filesystem;

namespace {

// Everything below `root`, without following links.
size_t CountEntries(const stdfs::path& root) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, stdfs::directory_options::none, ec);
       !ec && it != stdfs::end(it); it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    ::umask(022);
    return true;
  }();
  (void)once;
  const stdfs::path work = fuzz::ScratchDir() / "archive";
  std::error_code ec;
  stdfs::remove_all(work, ec);
  stdfs::create_directories(work / "dest");
  // A link in the destination pointing outside it: extraction must not
  // write through it.
  stdfs::create_directories(work / "outside");
  stdfs::create_directory_symlink(work / "outside", work / "dest" / "link", ec);
  const std::string file = (work / "input.bin").string();
  fuzz::WriteFile(file, fuzz::AsText(data, size));

  if (auto reader = archive::Reader::Open(file)) {
    char buf[4096];
    for (int i = 0; i < 10000; ++i) {
      auto next = (*reader)->Next();
      if (!next || !*next) break;
      const auto& e = **next;
      FUZZ_CHECK(e.clean_name.empty() || (e.clean_name[0] != '/' && e.clean_name != ".."));
      FUZZ_CHECK_EQ(archive::CleanName(e.clean_name), e.clean_name);
      size_t total = 0;
      for (;;) {
        auto got = (*reader)->Read(buf, sizeof buf);
        if (!got || *got == 0) break;
        total += *got;
        if (total > (64u << 20)) break;
      }
    }
  }

  (void)archive::Extract(file, (work / "dest").string());
  FUZZ_CHECK_EQ(CountEntries(work / "outside"), 0u);
  // The scratch folder holds exactly what was made above.
  size_t top = 0;
  for (const auto& e : stdfs::directory_iterator(work)) {
    auto name = e.path().filename().string();
    FUZZ_CHECK(name == "dest" || name == "outside" || name == "input.bin");
    ++top;
  }
  FUZZ_CHECK_EQ(top, 3u);
  for (auto it = stdfs::recursive_directory_iterator(work / "dest"); it != stdfs::end(it); ++it) {
    auto st = it->symlink_status();
    // The planted link stays, or an entry of that name replaced it (without
    // following it: "outside" is still empty).
    if (it->path() == work / "dest" / "link" && stdfs::is_symlink(st)) continue;
    FUZZ_CHECK(stdfs::is_regular_file(st) || stdfs::is_directory(st));
    struct stat raw {};
    FUZZ_CHECK(::lstat(it->path().c_str(), &raw) == 0);
    FUZZ_CHECK((raw.st_mode & 07000) == 0);
  }
  return 0;
}
