// Keeping a test HOME's logs for the secrets scan.
//
// When VELTRIX_TEST_ARTIFACTS names a folder (ctest sets it to
// build/test-artifacts), KeepLogs copies the program's log folder inside a
// HOME (and any other log files or folders a test names, relative to HOME)
// to <artifacts>/homes/<program>-<pid>/<test>-<n>/ before the HOME is
// deleted. Only logs are kept, each file cut at 4 MiB, so it stays cheap;
// the pid and a counter keep parallel test processes and repeated HOMEs
// apart. Without the variable it does nothing.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

namespace veltrix::testsupport {

inline std::string ArtifactsDir() {
  const char* dir = std::getenv("VELTRIX_TEST_ARTIFACTS");
  return dir != nullptr ? dir : "";
}

namespace artifacts_internal {

inline std::string SafeName(std::string s) {
  for (char& c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) c = '_';
  }
  return s.empty() ? "unnamed" : s;
}

inline void CopyCut(const std::filesystem::path& from, const std::filesystem::path& to) {
  constexpr std::streamsize kMax = 4 << 20;
  std::error_code ec;
  std::filesystem::create_directories(to.parent_path(), ec);
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  char buf[64 * 1024];
  std::streamsize left = kMax;
  while (left > 0 && in.read(buf, std::min<std::streamsize>(sizeof buf, left)), in.gcount() > 0) {
    out.write(buf, in.gcount());
    left -= in.gcount();
  }
}

inline void CopyTree(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(from, ec)) {
    CopyCut(from, to);
    return;
  }
  if (!std::filesystem::is_directory(from, ec)) return;
  for (auto it = std::filesystem::recursive_directory_iterator(from, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    CopyCut(it->path(), to / std::filesystem::relative(it->path(), from, ec));
  }
}

}  // namespace artifacts_internal

// Copies `home`'s log folder (.local/state/veltrix/logs) and each of `extra`
// (paths relative to `home`) under the artifacts folder.
inline void KeepLogs(const std::string& home, std::initializer_list<std::string> extra = {}) {
  const std::string root = ArtifactsDir();
  if (root.empty() || home.empty()) return;
  namespace fs = std::filesystem;
  static std::atomic<int> counter{0};
  // Outside a test (a global environment's teardown) the run's filter names
  // it: ctest runs one test per process.
  std::string test = GTEST_FLAG_GET(filter);
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    test = std::string(info->test_suite_name()) + "." + info->name();
  }
  std::string program = program_invocation_short_name != nullptr ? program_invocation_short_name : "test";
  const fs::path to = fs::path(root) / "homes" /
                      artifacts_internal::SafeName(program + "-" + std::to_string(::getpid())) /
                      artifacts_internal::SafeName(test + "-" + std::to_string(++counter));
  artifacts_internal::CopyTree(fs::path(home) / ".local/state/veltrix/logs", to / ".local/state/veltrix/logs");
  for (const auto& rel : extra) artifacts_internal::CopyTree(fs::path(home) / rel, to / rel);
}

}  // namespace veltrix::testsupport
