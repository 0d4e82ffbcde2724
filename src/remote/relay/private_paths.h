// The private paths of the user's home: credentials of other programs and
// this program's own secrets, which no relay view (file preview, folder
// listing, tree search, git diff, commit patch) ever hands out.
//
// The list, below the home folder unless said otherwise:
//   .ssh/, .gnupg/, .aws/, .netrc, .git-credentials,
//   .claude/settings.json, .claude/.credentials.json, .claude.json,
//   auth.json and config.toml of the Codex home ($CODEX_HOME, and ~/.codex),
//   CC Switch's database .cc-switch/cc-switch.db (with its -wal, -shm and
//   -journal files),
//   .veltrix/config.yaml, .tovik/e2ee/,
//   this program's log folders (the desktop's, ~/.veltrix/logs, and the
//   folder this process logs to).
// Each is taken as written, below the link-resolved home, and with its
// links resolved (a ~/.claude that links to ~/dotfiles/claude makes
// ~/dotfiles/claude/settings.json private), and covers everything below it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veltrix::remote {

// Every form of every private path, absolute and cleaned.
std::vector<std::string> privateCredentialPaths();

// Whether `path` (absolute) is a private path or lies below one.
bool isPrivateCredentialPath(std::string_view path, const std::vector<std::string>& privatePaths);

// "access denied: path holds private credentials (<path>)" when the
// link-resolved `resolvedPath` is private.
Result<void> refusePrivateCredentialPath(std::string_view resolvedPath);

// The private paths strictly inside `root` (link-resolved), relative to it:
// what a git view of that repository leaves out.
std::vector<std::string> privatePathsWithin(std::string_view root);

}  // namespace veltrix::remote
