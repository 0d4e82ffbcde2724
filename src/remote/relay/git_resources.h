// The relay's git views: the working-tree status of a repository, the diff
// of one file, the log and one commit in detail.
//
// Everything is read by running `git` (from PATH) as a child in its own
// process group, killed at a deadline. Git runs read only and start no
// program a repository's configuration names: every run passes
// "--no-optional-locks", "-c core.fsmonitor=false", "-c core.hooksPath=/dev/null"
// and "-c log.showSignature=false" before the subcommand, empties every
// filter driver the configuration defines ("-c filter.<name>.clean=" and
// likewise smudge and process, with required off) and allows no transport
// ("-c protocol.allow=never", and never for each protocol the configuration
// names, so a partial clone fetches nothing); diff and show get
// "--no-ext-diff --no-textconv --submodule=short", status and diff
// "--ignore-submodules=dirty" (no git runs inside a submodule, whose own
// configuration is not seen), a commit text follows "--end-of-options", and
// the child's environment holds GIT_TERMINAL_PROMPT=0 and
// GIT_NO_LAZY_FETCH=1. Requested paths must stay inside the user's home
// folder, and so must the repository root. The private paths of
// private_paths.h are never diffed: a diff of one is refused, and folder
// diffs and commit patches leave them out.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "remote/protocol/views.h"
#include "remote/relay/git_parse.h"

namespace veltrix::remote {

struct gitRunOptions {
  // The time limit of one git run.
  std::chrono::milliseconds timeout{12000};
  // The "-c" arguments that empty the filter drivers of the repository
  // (gitConfigOverrides); looked up by each run when unset.
  std::optional<std::vector<std::string>> configOverrides;
};

// The "-c" arguments that empty every filter driver the configuration seen
// from `folder` defines (all scopes) and turn off every transport. A name
// "-c" cannot carry (holding "=") fails the lookup, so no git runs with it
// armed.
Result<std::vector<std::string>> gitConfigOverrides(std::string_view folder, std::chrono::milliseconds timeout);

// A git run that ended with an exit code it was not allowed: the code (-1
// when a signal ended it) and the answer's text, "git <args>: <message>".
struct gitExitCodeError {
  int code = -1;
  std::string msg;
  const std::string& Error() const { return msg; }
};

// Runs "git -C <folder>" with the hardening options and `args`; output and
// error output together. A non-zero exit code in `accepted` is success.
//  - the deadline passed: "git command timed out";
//  - another exit code: the gitExitCodeError's text (*exitError filled);
//  - git cannot be started: the start error.
Result<std::string> runGitCommand(std::string_view folder, const std::set<int>& accepted,
                                  const std::vector<std::string>& args, const gitRunOptions& opts = {},
                                  gitExitCodeError* exitError = nullptr);

// The requested path resolved (links followed, inside the home), the folder
// to search from and the repository root (links followed, inside the home).
struct gitRepoLocation {
  std::string path;
  std::string folder;
  std::string root;
};
Result<gitRepoLocation> resolveGitRepoWithinUserHome(std::string_view path, std::string_view currentDir);

// The nearest folder at or above `folder` that git takes for a working
// tree: its ".git" is a git directory, or a file naming one ("gitdir:
// <path>"). A ".git" folder that is no git directory (an empty one, say)
// does not count. "not a git repository: <folder>" when there is none.
Result<std::string> findGitRepoRoot(std::string_view folder);

// The file to diff (relative to the root or absolute; empty: `fallback`) as
// an absolute path and its path relative to the root; it must lie strictly
// inside the root.
struct gitRepoFile {
  std::string absolute;
  std::string relative;
};
Result<gitRepoFile> resolveGitFileWithinRepo(std::string_view root, std::string_view filePath,
                                             std::string_view fallback);

// Readers (each runs git in the repository root).
Result<gitBranchInfo> readGitBranchInfo(const std::string& root, const gitRunOptions& opts = {});
Result<gitChangedFiles> readGitChangedFiles(const std::string& root, const gitRunOptions& opts = {});
Result<bool> gitPathTracked(const std::string& root, const std::string& relativePath,
                            const gitRunOptions& opts = {});
Result<std::pair<std::string, bool>> runUntrackedGitDiff(const std::string& root, const std::string& absolutePath,
                                                         const std::string& relativePath,
                                                         const gitRunOptions& opts = {});
Result<std::pair<std::string, bool>> readGitDiff(const std::string& root, const std::string& absolutePath,
                                                 const std::string& relativePath, bool staged,
                                                 const gitRunOptions& opts = {});
Result<std::vector<protocol::GitCommitLogEntry>> readGitLogEntries(const std::string& root, int count,
                                                                   const gitRunOptions& opts = {});
Result<gitCommitMeta> readGitCommitDetailMeta(const std::string& root, const std::string& commit,
                                              const gitRunOptions& opts = {});
Result<std::vector<protocol::GitCommitFileStat>> readGitCommitFileStats(const std::string& root,
                                                                        const std::string& commit,
                                                                        const gitRunOptions& opts = {});
Result<std::pair<std::string, bool>> readGitCommitDiff(const std::string& root, const std::string& commit,
                                                       const gitRunOptions& opts = {});

// Builders: the answer without request id, for the request fields and the
// session's current folder.
Result<protocol::GitStatusResponsePayload> buildGitStatusResponse(std::string_view path,
                                                                  std::string_view currentDir,
                                                                  const gitRunOptions& opts = {});
Result<protocol::GitDiffResponsePayload> buildGitDiffResponse(std::string_view path, std::string_view filePath,
                                                              bool staged, std::string_view currentDir,
                                                              const gitRunOptions& opts = {});
Result<protocol::GitLogResponsePayload> buildGitLogResponse(std::string_view path, int limit,
                                                            std::string_view currentDir,
                                                            const gitRunOptions& opts = {});
Result<protocol::GitCommitDetailResponsePayload> buildGitCommitDetailResponse(std::string_view path,
                                                                              std::string_view commit,
                                                                              std::string_view currentDir,
                                                                              const gitRunOptions& opts = {});

}  // namespace veltrix::remote
