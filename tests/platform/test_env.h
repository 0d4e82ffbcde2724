// Shared helpers of the platform tests.
#pragma once

#include <string>

namespace veltrix::platform::testing_env {

// A fresh folder below the test binary's private temporary folder.
std::string NewTempDir(const std::string& name);
// Writes an executable shell script.
void WriteScript(const std::string& path, const std::string& body);
// Reads a whole file ("" when missing).
std::string ReadAll(const std::string& path);

}  // namespace veltrix::platform::testing_env
