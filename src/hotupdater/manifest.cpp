/*
 * Describes an install root as signed text and checks a root against it. BuildManifest and
 * VerifyRoot share one tree scan, so both see the same files under the same relative names.
 * Verification checks the signature over the raw manifest bytes before it parses them, then
 * compares list and tree in both directions, so an added, missing or altered file is refused.
 * CheckReleaseIdentity takes the identity VerifyRoot returns and decides whether that release may
 * replace the running one.
 */
#include "hotupdater/manifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/crypto.h"
#include "base/signature.h"
#include "base/strings.h"
#include "foundation/buildmeta/buildmeta.h"

namespace veltrix::hotupdater {
namespace {

namespace stdfs = std::filesystem;

struct FileInfo {
  mode_t mode = 0;
  std::string path;  // absolute
};

// Every entry below `root`: regular files by relative path, folders by
// relative path. Links and special files are an error.
Result<void> scanTree(const std::string& root, std::map<std::string, FileInfo>* files, std::set<std::string>* dirs) {
  std::error_code ec;
  stdfs::recursive_directory_iterator it(root, stdfs::directory_options::none, ec);
  if (ec) return Fail(Errf("read {}: {}", root, ec.message()));
  for (auto end = stdfs::recursive_directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return Fail(Errf("read {}: {}", root, ec.message()));
    const std::string abs = it->path().string();
    // With root "/opt/app", "/opt/app/bin/x" becomes "/bin/x" and then "bin/x", the form the
    // manifest lists.
    std::string rel = abs.substr(root.size());
    while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
    struct stat st {};
    // lstat reports a link itself instead of its target; with stat the link test below could not
    // fire.
    if (::lstat(abs.c_str(), &st) != 0) return Fail(Errf("lstat {}: cannot read", rel));
    if (S_ISLNK(st.st_mode)) return Fail(Errf(ErrorKind::kPermission, "{} is a link", rel));
    if (S_ISDIR(st.st_mode)) {
      // Folders get no manifest line. VerifyRoot derives the expected ones from the file paths, so
      // an empty folder makes a root fail verification.
      dirs->insert(rel);
      continue;
    }
    if (!S_ISREG(st.st_mode)) return Fail(Errf(ErrorKind::kPermission, "{} is not a regular file", rel));
    // These two cannot list themselves. The match is on the whole relative path, so a file of the
    // same name in a subfolder is listed like any other.
    if (rel == kManifestName || rel == kSignatureName) continue;
    // The manifest holds one file per line, so such a name would read back as two entries.
    if (rel.find('\n') != std::string::npos)
      return Fail(Errf(ErrorKind::kPermission, "a file name holds a line break"));
    (*files)[rel] = FileInfo{static_cast<mode_t>(st.st_mode & 07777), abs};
  }
  return {};
}

constexpr const char* kProductLine = "product ";
constexpr const char* kVersionLine = "version ";

// A product or version as MANIFEST names it: not empty, no white space or
// control character.
bool plainName(std::string_view name) {
  if (name.empty()) return false;
  // The unsigned type matters: where char is signed, UTF-8 bytes would be negative and fail the
  // `<= 0x20` test.
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string rootPath(const std::string& root) {
  std::string r = fs::Clean(root);
  return r;
}

}  // namespace

Result<std::string> BuildManifest(const std::string& root_in, const ManifestIdentity& identity) {
  const std::string root = rootPath(root_in);
  if (!plainName(identity.product)) return Fail("the release needs a product name without blanks", ErrorKind::kInvalidInput);
  if (!plainName(identity.version)) return Fail("the release needs a version without blanks", ErrorKind::kInvalidInput);
  std::map<std::string, FileInfo> files;
  std::set<std::string> dirs;
  TRYV(scanTree(root, &files, &dirs));
  std::string out = fmt::format("{}{}\n{}{}\n", kProductLine, identity.product, kVersionLine, identity.version);
  // The map iterates in byte order of the paths, so the same tree and identity give the same text
  // whatever order the disk returned.
  for (const auto& [rel, info] : files) {
    std::string sum = TRY(crypto::SHA256File(info.path));
    // A line reads "0755 <sum> bin/veltrix". Four octal digits also hold the set-id and sticky
    // bits, and the path comes last because it may contain spaces.
    out += fmt::format("{:04o} {} {}\n", static_cast<unsigned>(info.mode), sum, rel);
  }
  return out;
}

Result<void> SignRoot(const std::string& root_in, const std::string& private_pem, const ManifestIdentity& identity) {
  const std::string root = rootPath(root_in);
  // The text that is signed is the text written below; building it again for the file could break
  // the signature if the tree changed meanwhile.
  std::string manifest = TRY(BuildManifest(root, identity));
  std::string sig = TRY(signature::Sign(private_pem, manifest));
  TRYV(fs::WriteFileAtomic(fs::Join({root, kManifestName}), manifest, 0644));
  TRYV(fs::WriteFileAtomic(fs::Join({root, kSignatureName}), sig, 0644));
  return {};
}

Result<ManifestIdentity> VerifyRoot(const std::string& root_in, const std::string& public_hex) {
  const std::string root = rootPath(root_in);
  if (public_hex.empty()) return Fail("this build carries no release signing key", ErrorKind::kPermission);
  const std::string manifest_path = fs::Join({root, kManifestName});
  const std::string sig_path = fs::Join({root, kSignatureName});
  struct stat st {};
  if (::lstat(manifest_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail("MANIFEST is missing", ErrorKind::kPermission);
  }
  if (::lstat(sig_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail("MANIFEST.sig is missing: the release is unsigned", ErrorKind::kPermission);
  }
  std::string manifest = TRY(fs::ReadFile(manifest_path));
  std::string sig = TRY(fs::ReadFile(sig_path));
  // Nothing from the manifest is used before this point, so product, version and file list all
  // come from signed bytes.
  if (auto ok = signature::Verify(public_hex, manifest, sig); !ok) {
    return Fail(Error::Wrap("MANIFEST.sig", ok.error(), ErrorKind::kPermission));
  }
  // The signed names, the signed list, then the tree against it.
  ManifestIdentity identity;
  std::map<std::string, std::pair<mode_t, std::string>> listed;
  std::set<std::string> implied_dirs;
  std::vector<std::string> lines = strings::Split(manifest, "\n");
  if (lines.size() < 2 || !strings::HasPrefix(lines[0], kProductLine) || !strings::HasPrefix(lines[1], kVersionLine)) {
    return Fail("MANIFEST does not name the release's product and version", ErrorKind::kPermission);
  }
  identity.product = lines[0].substr(std::string_view(kProductLine).size());
  identity.version = lines[1].substr(std::string_view(kVersionLine).size());
  if (!plainName(identity.product) || !plainName(identity.version)) {
    return Fail("MANIFEST does not name the release's product and version", ErrorKind::kPermission);
  }
  for (size_t i = 2; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // The closing line break leaves an empty last element after the split.
    if (line.empty()) continue;
    // At most three parts, so "0644 <sum> share/my file.txt" keeps "share/my file.txt" whole.
    auto parts = strings::SplitN(line, " ", 3);
    if (parts.size() != 3 || parts[0].size() != 4 || parts[1].size() != 64 || parts[2].empty() ||
        parts[0].find_first_not_of("01234567") != std::string::npos) {
      return Fail("MANIFEST has a malformed line", ErrorKind::kPermission);
    }
    // The checks above leave exactly four octal digits, so stoul cannot throw and the value is at
    // most 07777.
    mode_t mode = static_cast<mode_t>(std::stoul(parts[0], nullptr, 8));
    listed[parts[2]] = {mode, parts[1]};
    // Up to the top: "." for a relative path, "/" (which is its own folder)
    // for one that is not, and such a path is never a file of the tree.
    for (std::string d = fs::Dir(parts[2]); d != "." && !d.empty();) {
      // For "a/b/c.txt" this adds "a/b" and then "a".
      implied_dirs.insert(d);
      std::string up = fs::Dir(d);
      if (up == d) break;
      d = std::move(up);
    }
  }
  std::map<std::string, FileInfo> files;
  std::set<std::string> dirs;
  TRYV(scanTree(root, &files, &dirs));
  // Folders are checked on their own because an extra one without files would not show up in the
  // file comparison.
  for (const auto& d : dirs) {
    if (!implied_dirs.count(d)) return Fail(Errf(ErrorKind::kPermission, "{} is not in MANIFEST", d));
  }
  for (const auto& [rel, info] : files) {
    if (!listed.count(rel)) return Fail(Errf(ErrorKind::kPermission, "{} is not in MANIFEST", rel));
  }
  for (const auto& [rel, want] : listed) {
    auto it = files.find(rel);
    if (it == files.end()) return Fail(Errf(ErrorKind::kPermission, "{} is missing", rel));
    // The mode counts as content: a listed 0755 program found as 0644 is refused even when its
    // bytes match.
    if (it->second.mode != want.first) return Fail(Errf(ErrorKind::kPermission, "{} has another mode", rel));
    std::string sum = TRY(crypto::SHA256File(it->second.path));
    if (sum != want.second) return Fail(Errf(ErrorKind::kPermission, "{} was changed", rel));
  }
  return identity;
}

// All three checks must pass, and the names mean something only when they come from a verified
// manifest. The signature alone would also accept another product or an older release signed with
// the same key.
Result<void> CheckReleaseIdentity(const ManifestIdentity& release, const std::string& product,
                                  const std::string& offered, const std::string& running) {
  if (release.product != product) {
    return Fail(Errf(ErrorKind::kPermission, "the release is for product {}, not {}", strings::GoQuote(release.product),
                     strings::GoQuote(product)));
  }
  // An exact text match after trimming the offered version: " 1.4.0 " matches "1.4.0", but "1.4"
  // does not.
  if (release.version != strings::TrimSpace(offered)) {
    return Fail(Errf(ErrorKind::kPermission, "the release carries version {}, not the offered {}", release.version,
                     strings::TrimSpace(offered)));
  }
  // Equality is refused too, so a running 1.4.0 accepts neither 1.4.0 again nor anything older.
  if (buildmeta::compareVersions(running, release.version) >= 0) {
    return Fail(Errf(ErrorKind::kPermission, "the release's version {} is not newer than the running {}",
                     release.version, running));
  }
  return {};
}

}  // namespace veltrix::hotupdater
