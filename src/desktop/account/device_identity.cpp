/*
 * Builds the headers that tell the hosted service which client, platform and device a request
 * comes from, and keeps the stored values behind them. ApplyDeviceIdentityHeaders takes a map from
 * ensureCampaignDeviceHeaders, which first obtains the installation id, then hashes it with the
 * machine id into the seed and adds the saved token. persistCampaignDeviceToken stores the token
 * that later requests carry. Creating the id and storing a token share one mutex, and a failed
 * save is logged rather than returned, so requests go on.
 */
#include "desktop/account/device_identity.h"

#include "base/crypto.h"
#include "base/http.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "base/uuid.h"
#include "foundation/applog/applog.h"
#include "foundation/buildconfig/buildconfig.h"
#include "foundation/clientconfig/clientconfig.h"
#include "platform/machine_id.h"

namespace veltrix::account {

const char* const kDeviceOS = "linux";
#if defined(__aarch64__)
const char* const kDeviceArch = "arm64";
#else
const char* const kDeviceArch = "amd64";
#endif

namespace {

constexpr const char* kClientName = "veltrix-gui";

// Serialises the read-modify-write of the installation id and device token.
base::Mutex& identityMutex() {
  // A function-local static is built on first use, and the language makes that safe when threads
  // race to it.
  static base::Mutex mu;
  return mu;
}

clientconfig::ConfigManager& configOf(const DeviceIdentityOptions& opts) {
  return opts.Config ? *opts.Config : clientconfig::GetConfigManager();
}

// Erases every entry whose name matches in any letter case before appending, so an earlier
// "user-agent" cannot remain beside "User-Agent".
void setHeader(http::Headers& headers, const std::string& name, const std::string& value) {
  std::erase_if(headers, [&](const auto& h) { return strings::EqualFoldASCII(h.first, name); });
  headers.emplace_back(name, value);
}

// The stored installation id, created and saved when there is none.
std::string ensureInstallID(clientconfig::ConfigManager& config) {
  base::MutexLock lock(identityMutex());
  std::string id(strings::TrimSpace(config.GetGlobal().DeviceInstallID));
  if (!id.empty()) return id;
  id = uuid::NewV4();
  config.Update([&](clientconfig::AppConfig& c) {
    // Checked again inside the update, because code that does not take this mutex may have set an
    // id since the read above; an id already there wins.
    if (strings::TrimSpace(c.Global.DeviceInstallID).empty()) c.Global.DeviceInstallID = id;
  });
  // The new id serves this request even when the save failed.
  if (auto saved = config.Save(); !saved) {
    applog::Errorf("[Device] save the installation id failed: {}", saved.error().message());
  }
  // Read back instead of returning the local id, so the caller gets the stored value whichever
  // writer set it.
  return std::string(strings::TrimSpace(config.GetGlobal().DeviceInstallID));
}

}  // namespace

std::string deviceUserAgent() {
  return std::string(kClientName) + "/" + std::string(strings::TrimSpace(buildconfig::Version())) + " (" + kDeviceOS +
         "; " + kDeviceArch + ")";
}

std::string firstNonEmptyStableMachineID(const DeviceIdentityOptions& opts) {
  std::string id = opts.MachineID ? std::string(strings::TrimSpace(opts.MachineID())) : platform::StableMachineID();
  // The fixed word keeps the machine field of the seed filled; such devices still differ by
  // installation id.
  return id.empty() ? "unknown-machine" : id;
}

std::string buildCampaignDeviceSeed(const std::string& installID, const DeviceIdentityOptions& opts) {
  std::string id(strings::TrimSpace(installID));
  if (id.empty()) return "";
  // The order, the separators and each word are part of the hash input: changing any of them gives
  // every existing installation a different seed.
  std::string text = std::string(kClientName) + "|" + kDeviceOS + "|" + kDeviceArch + "|" +
                     firstNonEmptyStableMachineID(opts) + "|" + id;
  return crypto::SHA256Hex(text);
}

std::map<std::string, std::string> ensureCampaignDeviceHeaders(const DeviceIdentityOptions& opts) {
  auto& config = configOf(opts);
  std::string installID = ensureInstallID(config);
  std::map<std::string, std::string> out{
      {"X-Veltrix-Client", kClientName},
      {"X-Veltrix-Platform", kDeviceOS},
  };
  if (std::string seed = buildCampaignDeviceSeed(installID, opts); !seed.empty()) {
    out["X-Veltrix-Device-Seed"] = seed;
  }
  std::string token(strings::TrimSpace(config.GetGlobal().CampaignDeviceToken));
  if (!token.empty()) out["X-Veltrix-Device-Token"] = token;
  return out;
}

void persistCampaignDeviceToken(const std::string& token, const DeviceIdentityOptions& opts) {
  std::string trimmed(strings::TrimSpace(token));
  if (trimmed.empty()) return;
  auto& config = configOf(opts);
  base::MutexLock lock(identityMutex());
  // Compares with the trimmed form, the one that gets stored, so a repeated token costs no disk
  // write.
  if (config.GetGlobal().CampaignDeviceToken == trimmed) return;
  config.Update([&](clientconfig::AppConfig& c) { c.Global.CampaignDeviceToken = trimmed; });
  if (auto saved = config.Save(); !saved) {
    applog::Errorf("[Device] save the device token failed: {}", saved.error().message());
  }
}

void ApplyDeviceIdentityHeaders(http::Request* req, const DeviceIdentityOptions& opts) {
  if (req == nullptr) return;
  setHeader(req->headers, "User-Agent", deviceUserAgent());
  for (const auto& [name, value] : ensureCampaignDeviceHeaders(opts)) {
    // A blank value is skipped before setHeader, which leaves a header of that name already on the
    // request as it was.
    if (std::string v(strings::TrimSpace(value)); !v.empty()) setHeader(req->headers, name, v);
  }
}

}  // namespace veltrix::account
