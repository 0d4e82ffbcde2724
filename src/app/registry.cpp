/*
 * Looks up the handler stored under a method name and calls it with the parsed JSON arguments,
 * returning failures as a Result.
 */
#include "app/binding.h"

namespace veltrix::app {

Result<std::string> Registry::Dispatch(const std::string& method, const std::string& args_json) const {
  auto it = methods_.find(method);
  if (it == methods_.end()) {
    return Fail("unknown method " + method, ErrorKind::kNotFound);
  }
  // Empty text counts as a call without arguments. Malformed text gives a discarded value instead
  // of an exception, and is refused below along with non-arrays such as {}.
  nlohmann::json args = nlohmann::json::parse(args_json.empty() ? std::string("[]") : args_json,
                                              nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded() || !args.is_array()) {
    return Fail(method + ": arguments must be a JSON array", ErrorKind::kInvalidInput);
  }
  // A handler's exception ends here as an error that names the method.
  try {
    return it->second(args);
  } catch (const std::exception& e) {
    return Fail(method + ": " + e.what());
  }
}

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> out;
  out.reserve(methods_.size());
  for (const auto& [name, _] : methods_) out.push_back(name);
  return out;
}

}  // namespace veltrix::app
