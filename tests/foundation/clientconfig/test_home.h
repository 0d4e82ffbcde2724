// A private temporary HOME per test, desktop mode on, no XDG_STATE_HOME.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace veltrix::testing_home {

class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string home_;
};

std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& data);
unsigned FileMode(const std::string& path);

}  // namespace veltrix::testing_home
