/*
 * Derives an identifier by falling through its sources in order, the listed files, then a host
 * name, then a fixed text, so a failed or blank read just moves on to the next.
 */
#include "platform/machine_id.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "base/strings.h"

namespace veltrix::platform {

namespace {

// The first line-free content of a small file, trimmed; "" when unreadable.
std::string readTrimmed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Cuts the NUL padding a shorter file leaves; content past 4096 bytes is ignored.
  text.resize(static_cast<size_t>(in.gcount()));
  return std::string(strings::TrimSpace(text));
}

}  // namespace

std::string HostName() {
  // Zeroed with one byte held back, so the name stays terminated.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

std::string StableMachineID(const MachineIDSources& sources) {
  for (const auto& path : sources.files) {
    if (std::string id = readTrimmed(path); !id.empty()) return id;
  }
  std::string host = sources.hostname ? sources.hostname() : HostName();
  if (auto trimmed = strings::TrimSpace(host); !trimmed.empty()) return std::string(trimmed);
  return "unknown-machine";
}

}  // namespace veltrix::platform
