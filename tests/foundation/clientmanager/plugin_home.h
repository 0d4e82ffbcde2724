// A temporary HOME with a fake `claude` program first on PATH, for tests of
// the plugin listing and of what is built on it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/fs.h"

namespace veltrix::testing {

class PluginHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veltrix-plugins-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    bin_ = root_ + "/bin";
    ASSERT_TRUE(fs::MkdirAll(home_));
    ASSERT_TRUE(fs::MkdirAll(bin_));
    env::SetPasswordLookupForTest(false);
    env::Set("HOME", home_);
    env::Unset("CODEX_HOME");
    env::Set("PATH", bin_ + ":/usr/bin:/bin");
    // By default `claude` lists no plugins.
    FakeClaude("printf '[]'");
  }

  void TearDown() override {
    env::ResetOverridesForTest();
    env::SetPasswordLookupForTest(true);
    if (!root_.empty()) {
      std::string cmd = "chmod -R u+rwx '" + root_ + "' 2>/dev/null; rm -rf '" + root_ + "'";
      ASSERT_EQ(::system(cmd.c_str()), 0);
    }
  }

  // Writes bin/claude as a shell script running `body`.
  void FakeClaude(std::string_view body) {
    WriteFile(bin_ + "/claude", "#!/bin/sh\n" + std::string(body) + "\n");
    ASSERT_EQ(::chmod((bin_ + "/claude").c_str(), 0755), 0);
  }
  // A fake `claude` that fails, so the state file is read.
  void FailingClaude() { FakeClaude("echo 'unknown command' >&2; exit 1"); }
  // A fake `claude` that prints `json` for "plugin list --json".
  void ClaudeListing(const std::string& json) {
    WriteFile(root_ + "/listing.json", json);
    FakeClaude("[ \"$1 $2 $3\" = 'plugin list --json' ] || exit 2\ncat '" + root_ + "/listing.json'");
  }

  // Writes a file, creating its folders.
  static void WriteFile(const std::string& path, std::string_view text) {
    ASSERT_TRUE(fs::MkdirAll(fs::Dir(path)));
    ASSERT_TRUE(fs::WriteFileAtomic(path, text, 0644));
  }

  std::string Home(std::string_view rel = "") const { return rel.empty() ? home_ : fs::Join({home_, rel}); }
  std::string Root(std::string_view rel = "") const { return rel.empty() ? root_ : fs::Join({root_, rel}); }
  std::string PluginsDirPath() const { return fs::Join({home_, ".claude", "plugins"}); }

 private:
  std::string root_;
  std::string home_;
  std::string bin_;
};

}  // namespace veltrix::testing
