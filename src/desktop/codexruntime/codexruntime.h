// The Codex CLI package asset of this platform and unpacking it.
//
// The package is a gzip-compressed tar in npm layout; two entries are taken
// by exact name and installed under fixed names in the install folder. Each
// is written to a temporary file beside its target and renamed over it, so a
// running program keeps its old file and no half-written executable is ever
// in place.
#pragma once

#include <map>
#include <string>

#include "base/error.h"

namespace veltrix::codexruntime {

struct AssetSpec {
  std::string OS;
  std::string Arch;
  std::string AssetName;
  std::string TargetTriple;
  std::string BinaryName;
  std::string ExtraBinary;
};

// The asset of (os, arch) for `version`; unknown platforms fail with
// "当前平台不支持受控 Codex 运行时: <os>/<arch>".
Result<AssetSpec> AssetSpecFor(const std::string& os, const std::string& arch, const std::string& version);
Result<AssetSpec> AssetSpecForCurrentPlatform(const std::string& version);

// The version inside a release tag ("rust-v0.46.0" gives "0.46.0"). A tag
// without a semantic version fails with "无法解析 Codex 版本": the version
// goes into file names and addresses.
Result<std::string> VersionFromTag(const std::string& tag);

// Archive entry name -> installed name.
std::map<std::string, std::string> RequiredEntries(const AssetSpec& asset);

// Unpacks the two required entries of `archive_path` into `install_dir`
// (mode 0755). Only regular-file entries count; a required name missing at
// the end fails with "Codex 安装包缺少文件: <name>".
Result<void> InstallArchive(const std::string& archive_path, const std::string& install_dir,
                            const AssetSpec& asset);

}  // namespace veltrix::codexruntime
