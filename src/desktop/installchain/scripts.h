// What the script install steps share: a private folder for the script
// files, bounded script runs and the transfer rules for fetching an
// official installer with curl.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace veltrix::installchain {

// How long one script run or one official fetch by wget may take.
inline constexpr std::chrono::minutes kScriptLimit{30};

// The temporary folder: TMPDIR, or "/tmp" when that is blank.
std::string TempRoot();

// A folder of our own (mode 0700, made with mkdtemp under TempRoot()) for
// the script files of one install, removed with its content when the
// object goes. Another local user cannot plant or swap a file in it.
class ScriptDir {
 public:
  ScriptDir() = default;
  ~ScriptDir();
  ScriptDir(const ScriptDir&) = delete;
  ScriptDir& operator=(const ScriptDir&) = delete;

  // Creates the folder ("<TempRoot()>/<prefix>XXXXXX").
  Result<void> Create(const std::string& prefix);
  const std::string& path() const { return path_; }
  // The path of `name` in the folder.
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes `data` to File(name), mode 0755. An existing file of that name
  // (an earlier step's) is removed first; the new one is created with
  // O_EXCL|O_NOFOLLOW.
  Result<void> Write(const std::string& name, const std::string& data) const;

 private:
  std::string path_;
};

struct ScriptRun {
  bool ok = false;
  // Standard output and error output together.
  std::string output;
  // Why it failed: "exit status 1", "exec ...: ...", "timed out after ...".
  std::string failure;
};

// Runs argv in a session of its own with stdin from /dev/null and both
// outputs captured together; at `limit` the whole group is killed.
ScriptRun RunBounded(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// The place in a carried script where the service endpoint belongs; the
// scripts hold it inside double quotes (SERVER_ENDPOINT="...").
inline constexpr const char* kEndpointPlaceholder = "__SERVER_ENDPOINT__";

// `script` with every placeholder replaced by `endpoint`, escaped for a
// double-quoted shell word ("\", "\"", "$" and "`" get a backslash), so an
// endpoint can never end the quotes and run a command of its own.
std::string SubstituteEndpoint(const std::string& script, const std::string& endpoint);

// curl's "--proto" argument pair for fetching `url`: "=https", or "=http"
// for a plain http address on a loopback host (tests). Any other address
// fails: official installers travel over https only.
Result<std::vector<std::string>> CurlProtocolArgs(const std::string& url);

}  // namespace veltrix::installchain
