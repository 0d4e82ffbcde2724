// release_sign: writes the signed file list of an install root (built for
// tests and releases, not shipped).
//
//   release_sign keygen <private.pem>      new key (file 0600); prints the public key
//   release_sign public <private.pem>      prints the public key (64 hex digits)
//   release_sign sign <private.pem> <root> [<product> <version>]
//                                          writes <root>/MANIFEST and MANIFEST.sig
//   release_sign manifest <root> [<product> <version>]
//                                          writes only <root>/MANIFEST (an unsigned local install)
//   release_sign verify <public hex> <root> checks a root and prints its product and version;
//                                          exit 1 when it fails
// MANIFEST names the release's product and version (signed with the file
// list); without them on the command line they are this build's update
// product and version.
#include <cstdio>
#include <string>

#include "base/fs.h"
#include "base/signature.h"
#include "foundation/buildmeta/buildmeta.h"
#include "hotupdater/manifest.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: release_sign keygen <private.pem> | public <private.pem> | "
               "sign <private.pem> <root> [<product> <version>] | manifest <root> [<product> <version>] | "
               "verify <public hex> <root>\n");
  return 2;
}

int fail(const veltrix::Error& e) {
  std::fprintf(stderr, "release_sign: %s\n", e.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace veltrix;
  if (argc < 3) return usage();
  const std::string cmd = argv[1], key = argv[2];
  if (cmd == "keygen" && argc == 3) {
    auto pair = signature::GenerateKeyPair();
    if (!pair) return fail(pair.error());
    if (auto ok = fs::WriteFileAtomic(key, pair->private_pem, 0600); !ok) return fail(ok.error());
    std::printf("%s\n", pair->public_hex.c_str());
    return 0;
  }
  // The release's names: the two arguments after `first`, else this build's.
  auto identity = [&](int first) {
    if (argc == first + 2) return hotupdater::ManifestIdentity{argv[first], argv[first + 1]};
    return hotupdater::ManifestIdentity{buildmeta::UpdateProduct(), buildmeta::Version()};
  };
  if (cmd == "manifest" && (argc == 3 || argc == 5)) {
    auto text = hotupdater::BuildManifest(key, identity(3));
    if (!text) return fail(text.error());
    if (auto ok = fs::WriteFileAtomic(fs::Join({key, hotupdater::kManifestName}), *text, 0644); !ok) {
      return fail(ok.error());
    }
    return 0;
  }
  if (cmd == "public" && argc == 3) {
    auto pem = fs::ReadFile(key);
    if (!pem) return fail(pem.error());
    auto pub = signature::PublicKeyOf(*pem);
    if (!pub) return fail(pub.error());
    std::printf("%s\n", pub->c_str());
    return 0;
  }
  if (cmd == "sign" && (argc == 4 || argc == 6)) {
    auto pem = fs::ReadFile(key);
    if (!pem) return fail(pem.error());
    if (auto ok = hotupdater::SignRoot(argv[3], *pem, identity(4)); !ok) return fail(ok.error());
    return 0;
  }
  if (cmd == "verify" && argc == 4) {
    auto ok = hotupdater::VerifyRoot(argv[3], key);
    if (!ok) return fail(ok.error());
    std::printf("%s %s\n", ok->product.c_str(), ok->version.c_str());
    return 0;
  }
  return usage();
}
