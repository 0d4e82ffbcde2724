// A temporary HOME for tests of the agent programs' status: HOME, PATH
// (one fake bin folder, nothing else), SHELL (a fake login shell that finds
// nothing unless told otherwise), CODEX_HOME and the ANTHROPIC_* variables
// cleared. Fake programs are small shell scripts written into the bin
// folder.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "support/artifacts.h"

namespace veltrix::testcli {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Waits up to `limit` for `pred`.
template <typename F>
bool WaitFor(F pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether the process named in `pid_file` is gone (a zombie counts as gone).
inline bool ProcessGone(const std::string& pid_file) {
  const std::string text = ReadText(pid_file);
  if (text.empty()) return true;
  const pid_t pid = static_cast<pid_t>(std::stol(text));
  return WaitFor([pid] {
    if (::kill(pid, 0) != 0) return true;
    std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    auto rp = stat.rfind(')');
    return rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] == 'Z';
  });
}

// A fake program that prints `out` and exits with `code`.
inline std::string PrintingProgram(const std::string& out, int code = 0) {
  return "#!/bin/sh\nprintf '%s\\n' '" + out + "'\nexit " + std::to_string(code) + "\n";
}
// A fake program that writes its pid to `pid_file` and then never ends.
inline std::string HangingProgram(const std::string& pid_file) {
  return "#!/bin/sh\necho $$ > '" + pid_file + "'\nexec /bin/sleep 60\n";
}

class CliHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veltrix-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    bin_ = root_ + "/bin";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(bin_);
    env::ResetOverridesForTest();
    env::SetPasswordLookupForTest(false);
    env::Set("HOME", home_);
    env::Set("PATH", bin_);
    env::Set("TMPDIR", root_);
    env::Unset("CODEX_HOME");
    for (const char* v : {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY"}) env::Unset(v);
    UseLoginShell("#!/bin/sh\nexit 1\n");
  }
  void TearDown() override {
    env::ResetOverridesForTest();
    env::SetPasswordLookupForTest(true);
    testsupport::KeepLogs(home_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void UseLoginShell(const std::string& script) {
    WriteText(root_ + "/login-shell", script, 0755);
    env::Set("SHELL", root_ + "/login-shell");
  }
  // A program in the fake bin folder (on PATH).
  void Program(const std::string& name, const std::string& script) { WriteText(bin_ + "/" + name, script, 0755); }
  std::string Home(const std::string& rel) const { return home_ + "/" + rel; }

  std::string root_, home_, bin_;
};

}  // namespace veltrix::testcli
