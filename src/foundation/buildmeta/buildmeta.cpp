/*
 * Asks the update server for the latest release and decides whether it is newer than the running
 * one. CheckForUpdatesWithOptions fills blank options, sends one GET, reads the JSON answer into
 * an UpdateInfo and lets IsNewerVersion settle the update flag. That decision goes through
 * normalizeVersion, parseSemver and compareVersions, which turns to comparePrerelease when the
 * release numbers tie. A failed request or malformed answer comes back as an error, while a
 * version text that cannot be read just means no update.
 */
#include "foundation/buildmeta/buildmeta.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/http.h"
#include "base/strings.h"
#include "foundation/buildconfig/buildconfig.h"

namespace veltrix::buildmeta {
namespace {

std::string trimmed(const std::string& s) { return std::string(strings::TrimSpace(s)); }

// Removes every trailing slash, so a path that starts with "/" can be appended without doubling
// it.
std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Go's strconv.ParseInt(s, 10, 64): an optional sign, then digits.
bool parseInt64(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // The text is rebuilt because std::from_chars takes a leading "-" but not a "+": "+42" is parsed
  // as "42". Keeping the minus in the text lets the smallest int64 value parse too.
  std::string text = (neg ? "-" : "") + std::string(digits);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A number outside the int64 range, such as 9223372036854775808, ends here as false and leaves
  // *out untouched.
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  *out = v;
  return true;
}

// string::compare may return a value of any size; this brings it down to the -1, 0 or 1 that
// compareVersions promises.
int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// The answer's four keys: strings when present.
Result<void> readString(const nlohmann::json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  // A missing key and a null both leave *out as it was, so the field stays empty without an error.
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go struct field ServerVersionResponse.{} of type string",
                            it->type_name(), key),
                ErrorKind::kInvalidInput);
  }
  *out = it->get<std::string>();
  return {};
}

}  // namespace

std::string Version() { return buildconfig::Version(); }
std::string UpdateProduct() { return trimmed(buildconfig::UpdateProduct()); }

std::string UpdateInfo::ToJSON() const {
  gojson::Writer w;
  w.BeginObject()
      .Field("hasUpdate", HasUpdate)
      .Field("currentVersion", CurrentVersion)
      .Field("latestVersion", LatestVersion)
      .Field("downloadUrl", DownloadURL)
      .Field("releaseNotes", ReleaseNotes)
      .Field("publishedAt", PublishedAt)
      .EndObject();
  return w.Take();
}

Result<UpdateInfo> CheckForUpdatesWithOptions(UpdateCheckOptions o) {
  // Each option is trimmed before the emptiness test, so one made only of blanks takes its default
  // as well.
  o.Product = trimmed(o.Product);
  if (o.Product.empty()) o.Product = UpdateProduct();
  if (o.Product.empty()) o.Product = "veltrix";
  o.ServerURL = trimSlashes(trimmed(o.ServerURL));
  if (o.ServerURL.empty()) o.ServerURL = trimSlashes(buildconfig::UpdateServerURL());
  o.Platform = trimmed(o.Platform);
  if (o.Platform.empty()) o.Platform = kPlatform;
  o.Arch = trimmed(o.Arch);
  if (o.Arch.empty()) o.Arch = kArch;
  o.CurrentVersion = trimmed(o.CurrentVersion);
  if (o.CurrentVersion.empty()) o.CurrentVersion = Version();

  http::Request req;
  req.method = "GET";
  req.url = fmt::format("{}/api/version/latest?product={}&platform={}&arch={}&current={}", o.ServerURL, o.Product,
                        o.Platform, o.Arch, o.CurrentVersion);
  req.timeout = std::chrono::seconds(10);
  auto resp = http::Do(req);
  if (!resp) return Fail(Error::Wrap("failed to check for updates", resp.error()));
  // Only 200 counts as an answer; another status is an error and its body is not parsed.
  if (resp->status != 200) return Fail(fmt::format("update server returned status {}", resp->status));
  // With exceptions off, a broken body gives a discarded value, which has to be tested before j is
  // used.
  nlohmann::json j = nlohmann::json::parse(resp->body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    return Fail(Error::Wrap("failed to parse version info", Error("invalid JSON", ErrorKind::kInvalidInput)));
  }
  // A bare null is let through like an empty object: the fields stay empty and no update is
  // offered. An array, number or string is an error.
  if (!j.is_object() && !j.is_null()) {
    return Fail(
        Error::Wrap("failed to parse version info", Error(fmt::format("json: cannot unmarshal {} into Go value of type "
                                                                      "buildmeta.ServerVersionResponse",
                                                                      j.type_name()),
                                                          ErrorKind::kInvalidInput)));
  }
  UpdateInfo info;
  info.CurrentVersion = o.CurrentVersion;
  if (j.is_object()) {
    // Pairs each key with the field it fills; the first value of a wrong type fails the whole
    // check.
    for (auto [key, out] :
         {std::pair{"version", &info.LatestVersion}, std::pair{"downloadUrl", &info.DownloadURL},
          std::pair{"releaseNotes", &info.ReleaseNotes}, std::pair{"publishedAt", &info.PublishedAt}}) {
      if (auto r = readString(j, key, out); !r) return Fail(Error::Wrap("failed to parse version info", r.error()));
    }
  }
  // The server may send a path: "/files/a.zip" gets ServerURL put in front. That works without a
  // double slash because ServerURL lost its trailing ones above.
  if (!info.DownloadURL.empty() && !strings::HasPrefix(info.DownloadURL, "http")) {
    info.DownloadURL = o.ServerURL + info.DownloadURL;
  }
  // A newer version without a download address is not offered, though LatestVersion still reports
  // it.
  info.HasUpdate = !info.DownloadURL.empty() && IsNewerVersion(info.LatestVersion, info.CurrentVersion);
  return info;
}

