// Tests of what file permissions refuse, which root is never refused. Put
//   VELTRIX_RUN_UNPRIVILEGED_WHEN_ROOT("root reads everything");
// first in such a test. Not root: nothing happens and the test runs. Root:
// the same test runs again in a child of the test program as the unprivileged
// uid and gid 65534 (setpriv, no supplementary groups), with TMPDIR a fresh
// folder of that user's; its output is shown, its result is the test's, and
// the root process skips the rest of the body. When the child cannot be
// started that way (no setpriv, the program out of that user's reach), the
// test is skipped with the reason.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"

extern char** environ;

namespace veltrix::testsupport {

enum class UnprivilegedRun { kNotRoot, kPassed, kFailed, kCannot };

inline constexpr uid_t kUnprivilegedId = 65534;

// Runs the current test as uid/gid 65534; `detail` gets the child's output
// (kPassed, kFailed) or why it could not run (kCannot).
inline UnprivilegedRun RerunCurrentTestUnprivileged(std::string* detail) {
  if (::geteuid() != 0) return UnprivilegedRun::kNotRoot;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (info == nullptr || ec) {
    *detail = "cannot name the running test program";
    return UnprivilegedRun::kCannot;
  }
  const std::vector<std::string> drop = {"setpriv", "--reuid=" + std::to_string(kUnprivilegedId),
                                         "--regid=" + std::to_string(kUnprivilegedId), "--clear-groups", "--"};
  char tmpl[] = "/tmp/veltrix-unprivileged-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr || ::chown(tmpl, kUnprivilegedId, kUnprivilegedId) != 0) {
    *detail = "cannot make a temporary folder for uid 65534";
    return UnprivilegedRun::kCannot;
  }
  const std::string tmp = tmpl;
  const std::string artifacts = tmp + "/artifacts";
  std::filesystem::create_directories(artifacts, ec);
  (void)::chown(artifacts.c_str(), kUnprivilegedId, kUnprivilegedId);

  auto cleanup = [&tmp] {
    std::error_code e;
    std::filesystem::remove_all(tmp, e);
  };
  process::Options probe;
  probe.argv = drop;
  probe.argv.insert(probe.argv.end(), {"test", "-x", self});
  probe.null_stdout = true;
  auto reach = process::Run(probe, std::chrono::seconds(30));
  if (!reach || !reach->status.Success()) {
    *detail = reach ? "uid 65534 cannot run " + self : "setpriv cannot be started: " + reach.error().message();
    cleanup();
    return UnprivilegedRun::kCannot;
  }

  process::Options child;
  child.argv = drop;
  child.argv.insert(child.argv.end(),
                    {self, std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()});
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    if (kv.rfind("TMPDIR=", 0) == 0 || kv.rfind("VELTRIX_TEST_ARTIFACTS=", 0) == 0) continue;
    env.push_back(kv);
  }
  env.push_back("TMPDIR=" + tmp);
  env.push_back("VELTRIX_TEST_ARTIFACTS=" + artifacts);
  child.env = env;
  child.cwd = tmp;
  child.stderr_to_stdout = true;
  auto run = process::Run(child, std::chrono::seconds(240));
  // What the child kept for the secrets scan joins this run's artifacts.
  if (const char* keep = std::getenv("VELTRIX_TEST_ARTIFACTS"); keep != nullptr && *keep != '\0') {
    std::filesystem::copy(artifacts, keep,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing,
                          ec);
  }
  cleanup();
  if (!run) {
    *detail = "the unprivileged run did not start: " + run.error().message();
    return UnprivilegedRun::kFailed;
  }
  *detail = run->out;
  if (run->timed_out) {
    *detail += "\n(the unprivileged run timed out)";
    return UnprivilegedRun::kFailed;
  }
  if (run->status.Success() && run->out.find("[  SKIPPED ] 1 test") != std::string::npos) {
    *detail = "the run as uid 65534 skipped:\n" + run->out;
    return UnprivilegedRun::kCannot;
  }
  return run->status.Success() && run->out.find("[  PASSED  ] 1 test") != std::string::npos ? UnprivilegedRun::kPassed
                                                                                            : UnprivilegedRun::kFailed;
}

}  // namespace veltrix::testsupport

#define VELTRIX_RUN_UNPRIVILEGED_WHEN_ROOT(why_root_differs)                                              \
  do {                                                                                                    \
    std::string veltrix_unprivileged_detail_;                                                             \
    switch (::veltrix::testsupport::RerunCurrentTestUnprivileged(&veltrix_unprivileged_detail_)) {       \
      case ::veltrix::testsupport::UnprivilegedRun::kNotRoot:                                             \
        break;                                                                                            \
      case ::veltrix::testsupport::UnprivilegedRun::kPassed:                                              \
        std::printf("ran as uid 65534 (%s):\n%s\n", why_root_differs, veltrix_unprivileged_detail_.c_str()); \
        return;                                                                                           \
      case ::veltrix::testsupport::UnprivilegedRun::kFailed:                                              \
        FAIL() << "as uid 65534 (" << why_root_differs << "):\n" << veltrix_unprivileged_detail_;         \
      case ::veltrix::testsupport::UnprivilegedRun::kCannot:                                              \
        GTEST_SKIP() << why_root_differs << ", and " << veltrix_unprivileged_detail_;                     \
    }                                                                                                     \
  } while (0)
