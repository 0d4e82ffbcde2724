// The signed file list of an install root.
//
// MANIFEST names the release, then lists every regular file of the root
// except MANIFEST and MANIFEST.sig, one line each, sorted by path
// (bytewise):
//   "product <update product id>\n"
//   "version <version text>\n"
//   "<mode as 4 octal digits> <SHA-256 hex> <relative path>\n" ...
// MANIFEST.sig is the detached Ed25519 signature of MANIFEST's bytes, so the
// product and the version are signed with the files.
// A root passes only when the signature verifies with the build's key, the
// two names are there, and its tree equals the list exactly: no missing,
// extra or changed file, no other mode, no link or special file, no folder
// without a listed file.
#pragma once

#include <string>

#include "base/error.h"

namespace veltrix::hotupdater {

inline constexpr const char* kManifestName = "MANIFEST";
inline constexpr const char* kSignatureName = "MANIFEST.sig";

// What a MANIFEST says it carries.
struct ManifestIdentity {
  std::string product;  // the update product id ("veltrix")
  std::string version;  // the release's version text
  bool operator==(const ManifestIdentity&) const = default;
};

// The MANIFEST text of the tree at `root`, naming `identity`; links and
// special files are refused, and so are names holding a line break or a
// blank (a product or version that is empty or holds white space).
Result<std::string> BuildManifest(const std::string& root, const ManifestIdentity& identity);
// Writes MANIFEST and MANIFEST.sig into `root` with the private key (PEM).
Result<void> SignRoot(const std::string& root, const std::string& private_pem, const ManifestIdentity& identity);
// Checks `root` against its MANIFEST and MANIFEST.sig with `public_hex`;
// the signed identity on success.
Result<ManifestIdentity> VerifyRoot(const std::string& root, const std::string& public_hex);

// Whether a verified release may replace the running one: its product is
// `product`, its version is exactly `offered` (what the update check
// announced) and newer than `running` (buildmeta's version order). The
// refusal names what differs.
Result<void> CheckReleaseIdentity(const ManifestIdentity& release, const std::string& product,
                                  const std::string& offered, const std::string& running);

}  // namespace veltrix::hotupdater
