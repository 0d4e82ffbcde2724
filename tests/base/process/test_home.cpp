// Every test of this binary runs with a private temporary HOME.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

class TempHome : public testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/veltrix-process-test-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    ASSERT_NE(d, nullptr);
    dir_ = d;
    ::setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

const auto* const kHome = testing::AddGlobalTestEnvironment(new TempHome);

}  // namespace
