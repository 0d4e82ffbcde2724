/*
 * Picks the Codex package for a platform and unpacks its two executables. A release tag is reduced
 * to a checked version, which AssetSpecFor combines with a table row into an asset name and target
 * triple. RequiredEntries turns that triple into exact archive paths, and InstallArchive streams
 * the archive once, handing matching entries to WriteEntry. No state is kept between calls.
 */
#include "desktop/codexruntime/codexruntime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/archive/archive.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "desktop/codexcli/config.h"

namespace veltrix::codexruntime {

namespace {

struct Row {
  const char* os;
  const char* arch;
  const char* prefix;
  const char* triple;
};

constexpr Row kRows[] = {
    {"linux", "amd64", "codex-npm-linux-x64-", "x86_64-unknown-linux-musl"},
    {"darwin", "amd64", "codex-npm-darwin-x64-", "x86_64-apple-darwin"},
    {"darwin", "arm64", "codex-npm-darwin-arm64-", "aarch64-apple-darwin"},
};

// The characters a version may hold; a slash or blank is refused, so a version can't add a path
// component to a file name.
bool IsVersionChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
         c == '+';
}

Error SysErr(const std::string& what, const std::string& path, int err) {
  return Errf("{} {}: {}", what, path, syserr::Text(err));
}

// Writes the current entry of `reader` to a fresh temporary file in `dir`
// and renames it to `dir/name`.
Result<void> WriteEntry(archive::Reader& reader, const std::string& dir, const std::string& name) {
  TRYV(fs::MkdirAll(dir, 0755));
  std::string target = dir + "/" + name;
  std::string tmp;
  int fd = -1;
  // A new random suffix is tried when the name is taken, up to eight times; another open error
  // ends the attempt at once.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    auto suffix = crypto::RandomString("abcdefghijklmnopqrstuvwxyz0123456789", 10);
    if (!suffix) return Fail(suffix.error());
    tmp = fmt::format("{}/.{}.tmp-{}", dir, name, *suffix);
    // O_EXCL and O_NOFOLLOW ensure that a new file is created and an existing file or link is not
    // opened. The mode stays owner-only until the content is complete.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0 && errno != EEXIST) return Fail(SysErr("open", tmp, errno));
  }
  if (fd < 0) return Fail(SysErr("open", tmp, EEXIST));
  auto copied = reader.CopyTo(fd);
  int err = 0;
  // The umask can mask the mode given to open, so the final 0755 is set explicitly.
  if (copied && ::fchmod(fd, 0755) != 0) err = errno;
  // Flushed before the rename, so that after a crash the target name is less likely to refer to
  // content that never reached the disk.
  if (copied && err == 0 && ::fsync(fd) != 0) err = errno;
  // close can report a late write error; it is recorded unless an earlier one is already held.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (!copied || err != 0) {
    ::unlink(tmp.c_str());
    if (!copied) return Fail(copied.error());
    return Fail(SysErr("write", tmp, err));
  }
  // Both names are in the same folder, hence on one file system, which rename needs to replace the
  // target in a single step.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(SysErr("rename", target, e));
  }
  return {};
}

}  // namespace

Result<AssetSpec> AssetSpecFor(const std::string& os, const std::string& arch, const std::string& version) {
  for (const auto& r : kRows) {
    if (os == r.os && arch == r.arch) {
      // For linux/amd64 and version 0.46.0 the asset name is "codex-npm-linux-x64-0.46.0.tgz".
      return AssetSpec{os, arch, std::string(r.prefix) + version + ".tgz", r.triple, "codex", "rg"};
    }
  }
  return Fail(fmt::format("当前平台不支持受控 Codex 运行时: {}/{}", os, arch));
}

Result<AssetSpec> AssetSpecForCurrentPlatform(const std::string& version) {
#if defined(__linux__) && defined(__x86_64__)
  return AssetSpecFor("linux", "amd64", version);
#elif defined(__linux__) && defined(__aarch64__)
  // The table has no row for this pair, so the call fails with an error that names linux/arm64.
  return AssetSpecFor("linux", "arm64", version);
#else
  return AssetSpecFor("unknown", "unknown", version);
#endif
}

Result<std::string> VersionFromTag(const std::string& tag) {
  std::string v = codexcli::ExtractSemver(strings::TrimSpace(tag));
  // ExtractSemver falls back to the whole tag when it holds no version.
  bool ok = !v.empty() && v[0] >= '0' && v[0] <= '9';
  // Each character is checked because the fallback text could begin with a digit and still hold a
  // slash or blank.
  for (char c : v) ok = ok && IsVersionChar(c);
  if (!ok) return Fail("无法解析 Codex 版本");
  return v;
}

// With the triple x86_64-unknown-linux-musl, the key
// "package/vendor/x86_64-unknown-linux-musl/codex/codex" maps to "codex", and the one ending in
// "/path/rg" maps to "rg".
std::map<std::string, std::string> RequiredEntries(const AssetSpec& asset) {
  std::string base = "package/vendor/" + asset.TargetTriple;
  return {
      {base + "/codex/" + asset.BinaryName, "codex"},
      {base + "/path/" + asset.ExtraBinary, asset.ExtraBinary},
  };
}

Result<void> InstallArchive(const std::string& archive_path, const std::string& install_dir,
                            const AssetSpec& asset) {
  auto reader = archive::Reader::Open(archive_path);
  if (!reader) return Fail(reader.error());
  auto required = RequiredEntries(asset);
  std::set<std::string> written;
  for (;;) {
    auto next = (*reader)->Next();
    if (!next) return Fail(next.error());
    if (!next->has_value()) break;
    const archive::Entry& e = **next;
    auto it = required.find(std::string(strings::TrimSpace(e.name)));
    // A directory or link under a required name is skipped and so still counts as missing at the
    // end.
    if (it == required.end() || e.type != archive::EntryType::kFile) continue;
    TRYV(WriteEntry(**reader, install_dir, it->second));
    written.insert(it->second);
  }
  // This check follows the writing, so a failure here can leave the other executable already
  // replaced in the install folder.
  for (const auto& [entry, name] : required) {
    if (!written.count(name)) return Fail(fmt::format("Codex 安装包缺少文件: {}", name));
  }
  return {};
}

}  // namespace veltrix::codexruntime
