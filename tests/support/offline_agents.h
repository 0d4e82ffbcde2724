// What keeps the real agent programs on the loopback besides their model
// address, for every test, soak and benchmark that starts one.
//
// `claude`: ClaudeOfflineEnv() in its environment turns off its
// non-essential traffic (telemetry, error reports, the auto-updater, release
// notes and the like). `codex`: kCodexOfflineConfig in its CODEX_HOME's
// config.toml turns off the plugins (whose curated-list sync runs
// `git ls-remote` against a public repository when the app-server starts)
// and the analytics.
//
// The stand-ins' environment helpers use them (FakeAnthropic::ClaudeEnv,
// FakeOpenAI::CodexEnv), and the page harness puts ClaudeOfflineEnv() in the
// environment of every program its App starts.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace veltrix::testsupport {

inline const std::vector<std::string>& ClaudeOfflineEnv() {
  static const std::vector<std::string> entries = {
      "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
      "DISABLE_AUTOUPDATER=1",
      "DISABLE_TELEMETRY=1",
      "DISABLE_ERROR_REPORTING=1",
  };
  return entries;
}

inline constexpr const char* kCodexOfflineConfig =
    "[features]\n"
    "plugins = false\n"
    "remote_plugin = false\n"
    "\n"
    "[analytics]\n"
    "enabled = false\n";

// Appends kCodexOfflineConfig to <codex_home>/config.toml (created when
// missing); true when the file holds it (already, or now). Returns false,
// changing nothing, when the file cannot be read or written or has a
// [features] or [analytics] table of its own (the caller then owns those
// tables and must set the keys there).
inline bool AddCodexOfflineConfig(const std::string& codex_home) {
  const std::filesystem::path path = std::filesystem::path(codex_home) / "config.toml";
  std::error_code ec;
  std::filesystem::create_directories(codex_home, ec);
  std::string text;
  if (std::filesystem::exists(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  if (text.find(kCodexOfflineConfig) != std::string::npos) return true;
  for (const char* table : {"[features]", "[analytics]"}) {
    if (text.rfind(std::string(table), 0) == 0 || text.find("\n" + std::string(table)) != std::string::npos) {
      return false;
    }
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  if (!text.empty()) text += '\n';
  text += kCodexOfflineConfig;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace veltrix::testsupport
