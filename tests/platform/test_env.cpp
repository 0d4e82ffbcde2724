// Every test of this binary runs with a private HOME and TMPDIR.
#include "test_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace veltrix::platform::testing_env {
namespace {

// Empty until SetUp runs, so NewTempDir may be called only from running tests, not from static
// initialisers.
std::string g_root;

class TempHome : public ::testing::Environment {
 public:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/veltrix-platform-test-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    ASSERT_NE(d, nullptr);
    g_root = d;
    std::filesystem::create_directories(g_root + "/home");
    std::filesystem::create_directories(g_root + "/tmp");
    ::setenv("HOME", (g_root + "/home").c_str(), 1);
    ::setenv("TMPDIR", (g_root + "/tmp").c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
  }
};

// Registered during static initialisation, before the tests run; GoogleTest owns the object and
// deletes it.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TempHome);

}  // namespace

std::string NewTempDir(const std::string& name) {
  // One counter serves all names, so asking twice for "tmp" can give tmp-0 and then tmp-1.
  static std::atomic<int> n{0};
  std::string dir = g_root + "/" + name + "-" + std::to_string(n++);
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

void WriteScript(const std::string& path, const std::string& body) {
  // The temporary stream closes at the end of this statement, so the script is fully written
  // before its mode changes.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace veltrix::platform::testing_env
