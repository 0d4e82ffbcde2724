// A temporary folder with helpers to build install roots: files with modes,
// a signing key, and the real updater program.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/signature.h"
#include "hotupdater/manifest.h"

namespace veltrix::hotupdater {

namespace stdfs = std::filesystem;

class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veltrix-root-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto pair = signature::GenerateKeyPair();
    ASSERT_TRUE(pair);
    key_ = *pair;
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  static void Write(const std::string& path, const std::string& content, mode_t mode = 0644) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A root with the program, the updater and one data file; signed when
  // `sign`, naming `identity`.
  std::string MakeRoot(const std::string& name, const std::string& program, bool sign = true,
                       const ManifestIdentity& identity = {"veltrix", "1.5.0"}) {
    std::string root = dir_ + "/" + name;
    Write(root + "/bin/veltrix", program, 0755);
    stdfs::create_directories(root + "/libexec");
    stdfs::copy_file(std::string(VELTRIX_BINARY_DIR) + "/libexec/updater", root + "/libexec/updater");
    ::chmod((root + "/libexec/updater").c_str(), 0755);
    Write(root + "/share/data.txt", name + " data\n");
    if (sign) {
      EXPECT_TRUE(SignRoot(root, key_.private_pem, identity));
    } else {
      Write(root + "/MANIFEST", "");
    }
    return root;
  }

  std::string dir_;
  signature::KeyPair key_;
};

}  // namespace veltrix::hotupdater
