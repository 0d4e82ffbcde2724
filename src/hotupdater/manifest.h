// The signed file list of an install root.
//
// MANIFEST lists every regular file of the root except MANIFEST and
// MANIFEST.sig, one line each, sorted by path (bytewise):
//   "<mode as 4 octal digits> <SHA-256 hex> <relative path>\n"
// MANIFEST.sig is the detached Ed25519 signature of MANIFEST's bytes.
// A root passes only when the signature verifies with the build's key and
// its tree equals the list exactly: no missing, extra or changed file, no
// other mode, no link or special file, no folder without a listed file.
#pragma once

#include <string>

#include "base/error.h"

namespace veltrix::hotupdater {

inline constexpr const char* kManifestName = "MANIFEST";
inline constexpr const char* kSignatureName = "MANIFEST.sig";

// The MANIFEST text of the tree at `root`; links and special files are
// refused.
Result<std::string> BuildManifest(const std::string& root);
// Writes MANIFEST and MANIFEST.sig into `root` with the private key (PEM).
Result<void> SignRoot(const std::string& root, const std::string& private_pem);
// Checks `root` against its MANIFEST and MANIFEST.sig with `public_hex`.
Result<void> VerifyRoot(const std::string& root, const std::string& public_hex);

}  // namespace veltrix::hotupdater
