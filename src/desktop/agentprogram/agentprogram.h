// What an agent program (Claude Code, the Codex CLI) offers the desktop, as
// one interface with one verb per step: find it, ask its version, install
// it, write, reset and restore its settings, report its status, check and
// diagnose its setup, repair it and open a terminal running it. Each
// program has one implementation (the page-facing Claude Code and Codex
// services); what differs between the two programs stays there.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "foundation/managedruntime/managedruntime.h"

namespace veltrix::agentprogram {

using managedruntime::RuntimeModelConfig;

// How long `<program> --version` may run.
inline constexpr std::chrono::milliseconds kVersionQueryLimit{10000};

// Runs `path --version` in a session of its own with stdin from /dev/null
// and its error output dropped, and returns what it printed on standard
// output. Fails when it cannot start, does not exit with status 0, or is
// still running at `limit` (its whole process group is then killed).
Result<std::string> QueryVersion(const std::string& path, std::chrono::milliseconds limit = kVersionQueryLimit);

// Whether the program is there and the version it names ("" when unknown).
struct Installation {
  bool installed = false;
  std::string version;
};

// The result of a configuration check.
struct VerifyResult {
  bool Success = false;               // success
  std::string ActiveBaseURL;          // activeBaseURL
  std::string ActiveAPIKey;           // activeAPIKey
  std::string Source;                 // source: "env", "settings", "config", "none"
  std::vector<std::string> Warnings;  // warnings ([] when empty)
  std::string ToJSON() const;
};

// A record for the page, already encoded (each program's status record has
// fields of its own).
struct EncodedRecord {
  std::string json;
  std::string ToJSON() const { return json; }
};

class Program {
 public:
  virtual ~Program() = default;

  // The command that runs the program ("claude", "codex").
  virtual std::string_view Command() const = 0;

  // The program's path, or "" when it is not found.
  virtual std::string FindPath() const = 0;
  // FindPath, then `--version`.
  virtual Installation InstalledVersion() const = 0;

  // Installs the program; "runtime-install-progress" events on the way.
  virtual Result<void> InstallCLI() = 0;
  // The newest version the hosted service names, or "".
  virtual std::string GetLatestVersion() const = 0;

  // The managed write of the settings: the target (endpoint, key) and the
  // model settings, mirrored into CC Switch first when `sync_cc_switch`.
  virtual Result<void> WriteSettings(const std::string& endpoint, const std::string& key,
                                     const RuntimeModelConfig& models, bool sync_cc_switch) = 0;
  // The managed write of the current target, with the models the settings
  // hold kept.
  virtual Result<void> SetConfig() = 0;
  // The account's model lists pushed into settings already managed.
  virtual Result<void> SyncManagedModelsIfConfigured(const RuntimeModelConfig& models) = 0;
  // Undoes the managed settings; puts the backed-up settings back.
  virtual Result<void> ResetConfig() = 0;
  virtual Result<void> RestoreConfig() = 0;

  // The status record for the page; never fails.
  virtual EncodedRecord Status() const = 0;
  // Which target the program will really use, and whether it is the
  // managed one.
  virtual VerifyResult VerifyConfig() const = 0;
  virtual nlohmann::json Diagnose() const = 0;
  virtual Result<void> RepairEnv() = 0;
  // Starts a terminal running the program.
  virtual Result<void> OpenTerminal() const = 0;
};

}  // namespace veltrix::agentprogram
