/*
 * Maps named runtime calls onto Shell methods and answers through the reply callback; separate
 * helpers check a save dialog's directory and split filter patterns. HandleRuntimeCall returns
 * whether it knew the method, not whether the call succeeded, so bad arguments still give true
 * after a failed reply.
 */
#include "platform/shell.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/gojson.h"
#include "base/strings.h"

namespace veltrix::platform {
namespace {

// The single text argument of a runtime call, or nullopt.
std::optional<std::string> OneText(const std::string& args_json) {
  auto args = gojson::Parse(args_json);
  // ["a"] yields a; [], ["a","b"], [1] and unparsable text yield nullopt.
  if (!args || !args->is_array() || args->size() != 1 || !(*args)[0].is_string()) return std::nullopt;
  return (*args)[0].get<std::string>();
}

}  // namespace

bool HandleRuntimeCall(Shell& shell, const std::string& method, const std::string& args_json,
                       const ReplyFn& reply) {
  if (method == kRuntimeOpenURL) {
    auto url = OneText(args_json);
    if (!url) {
      reply(false, method + ": expected one text argument");
    } else {
      shell.OpenURL(*url);
      reply(true, "null");
    }
    return true;
  }
  if (method == kRuntimeSetClipboard) {
    auto text = OneText(args_json);
    if (!text) {
      reply(false, method + ": expected one text argument");
    } else {
      shell.SetClipboard(*text);
      reply(true, "true");
    }
    return true;
  }
  if (method == kRuntimeToggleMaximise) {
    shell.ToggleMaximise();
    reply(true, "null");
    return true;
  }
  if (method == kRuntimeIsMaximised) {
    reply(true, shell.IsMaximised() ? "true" : "false");
    return true;
  }
  // Nothing has been replied on this path, so the caller can still answer.
  return false;
}

Result<void> CheckSaveDialogOptions(const SaveDialogOptions& options) {
  // An empty directory skips the check; a path naming a regular file fails it.
  if (!options.DefaultDirectory.empty() && !fs::IsDir(options.DefaultDirectory)) {
    return Fail("default directory '" + options.DefaultDirectory + "' does not exist", ErrorKind::kNotFound);
  }
  return {};
}

std::vector<std::string> SplitFilterPattern(const std::string& pattern) {
  std::vector<std::string> out;
  for (const auto& p : strings::Split(pattern, ";")) {
    // Drops blank pieces: "*.png; ;*.jpg" gives "*.png" and "*.jpg".
    if (auto t = strings::TrimSpace(p); !t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace veltrix::platform