std::string normalizeVersion(const std::string& v) {
  std::string s = trimmed(v);
  // Only one letter goes, so " v1.4.5+7 " becomes "1.4.5", but "vv1" becomes "v1", which
  // parseSemver refuses.
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.erase(0, 1);
  if (auto plus = s.find('+'); plus != std::string::npos) s.erase(plus);
  return s;
}

bool parseSemver(const std::string& v, Semver* out) {
  if (v.empty()) return false;
  Semver sv;
  std::string core = v;
  // The first dash ends the release numbers and later ones belong to the prerelease: "1.4.0-rc.1"
  // gives {1, 4, 0} and {"rc", "1"}. A dash with nothing after it adds no prerelease.
  if (auto dash = v.find('-'); dash != std::string::npos) {
    core = v.substr(0, dash);
    std::string pre = v.substr(dash + 1);
    if (!pre.empty()) sv.prerelease = strings::Split(pre, ".");
  }
  // Any count of segments is accepted, but each must be plain digits that fit an int64. *out is
  // written only after all have passed, so a failure leaves it unchanged.
  for (const std::string& segment : strings::Split(core, ".")) {
    if (segment.empty()) return false;
    for (char c : segment) {
      if (c < '0' || c > '9') return false;
    }
    int64_t n = 0;
    if (!parseInt64(segment, &n) || n < 0) return false;
    sv.numbers.push_back(n);
  }
  *out = std::move(sv);
  return true;
}

int comparePrerelease(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0;; ++i) {
    if (i >= a.size() && i >= b.size()) return 0;
    // When all earlier parts match, the shorter list is older: "rc" comes before "rc.1".
    if (i >= a.size()) return -1;
    if (i >= b.size()) return 1;
    if (a[i] == b[i]) continue;
    int64_t na = 0, nb = 0;
    // Two numeric parts compare by value, so "2" is older than "10", which byte order would
    // reverse. A numeric part is older than a textual one.
    bool anum = parseInt64(a[i], &na), bnum = parseInt64(b[i], &nb);
    if (anum && bnum) return na < nb ? -1 : 1;
    if (anum) return -1;
    if (bnum) return 1;
    return a[i] < b[i] ? -1 : 1;
  }
}

bool IsNewerVersion(const std::string& offered, const std::string& installed) {
  Semver so, si;
  // Checked before the "dev" rule, so an unreadable offer is refused even to a development build.
  if (!parseSemver(normalizeVersion(offered), &so)) return false;
  if (installed == "dev") return true;
  // Needed because compareVersions would fall back to byte order and could call the offer newer
  // than an unreadable text.
  if (!parseSemver(normalizeVersion(installed), &si)) return false;
  return compareVersions(offered, installed) > 0;
}

int compareVersions(const std::string& a, const std::string& b) {
  if (a == "dev") return -1;
  if (b == "dev") return 1;
  std::string na = normalizeVersion(a), nb = normalizeVersion(b);
  if (na == nb) return 0;
  Semver sa, sb;
  if (!parseSemver(na, &sa) || !parseSemver(nb, &sb)) return sign(na.compare(nb));
  size_t n = std::max(sa.numbers.size(), sb.numbers.size());
  for (size_t i = 0; i < n; ++i) {
    // Missing segments count as 0, so "1.4" equals "1.4.0". The first difference decides: "1.4.10"
    // is newer than "1.4.5".
    int64_t x = i < sa.numbers.size() ? sa.numbers[i] : 0;
    int64_t y = i < sb.numbers.size() ? sb.numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  // A final release is newer than its own prereleases. This must be settled before
  // comparePrerelease, which would take the empty list for the older one.
  bool pa = !sa.prerelease.empty(), pb = !sb.prerelease.empty();
  if (!pa && !pb) return 0;
  if (pa && !pb) return -1;
  if (!pa && pb) return 1;
  return comparePrerelease(sa.prerelease, sb.prerelease);
}

}  // namespace veltrix::buildmeta
