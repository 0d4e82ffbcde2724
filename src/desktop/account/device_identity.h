// The device identity headers: which client program, platform, installation
// and machine a request to the hosted service comes from. They only describe
// the device; nothing in the client depends on what the service makes of
// them.
//
// The installation id ("device_install_id", a random v4 UUID) and the device
// token the service hands out at sign-in ("campaign_device_token") live in
// the configuration's `global` section. One lock of this package serialises
// creating the installation id and storing a token, so a process creates at
// most one id and two token stores never interleave.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace veltrix::clientconfig {
class ConfigManager;
}
namespace veltrix::http {
struct Request;
}

namespace veltrix::account {

// The operating system and processor words of this build.
extern const char* const kDeviceOS;    // "linux"
extern const char* const kDeviceArch;  // "amd64", "arm64"

struct DeviceIdentityOptions {
  clientconfig::ConfigManager* Config = nullptr;  // default: GetConfigManager()
  std::function<std::string()> MachineID;         // default: platform::StableMachineID
};

// Sets "User-Agent" and the device headers on `req` (replacing any already
// there); does nothing for a null request. Never fails.
void ApplyDeviceIdentityHeaders(http::Request* req, const DeviceIdentityOptions& opts = {});

// "veltrix-gui/<version> (linux; amd64)".
std::string deviceUserAgent();
// Header name to value: "X-Veltrix-Client", "X-Veltrix-Platform", and
// "X-Veltrix-Device-Seed" / "X-Veltrix-Device-Token" when not empty. Creates
// and saves the installation id when none is stored.
std::map<std::string, std::string> ensureCampaignDeviceHeaders(const DeviceIdentityOptions& opts = {});
// Stores the trimmed token (a blank one is ignored; an unchanged one is not
// saved again).
void persistCampaignDeviceToken(const std::string& token, const DeviceIdentityOptions& opts = {});
// SHA-256 (64 lower-case hex digits) of "veltrix-gui|linux|<arch>|<machine
// id>|<installation id>"; "" for a blank installation id.
std::string buildCampaignDeviceSeed(const std::string& installID, const DeviceIdentityOptions& opts = {});
// The machine id; never empty.
std::string firstNonEmptyStableMachineID(const DeviceIdentityOptions& opts = {});

}  // namespace veltrix::account
