/*
 * Builds the list of private paths from the user's home and answers questions against it.
 * Candidate paths are first gathered as plain names, then widened with their link-resolved forms,
 * and the checks compare cleaned paths with the result. The list is rebuilt on each call that
 * needs it, so changed links or environment values are picked up, at the cost of file system
 * lookups.
 */
#include "remote/relay/private_paths.h"

#include <algorithm>

#include "base/env.h"
#include "base/fs.h"
#include "foundation/applog/applog.h"
#include "foundation/clientconfig/clientconfig.h"
#include "foundation/systempaths/systempaths.h"
#include "remote/runtime/home_paths.h"

namespace veltrix::remote {
namespace {

// The private paths as this process names them (absolute ones only).
std::vector<std::string> listedPaths(const std::string& home) {
  std::vector<std::string> out;
  for (const char* rel : {".ssh", ".gnupg", ".aws", ".netrc", ".git-credentials", ".claude/settings.json",
                          ".claude/.credentials.json", ".claude.json", ".veltrix/config.yaml", ".tovik/e2ee",
                          ".veltrix/logs"}) {
    out.push_back(fs::Join({home, rel}));
  }
  for (const std::string& codex : {systempaths::CodexDir(), fs::Join({home, ".codex"})}) {
    out.push_back(fs::Join({codex, "auth.json"}));
    out.push_back(fs::Join({codex, "config.toml"}));
  }
  const std::string db = fs::Join({home, ".cc-switch", "cc-switch.db"});
  // SQLite's side files can hold rows not yet, or no longer, in the main file, so they count as
  // much as the database.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) out.push_back(db + suffix);
  // The desktop's log folder, whatever mode this process runs in, and the
  // folders this process logs to.
  std::string state = env::Get("XDG_STATE_HOME");
  // An unset or relative XDG_STATE_HOME falls back to ~/.local/state.
  if (!systempaths::IsAbsolute(state)) state = fs::Join({home, ".local", "state"});
  out.push_back(fs::Join({state, systempaths::AppDirName(), "logs"}));
  out.push_back(fs::Join({systempaths::DefaultConfigDir(), "logs"}));
  out.push_back(clientconfig::LogDir());
  out.push_back(applog::DefaultLogFolder());
  out.push_back(applog::OpenLogFolder());
  std::vector<std::string> absolute;
  for (std::string& p : out) {
    // Later comparisons are between absolute paths, so a folder that came back empty or relative
    // is dropped here.
    if (systempaths::IsAbsolute(p)) absolute.push_back(fs::Clean(p));
  }
  return absolute;
}

void addUnique(std::vector<std::string>& out, std::string path) {
  if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
}

}  // namespace

std::vector<std::string> privateCredentialPaths() {
  std::vector<std::string> out;
  auto bounds = userHomeDirectoryBounds();
  if (!bounds) return out;
  for (const std::string& path : listedPaths(bounds->home)) {
    addUnique(out, path);
    // The same place below the link-resolved home.
    if (pathWithinBase(path, bounds->home)) {
      // With home /home/u resolving to /data/u, /home/u/.ssh also yields /data/u/.ssh.
      if (auto rel = fs::Rel(bounds->home, path)) addUnique(out, fs::Clean(fs::Join({bounds->resolvedHome, *rel})));
    }
    // Where its links lead: the path itself, or its folder when the path
    // does not exist (yet).
    if (auto resolved = evalSymlinks(path)) {
      addUnique(out, *resolved);
    } else if (auto parent = evalSymlinks(fs::Dir(path))) {
      // Covers a file created later: its folder's links are already followed. If the folder does
      // not resolve either, nothing is added.
      addUnique(out, fs::Join({*parent, fs::Base(path)}));
    }
  }
  return out;
}

bool isPrivateCredentialPath(std::string_view path, const std::vector<std::string>& privatePaths) {
  const std::string p = fs::Clean(path);
  for (const std::string& secret : privatePaths) {
    if (pathWithinBase(p, secret)) return true;
  }
  return false;
}

Result<void> refusePrivateCredentialPath(std::string_view resolvedPath) {
  // An unknown home makes the list empty, which would match nothing; this turns that case into an
  // error instead of a pass.
  TRYV(userHomeDirectoryBounds());
  if (isPrivateCredentialPath(resolvedPath, privateCredentialPaths())) {
    return Fail(Errf(ErrorKind::kPermission, "access denied: path holds private credentials ({})",
                     fs::Clean(resolvedPath)));
  }
  return {};
}

std::vector<std::string> privatePathsWithin(std::string_view rootView) {
  const std::string root = fs::Clean(rootView);
  std::vector<std::string> out;
  for (const std::string& secret : privateCredentialPaths()) {
    // For root /home/u, /home/u/.ssh gives ".ssh"; a private path equal to the root or outside it
    // gives no entry.
    if (secret == root || !pathWithinBase(secret, root)) continue;
    if (auto rel = fs::Rel(root, secret)) addUnique(out, fs::Clean(*rel));
  }
  return out;
}

}  // namespace veltrix::remote
