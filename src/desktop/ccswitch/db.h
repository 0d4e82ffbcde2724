// CC Switch's provider store: the `providers` table of ~/.cc-switch/cc-switch.db
// and the current-provider keys of ~/.cc-switch/settings.json.
//
// Every operation opens its own database handle and closes it before it
// returns: reads through a read-only open, writes read-write; the database
// file is never created. Values are always bound, never put into the SQL
// text. Each handle waits up to kBusyTimeout for a lock CC Switch holds.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace veltrix::ccswitch {

inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// The not-installed error, "cc-switch 未安装": every database operation
// returns it when the database file does not exist.
Error ErrNotInstalled();
// True for exactly that error (not for one that wraps it).
bool IsNotInstalled(const Error& e);

std::string GetDBPath();        // ~/.cc-switch/cc-switch.db
std::string GetSettingsPath();  // ~/.cc-switch/settings.json

// One row as read; a lookup that finds nothing gives the empty record.
struct ProviderRecord {
  std::string ID;
  std::string SettingsConfig;
  bool IsCurrent = false;
};

// Of the rows with this name, the current one, else the newest.
Result<ProviderRecord> ReadProviderRecord(const std::string& app_type, const std::string& name);
// The row settings.json names, else the newest current row.
Result<ProviderRecord> ReadCurrentProviderRecord(const std::string& app_type);
// The id settings.json names for the app type ("" for an app type without a key).
Result<std::string> ReadCurrentProviderID(const std::string& app_type);
Result<void> SetCurrentProviderID(const std::string& app_type, const std::string& provider_id);

// Whether this program's provider record of one agent is present and
// current in CC Switch.
struct ProviderStatus {
  bool available = false;  // CC Switch's database exists
  bool added = false;      // this program's record is current and matches
  // Set when the check failed; the two flags then hold the status so far.
  std::optional<Error> error;
};
// The status check of both agents: `matches` tells from the record's
// settings text whether it holds the endpoint and key in use. A record that
// is marked current and matches while CC Switch's current id names another
// one has the current id repaired.
ProviderStatus CheckProviderStatus(const std::string& app_type, const std::string& provider_name,
                                   const std::function<bool(const std::string& settings_config)>& matches);
// Inserts or updates the provider named `name` and makes it the only
// current row of the app type, then names it in settings.json; a failure of
// that last step puts the database's current flag back.
Result<void> UpsertAndActivateProvider(const std::string& app_type, const std::string& name,
                                       const std::string& settings_json, const std::string& id_prefix);

// Tests: runs between the upsert's commit and the settings.json write
// (nullptr: none).
void SetAfterCommitHookForTest(std::function<void()> hook);

}  // namespace veltrix::ccswitch
