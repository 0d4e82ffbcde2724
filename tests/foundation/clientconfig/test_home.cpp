#include "test_home.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/env.h"
#include "foundation/clientconfig/clientconfig.h"
#include "foundation/runtimeconfig/runtimeconfig.h"

namespace veltrix::testing_home {

void HomeTest::SetUp() {
  char tmpl[] = "/tmp/veltrix-config-test-XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  ASSERT_NE(d, nullptr);
  home_ = d;
  ::setenv("HOME", home_.c_str(), 1);
  ::unsetenv("XDG_STATE_HOME");
  env::ResetOverridesForTest();
  runtimeconfig::ResetForTest();
  clientconfig::OverrideEditionForTest("");
  clientconfig::SetDesktopMode(true);
  clientconfig::UpdateGlobalConfigPath();
}

void HomeTest::TearDown() {
  clientconfig::OverrideEditionForTest("");
  clientconfig::SetDesktopMode(true);
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

unsigned FileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace veltrix::testing_home
