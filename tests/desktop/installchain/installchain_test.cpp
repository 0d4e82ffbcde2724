/*
 * Drives the install chain with fake steps that log their names instead of running commands. A
 * step either returns success or a fixed error, and a scripted finder then says whether the
 * program can be found. Comparing the path, the failure list and the run order pins the rule: a
 * step that fails, or succeeds without a find, is recorded and the next one runs, while the first
 * find ends the chain.
 */
#include "desktop/installchain/installchain.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace veltrix::installchain {
namespace {

// The lambda owns a copy of the name but keeps only the raw pointer to ran, so the vector must
// outlive the step.
InstallStep Ok(std::string name, std::vector<std::string>* ran) {
  return {name, [name, ran]() -> Result<void> {
            ran->push_back(name);
            return {};
          }};
}
InstallStep Bad(std::string name, std::string err, std::vector<std::string>* ran) {
  return {name, [name, err, ran]() -> Result<void> {
            ran->push_back(name);
            return Fail(err);
          }};
}

TEST(InstallChain, FormatJoinsNames) {
  std::vector<std::string> ran;
  EXPECT_EQ(Format({}), "");
  EXPECT_EQ(Format({Ok("managed-install", &ran), Ok("fallback-script", &ran), Ok("embedded-download", &ran)}),
            "managed-install -> fallback-script -> embedded-download");
}

TEST(InstallChain, EmptyChainFindsNothing) {
  // This finder would report /bin/x if its answer were used, so the empty path shows that no steps
  // means no find.
  auto r = installchain::Run("Claude Code macOS/Linux", {}, nullptr, [] { return std::string("/bin/x"); }, "claude");
  EXPECT_EQ(r.path, "");
  EXPECT_TRUE(r.failures.empty());
}

TEST(InstallChain, Table) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> steps;  // name, error ("" = runs through)
    // The finder answers these values call after call ("" = nothing found).
    std::vector<std::string> finds;
    std::string want_path;
    std::vector<std::string> want_failures;
    std::vector<std::string> want_ran;
  };
  // In the second case a succeeds but the finder answers "", so a counts as a failure; b then
  // finds /x/codex.
  std::vector<Case> cases = {
      {"first fails, second found", {{"a", "boom"}, {"b", ""}}, {"/h/.local/bin/claude"}, "/h/.local/bin/claude",
       {"[a] boom"}, {"a", "b"}},
      {"runs through but not found, next found", {{"a", ""}, {"b", ""}}, {"", "/x/codex"}, "/x/codex",
       {"[a] 命令成功但未检测到 codex"}, {"a", "b"}},
      {"already findable: first success ends", {{"a", ""}, {"b", ""}}, {"/old/codex", "/old/codex"}, "/old/codex",
       {}, {"a"}},
      {"all fail", {{"a", "x"}, {"b", "y"}}, {}, "", {"[a] x", "[b] y"}, {"a", "b"}},
      {"all run, nothing found", {{"a", ""}, {"b", "e"}}, {"", ""}, "",
       {"[a] 命令成功但未检测到 codex", "[b] e"}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ran;
    std::vector<InstallStep> steps;
    for (const auto& [n, e] : c.steps) steps.push_back(e.empty() ? Ok(n, &ran) : Bad(n, e, &ran));
    size_t finder_calls = 0;
    int ensure_calls = 0;
    // Once the scripted answers run out the finder returns "" without counting, so an extra lookup
    // after the hook would break the last comparison below.
    auto r = installchain::Run(
        "chain", steps, [&] { ++ensure_calls; },
        [&]() -> std::string { return finder_calls < c.finds.size() ? c.finds[finder_calls++] : ""; }, "codex");
    EXPECT_EQ(r.path, c.want_path);
    EXPECT_EQ(r.failures, c.want_failures);
    EXPECT_EQ(ran, c.want_ran);
    // The PATH hook runs once before every finder call, only after a step ran through.
    EXPECT_EQ(static_cast<size_t>(ensure_calls), finder_calls);
  }
}

TEST(InstallChain, JoinFailures) {
  EXPECT_EQ(JoinFailures({"[a] x", "[b] y"}), "[a] x\n[b] y");
  EXPECT_EQ(JoinFailures({}), "");
}

}  // namespace
}  // namespace veltrix::installchain
