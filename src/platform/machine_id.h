// A stable identifier of this machine, for the device identity the account
// sends to the hosted service.
//
// Linux keeps one in /etc/machine-id (systemd) or /var/lib/dbus/machine-id
// (older D-Bus installs); without either the host name stands in, and
// "unknown-machine" when even that cannot be read. The result is never empty.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace veltrix::platform {

struct MachineIDSources {
  // Read in order; the first file whose trimmed content is not empty wins.
  std::vector<std::string> files{"/etc/machine-id", "/var/lib/dbus/machine-id"};
  // The host name; "" when it cannot be read. Default: gethostname(2).
  std::function<std::string()> hostname;
};

// The first non-empty of the files, the host name (each trimmed) and
// "unknown-machine".
std::string StableMachineID(const MachineIDSources& sources = {});

// gethostname(2), or "" when it fails.
std::string HostName();

}  // namespace veltrix::platform
