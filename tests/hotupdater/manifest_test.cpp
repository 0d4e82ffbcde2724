/*
 * Checks that SignRoot lists the files of an install root in a signed MANIFEST, and that
 * VerifyRoot refuses a root which no longer fits its list, its signature or the given key.
 * RootTest makes a temporary folder and a key pair for each test; MakeRoot builds and signs a root
 * there, and the tests then read it or alter it on disk. The last test needs no folder and
 * exercises the key, signature and digest functions directly.
 */
#include "root_fixture.h"

#include "base/crypto.h"

namespace veltrix::hotupdater {
namespace {

using ManifestTest = RootTest;

// Expected digests are computed from the contents MakeRoot writes: for the name "Veltrix" the data
// file holds "Veltrix data\n". A change to that helper's text or modes shows up here.
TEST_F(ManifestTest, ListsEveryFileSortedWithModeAndDigest) {
  std::string root = MakeRoot("Veltrix", "#!/bin/sh\n");
  std::string manifest = Read(root + "/MANIFEST");
  // The release's names come first and are signed with the list.
  EXPECT_EQ(manifest.substr(0, 35), "product veltrix\nversion 1.5.0\n0755 ");
  // The blank in front and the line break behind pin the whole path, so a longer path ending in
  // the same words does not match.
  EXPECT_NE(manifest.find(" bin/veltrix\n"), std::string::npos);
  EXPECT_LT(manifest.find(" bin/veltrix\n"), manifest.find(" libexec/updater\n"));
  EXPECT_LT(manifest.find(" libexec/updater\n"), manifest.find(" share/data.txt\n"));
  EXPECT_NE(manifest.find("0644 " + crypto::SHA256Hex("Veltrix data\n") + " share/data.txt\n"), std::string::npos);
  // The manifest cannot hold its own digest, and MANIFEST.sig is made from the finished list. The
  // search text is part of both names, so it rules out both.
  EXPECT_EQ(manifest.find("MANIFEST"), std::string::npos);
  auto identity = VerifyRoot(root, key_.public_hex);
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(*identity, (ManifestIdentity{"veltrix", "1.5.0"}));
  // Names that a line could not carry are refused.
  for (const ManifestIdentity& bad : {ManifestIdentity{"", "1.5.0"}, ManifestIdentity{"veltrix", ""},
                                      ManifestIdentity{"veltrix", "1.5.0\n0644"}, ManifestIdentity{"a b", "1"}}) {
    EXPECT_FALSE(BuildManifest(root, bad)) << bad.product << "/" << bad.version;
  }
}

// Each row damages a freshly signed root in one way, or verifies it with another key, and expects
// an error that contains the row's text.
TEST_F(ManifestTest, RefusedRoots) {
  auto other = signature::GenerateKeyPair();
  ASSERT_TRUE(other);
  // The file rows leave MANIFEST and its signature alone, so the tree check has to catch them. The
  // setuid row goes from 0755 to 04755, which differs only above the nine permission bits, so the
  // comparison has to cover those bits too.
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> change;
    std::string key;  // "" means the right key
    std::string want;
  } cases[] = {
      {"unsigned", [](const std::string& r) { stdfs::remove(r + "/MANIFEST.sig"); }, "", "unsigned"},
      {"another key", [](const std::string&) {}, other->public_hex, "signature does not match"},
      {"build without a key", [](const std::string&) {}, "-", "no release signing key"},
      {"file changed", [](const std::string& r) { Write(r + "/share/data.txt", "evil\n"); }, "", "was changed"},
      {"file added", [](const std::string& r) { Write(r + "/share/extra", "x"); }, "", "not in MANIFEST"},
      {"folder added", [](const std::string& r) { stdfs::create_directories(r + "/empty"); }, "", "not in MANIFEST"},
      {"file removed", [](const std::string& r) { stdfs::remove(r + "/share/data.txt"); }, "", "is missing"},
      {"mode changed", [](const std::string& r) { ::chmod((r + "/share/data.txt").c_str(), 0666); }, "",
       "another mode"},
      {"setuid", [](const std::string& r) { ::chmod((r + "/bin/veltrix").c_str(), 04755); }, "", "another mode"},
      {"link", [](const std::string& r) { stdfs::create_symlink("/etc/passwd", r + "/share/link"); }, "", "is a link"},
      // Signed, but naming a file outside the tree: refused, not looped on.
      {"absolute path listed",
       [this](const std::string& r) {
         // The digest is only 64 hex digits to fill its column; the file is reported missing
         // before the digest could matter.
         std::string m = Read(r + "/MANIFEST") + "0644 " + std::string(64, '0') + " /etc/passwd\n";
         Write(r + "/MANIFEST", m);
         // Signed again with the right key, otherwise the signature check would refuse the root
         // before the path is looked at.
         Write(r + "/MANIFEST.sig", signature::Sign(key_.private_pem, m).value());
       },
       "", "/etc/passwd is missing"},
      {"manifest edited", [](const std::string& r) { Write(r + "/MANIFEST", Read(r + "/MANIFEST") + "\n"); }, "",
       "signature does not match"},
      {"version edited",
       [](const std::string& r) {
         std::string m = Read(r + "/MANIFEST");
         // Five characters replace five and nothing is signed again, so the signature alone gives
         // the edit away.
         Write(r + "/MANIFEST", m.replace(m.find("1.5.0"), 5, "9.9.9"));
       },
       "", "signature does not match"},
      // Signed in the older form, without the release's names.
      {"no product and version",
       [this](const std::string& r) {
         std::string m = Read(r + "/MANIFEST");
         // 14 is the length of "version 1.5.0\n", so the text now starts at the first file line.
         m = m.substr(m.find("version 1.5.0\n") + 14);
         Write(r + "/MANIFEST", m);
         Write(r + "/MANIFEST.sig", signature::Sign(key_.private_pem, m).value());
       },
       "", "does not name the release's product and version"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new root for each row, R1, R2 and so on, keeps one row's damage out of the next.
    std::string root = MakeRoot("R" + std::to_string(++n), "#!/bin/sh\n");
    // The untouched root has to verify first; a refusal afterwards then comes from the row's
    // change or key.
    ASSERT_TRUE(VerifyRoot(root, key_.public_hex)) << c.name;
    c.change(root);
    // An empty key in the row selects the fixture's key, so "-" stands for really passing an empty
    // one.
    std::string key = c.key.empty() ? key_.public_hex : (c.key == "-" ? std::string() : c.key);
    auto r = VerifyRoot(root, key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.name << ": " << r.error().message();
  }
}

TEST(Signature, SignVerifyAndDigest) {
  auto pair = signature::GenerateKeyPair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->public_hex.size(), 64u);
  auto pub = signature::PublicKeyOf(pair->private_pem);
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, pair->public_hex);
  auto sig = signature::Sign(pair->private_pem, "message");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(signature::Verify(pair->public_hex, "message", *sig));
  // One letter differs in case only, which must be enough to fail.
  EXPECT_FALSE(signature::Verify(pair->public_hex, "messagE", *sig));
  EXPECT_FALSE(signature::Verify("zz", "message", *sig));
  // Dropping the first character leaves a signature of the wrong length, which must give false.
  EXPECT_FALSE(signature::Verify(pair->public_hex, "message", sig->substr(1)));
  EXPECT_FALSE(signature::Sign("not a key", "m"));
  EXPECT_EQ(crypto::SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace veltrix::hotupdater
