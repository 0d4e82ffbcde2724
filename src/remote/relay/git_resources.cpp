// The relay's git views: "git-status", "git-diff", "git-log" and
// "git-commit-detail", each answered by exactly one message.
#include "remote/relay/git_resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>

#include "base/env.h"
#include "base/fs.h"
#include "base/gotime.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "foundation/applog/applog.h"
#include "remote/runtime/home_paths.h"
#include "remote/relay/private_paths.h"
#include "remote/relay/resources.h"
#include "remote/runtime/service.h"

namespace veltrix::remote {
namespace {

// The field order is the contract with parseGitLogEntries, which reads by index. Each commit ends
// with %x1e, so a subject can hold other characters without breaking the split.
constexpr std::string_view kLogFormat = "%H%x1f%h%x1f%an%x1f%ae%x1f%aI%x1f%s%x1f%P%x1e";
// Read by index in parseGitCommitDetailMeta. The body comes before the parents, and no record
// separator is needed because one commit is asked for.
constexpr std::string_view kShowFormat = "%H%x1f%h%x1f%an%x1f%ae%x1f%aI%x1f%s%x1f%b%x1f%P";

// The message shows the home directory as configured, while the checks compare against its
// resolved form.
Error homeAccessDenied(const HomeBounds& bounds) {
  return Errf(ErrorKind::kPermission, "access denied: path must stay within your home directory ({})",
              bounds.home);
}

Error repoAccessDenied(std::string_view root) {
  return Errf(ErrorKind::kPermission, "access denied: path must stay within repository ({})", root);
}

// Passes on the process's environment with two settings forced. Inherited entries of those names
// are dropped first, so that git sees one value for each and not a duplicate whose winner is
// uncertain.
std::vector<std::string> gitEnvironment() {
  std::vector<std::string> out;
  for (std::string& entry : env::Environ()) {
    if (strings::HasPrefix(entry, "GIT_TERMINAL_PROMPT=") || strings::HasPrefix(entry, "GIT_NO_LAZY_FETCH=")) continue;
    out.push_back(std::move(entry));
  }
  // Makes git fail at once where it would otherwise ask for credentials on a terminal and wait
  // until the timeout.
  out.emplace_back("GIT_TERMINAL_PROMPT=0");
  // Git 2.45 and later: a missing object of a partial clone is not fetched.
  out.emplace_back("GIT_NO_LAZY_FETCH=1");
  return out;
}

const char* boolText(bool b) { return b ? "true" : "false"; }

// Go's Duration.Round(time.Millisecond).String().
std::string elapsedText(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Rounds to the nearest millisecond, so 1.6 ms reads as 2 ms; the count goes back to nanoseconds
  // because FormatDuration takes those.
  const auto ms = std::chrono::round<std::chrono::milliseconds>(elapsed);
  return gotime::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(ms).count());
}

std::string repoName(const std::string& root) { return fs::Base(root); }

}  // namespace

// ---------------------------------------------------------------------------
// Running git

namespace {

// One git run with the hardening options before `args`; `extra` are further
// "-c" arguments.
Result<std::string> runHardenedGit(std::string_view folder, const std::set<int>& accepted,
                                   const std::vector<std::string>& extra, const std::vector<std::string>& args,
                                   std::chrono::milliseconds timeout, gitExitCodeError* exitError) {
  process::Options o;
  // These are options of git itself and must stand before the subcommand. They keep a status from
  // taking the index lock just to refresh it, turn off the configured file system monitor and
  // hooks, and keep signature checks out of log output.
  o.argv = {"git", "-C", std::string(folder), "--no-optional-locks", "-c", "core.fsmonitor=false",
            "-c", "core.hooksPath=/dev/null", "-c", "log.showSignature=false"};
  // `extra` follows the fixed settings and precedes the subcommand in `args`; a "-c" placed after
  // the subcommand would be read as that command's own option.
  o.argv.insert(o.argv.end(), extra.begin(), extra.end());
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = gitEnvironment();
  // git's error text lands in the same buffer as its output, which is where the failure message
  // below is taken from.
  o.stderr_to_stdout = true;
  auto run = process::Run(std::move(o), timeout);
  if (!run) return Fail(run.error());
  // A timeout has its own error kind and leaves `exitError` untouched, as does a git that could
  // not be run.
  if (run->timed_out) return Fail("git command timed out", ErrorKind::kTimeout);
  const process::ExitStatus& status = run->status;
  if (status.Success()) return std::move(run->out);
  // Some commands use a nonzero code for an ordinary answer, such as 1 from "diff --no-index" when
  // the files differ. The caller lists those codes, and the output then counts as a result.
  if (status.Exited() && accepted.count(status.code) != 0) return std::move(run->out);

  std::string message(strings::TrimSpace(run->out));
  if (message.empty()) message = status.String();
  gitExitCodeError e;
  // A git ended by a signal has no exit code and is reported as -1, so it cannot be mistaken for a
  // code the caller tests for.
  e.code = status.Exited() ? status.code : -1;
  e.msg = "git " + strings::Join(args, " ") + ": " + message;
  if (exitError != nullptr) *exitError = e;
  return Fail(e.msg);
}

// The exclusions of a diff or a patch in `root`: the private paths inside
// it, each matched literally from the root.
std::vector<std::string> privateExclusions(const std::string& root) {
  std::vector<std::string> out;
  // "literal" keeps a "*" or "[" in a name from acting as a pattern. The list is empty when no
  // private path lies in the repository, and the callers then add nothing.
  for (const std::string& rel : privatePathsWithin(root)) out.push_back(":(exclude,literal,top)" + rel);
  return out;
}

}  // namespace

// Builds the "-c" arguments that switch off the filter drivers and transports the repository's
// configuration names. It lists the configured keys by name, collects the distinct drivers and
// protocols, and writes overrides for each. It calls runHardenedGit directly, because
// runGitCommand comes here when it has no overrides and would recurse.
Result<std::vector<std::string>> gitConfigOverrides(std::string_view folder, std::chrono::milliseconds timeout) {
  // "git config --get-regexp" exits with 1 when no key matches; that is accepted and leaves just
  // the general transport setting.
  std::string out = TRY(runHardenedGit(folder, {1}, {},
                                       {"config", "-z", "--name-only", "--get-regexp", "^(filter|protocol)\\."},
                                       timeout, nullptr));
  std::set<std::string> filters;
  std::set<std::string> protocols;
  for (const std::string& key : strings::Split(out, std::string(1, '\0'))) {
    // filter.<name>.<variable> and protocol.<name>.allow; a name may hold dots.
    const size_t last = key.rfind('.');
    // "filter." is 7 bytes long, so in "filter.lfs.clean" the last dot is at 10 and the 3 bytes
    // from 7 give "lfs". Cutting at the last dot keeps "a.b" whole in "filter.a.b.clean", and a
    // key without a name part fails the test.
    if (strings::HasPrefix(key, "filter.") && last > 7) {
      filters.insert(key.substr(7, last - 7));
    } else if (strings::HasPrefix(key, "protocol.") && last > 9 && key.substr(last) == ".allow") {
      // "protocol." is 9 bytes long: "protocol.ssh.allow" has its last dot at 12 and gives "ssh".
      // The plain "protocol.allow" has its last dot at 8 and is left to the general setting.
      protocols.insert(key.substr(9, last - 9));
    }
  }
  // git splits a "-c" argument at its first "=", so a name holding one cannot be overridden this
  // way. The command is then refused, not run with that driver or protocol still active.
  auto refuse = [](std::string_view what, const std::string& name) -> Result<void> {
    if (name.find('=') == std::string::npos) return {};
    return Fail(Errf(ErrorKind::kPermission, "git {} {} cannot be turned off", what, strings::GoQuote(name)));
  };
  // No transport at all: a partial clone's lazy fetch would run the
  // configured ssh command or remote helper.
  std::vector<std::string> args = {"-c", "protocol.allow=never"};
  // A setting for one protocol outranks the general protocol.allow, so every protocol named in the
  // configuration needs its own override.
  for (const std::string& name : protocols) {
    TRYV(refuse("protocol", name));
    args.emplace_back("-c");
    args.push_back("protocol." + name + ".allow=never");
  }
  for (const std::string& name : filters) {
    TRYV(refuse("filter driver", name));
    // An empty value replaces the configured command, leaving git nothing to run for this driver.
    for (const char* var : {"clean", "smudge", "process"}) {
      args.emplace_back("-c");
      args.push_back("filter." + name + "." + var + "=");
    }
    args.emplace_back("-c");
    // A driver marked as required makes git fail when it has no command, which the empty values
    // above would cause.
    args.push_back("filter." + name + ".required=false");
  }
  return args;
}

// Runs one git command with the overrides for the folder's configuration in place. Without
// overrides in `opts` it first spends another git run on finding them, and the timeout then
// applies to each run separately.
Result<std::string> runGitCommand(std::string_view folder, const std::set<int>& accepted,
                                  const std::vector<std::string>& args, const gitRunOptions& opts,
                                  gitExitCodeError* exitError) {
  std::vector<std::string> overrides;
  if (opts.configOverrides) {
    // Overrides already looked up are used as they are; they have to come from the same
    // repository.
    overrides = *opts.configOverrides;
  } else {
    overrides = TRY(gitConfigOverrides(folder, opts.timeout));
  }
  return runHardenedGit(folder, accepted, overrides, args, opts.timeout, exitError);
}

// ---------------------------------------------------------------------------
// Paths

namespace {

// The first bytes of a file (at most `limit`); nullopt when it cannot be read.
std::optional<std::string> readHead(const std::string& path, size_t limit) {
  // With O_NONBLOCK the open of a named pipe without a writer returns at once and does not hang;
  // O_NOCTTY keeps a terminal device from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string out(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, out.data() + got, limit - got);
    // An interrupted read is repeated; any other error ends the loop like the end of the file, and
    // the bytes read so far are returned. Just a failed open gives nullopt.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// Empty text passes, so the caller checks the length first.
bool isHex(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// git's test of a HEAD file: a symbolic link into "refs/", a symbolic ref
// ("ref: refs/...") or a detached head (an object id of 40 or 64 digits).
bool validHeadRef(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a HEAD linked to a branch that has no commit yet still
  // counts.
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    char target[256];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    // readlink adds no closing NUL, so the length is checked before the five bytes are compared.
    return n >= 5 && std::string_view(target, 5) == "refs/";
  }
  const auto head = readHead(path, 255);
  if (!head) return false;
  std::string_view text = *head;
  if (strings::HasPrefix(text, "ref:")) {
    text.remove_prefix(4);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    if (strings::HasPrefix(text, "refs/")) return true;
    // Goes back to the whole text for the object id test, which "ref:" fails at its first letter.
    text = *head;
  }
  // The first 40 digits are enough for both lengths, since a 64-digit id begins with 40
  // hexadecimal ones too.
  return text.size() >= 40 && isHex(text.substr(0, 40));
}

// On a directory the execute permission is the right to look things up in it, which git needs for
// "objects" and "refs".
bool searchable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Whether `dir` is a git directory, decided as git decides it: a valid
// HEAD, and "objects" and "refs" in its common directory (the folder a
// linked worktree's git directory names in its "commondir" file).
bool isGitDirectory(const std::string& dir) {
  if (!validHeadRef(fs::Join({dir, "HEAD"}))) return false;
  // Without a "commondir" file the git directory is its own common directory.
  std::string common = dir;
  const std::string commondirFile = fs::Join({dir, "commondir"});
  if (fs::Exists(commondirFile)) {
    const auto named = readHead(commondirFile, 4096);
    // A "commondir" that exists but cannot be opened, or is empty, makes the directory invalid;
    // falling back to `dir` would look for the objects in the wrong place.
    if (!named) return false;
    std::string_view text = strings::TrimRight(*named, "\r\n");
    if (text.empty()) return false;
    // A relative name starts from the git directory itself: "../.." in /r/.git/worktrees/w leads
    // to /r/.git.
    common = text.front() == '/' ? std::string(text) : fs::Join({dir, text});
  }
  return searchable(fs::Join({common, "objects"})) && searchable(fs::Join({common, "refs"}));
}

// What a ".git" entry of `dir` makes of it.
enum class dotGit { kNone, kRepository, kInvalid };

// A ".git" folder counts when it is a git directory; a ".git" file when it
// reads "gitdir: <path>" (relative to `dir` unless absolute) and that path
// is a git directory. A folder that is none is passed over, as git passes
// over it; a file that is none stops the search, as it stops git.
dotGit classifyDotGit(const std::string& dir) {
  const std::string entry = fs::Join({dir, ".git"});
  struct stat st {};
  // stat follows links, so a ".git" that links to a folder is treated as that folder. A failure of
  // stat counts as no entry, and the search goes on upwards.
  if (::stat(entry.c_str(), &st) != 0) return dotGit::kNone;
  if (!S_ISREG(st.st_mode)) return isGitDirectory(entry) ? dotGit::kRepository : dotGit::kNone;
  // Reads at most 65536 bytes, so a large file that happens to be called ".git" is not loaded
  // whole.
  const auto text = readHead(entry, 1 << 16);
  if (!text || !strings::HasPrefix(*text, "gitdir: ")) return dotGit::kInvalid;
  // Skips the 8 bytes of "gitdir: " and trims the line end, which would otherwise become part of
  // the path.
  std::string_view named = strings::TrimRight(std::string_view(*text).substr(8), " \t\r\n\v\f");
  if (named.empty()) return dotGit::kInvalid;
  const std::string gitdir = named.front() == '/' ? std::string(named) : fs::Join({dir, named});
  return isGitDirectory(gitdir) ? dotGit::kRepository : dotGit::kInvalid;
}

}  // namespace

// Climbs from the folder towards "/" until a ".git" entry decides. For /r/a/b with a repository in
// /r it tests /r/a/b, /r/a and then /r. The error names the folder the search began with, not the
// one where it stopped.
Result<std::string> findGitRepoRoot(std::string_view folder) {
  const std::string start = fs::Clean(strings::TrimSpace(folder));
  std::string dir = start;
  for (;;) {
    const dotGit kind = classifyDotGit(dir);
    if (kind == dotGit::kRepository) return dir;
    std::string parent = fs::Dir(dir);
    // "/" is its own parent, which ends the climb; an invalid ".git" file ends it earlier.
    if (kind == dotGit::kInvalid || parent == dir) {
      return Fail(Errf(ErrorKind::kNotFound, "not a git repository: {}", start));
    }
    dir = std::move(parent);
  }
}

// Finds the repository that holds a path given by the client, after confining the path to the home
// directory. A relative path starts from `currentDir`, or from home when that is blank, and a
// blank path means that base itself. The checks use resolved paths and come before the repository
// search, and the root that is found is checked as well.
Result<gitRepoLocation> resolveGitRepoWithinUserHome(std::string_view path, std::string_view currentDir) {
  HomeBounds bounds = TRY(userHomeDirectoryBounds());
  std::string_view trimmedDir = strings::TrimSpace(currentDir);
  const std::string base = trimmedDir.empty() ? bounds.home : std::string(trimmedDir);
  std::string target(strings::TrimSpace(path));
  if (target.empty()) target = base;
  if (target.front() != '/') target = fs::Join({base, target});
  target = fs::Clean(target);

  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return Fail(syserr::PathError("stat", target, errno));
  std::string resolved = TRY(evalSymlinks(target));
  // The comparison uses the resolved path, so a link inside home that leads out of it is refused.
  if (!pathWithinBase(resolved, bounds.resolvedHome)) return Fail(homeAccessDenied(bounds));
  // Nothing inside a private folder is looked at.
  TRYV(refusePrivateCredentialPath(resolved));

  gitRepoLocation loc;
  // For a file the search begins in its folder. stat followed links, so its answer fits the
  // resolved path.
  loc.folder = S_ISDIR(st.st_mode) ? resolved : fs::Dir(resolved);
  std::string root = TRY(findGitRepoRoot(loc.folder));
  loc.root = TRY(evalSymlinks(root));
  // The search climbs and can leave home even though the path lies within it: with home at
  // /home/u, a repository in /home would be found and is refused here.
  if (!pathWithinBase(loc.root, bounds.resolvedHome)) return Fail(homeAccessDenied(bounds));
  loc.path = std::move(resolved);
  return loc;
}

// Turns a file name from the client into an absolute path and one relative to the root. `root`
// must already be resolved, as resolveGitRepoWithinUserHome returns it, because the candidate is
// compared with it after its own links are followed. A blank name falls back to `fallback`, and a
// relative one starts from the root.
Result<gitRepoFile> resolveGitFileWithinRepo(std::string_view root, std::string_view filePath,
                                             std::string_view fallback) {
  std::string p(strings::TrimSpace(filePath));
  if (p.empty()) p = std::string(strings::TrimSpace(fallback));
  if (p.empty()) return Fail("file path is empty", ErrorKind::kInvalidInput);
  if (p.front() != '/') p = fs::Join({root, p});
  std::string candidate = fs::Clean(p);

  struct stat st {};
  if (::stat(candidate.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      if (auto resolved = evalSymlinks(candidate)) candidate = *resolved;
    }
  } else if (errno == ENOENT) {
    // A deleted file still has a diff but can no longer be resolved itself, so its folder is
    // resolved and the name put back. If the folder is gone too, the cleaned path is kept.
    if (auto parent = evalSymlinks(fs::Dir(candidate))) candidate = fs::Join({*parent, fs::Base(candidate)});
  }

  if (!pathWithinBase(candidate, root)) return Fail(repoAccessDenied(root));
  std::string rel = TRY(fs::Rel(root, candidate));
  // The root itself gives "." and is refused, so a diff has to name something below it.
  if (rel == "." || strings::HasPrefix(rel, "..")) return Fail(repoAccessDenied(root));
  gitRepoFile file;
  file.absolute = std::move(candidate);
  file.relative = fs::Clean(rel);
  return file;
}

// ---------------------------------------------------------------------------
// Readers

Result<gitBranchInfo> readGitBranchInfo(const std::string& root, const gitRunOptions& opts) {
  // Asks for the v2 format because parseGitBranchInfo reads its "# branch." lines. The same output
  // lists files as well, which the parser skips.
  std::string out =
      TRY(runGitCommand(root, {},
                        {"status", "--porcelain=v2", "--branch", "--untracked-files=all", "--ignore-submodules=dirty"},
                        opts));
  return parseGitBranchInfo(out);
}

// Uses the v1 format with -z: the paths then arrive unquoted and end in NUL, so spaces and line
// breaks in names survive.
Result<gitChangedFiles> readGitChangedFiles(const std::string& root, const gitRunOptions& opts) {
  std::string out =
      TRY(runGitCommand(root, {},
                        {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--ignore-submodules=dirty"},
                        opts));
  return parseGitChangedFiles(root, out);
}

Result<bool> gitPathTracked(const std::string& root, const std::string& relativePath, const gitRunOptions& opts) {
  gitExitCodeError exitError;
  // With --error-unmatch git exits with 1 when the path matches nothing in the index. "--" keeps a
  // name that begins with "-" from being read as an option.
  auto out = runGitCommand(root, {}, {"ls-files", "--error-unmatch", "--", relativePath}, opts, &exitError);
  if (out) return true;
  // Exit code 1 is the answer "not tracked"; other failures, a timeout among them, go to the
  // caller as errors.
  if (exitError.code == 1) return false;
  return Fail(out.error());
}

// Shows a file git does not know as wholly added by comparing it with /dev/null. Exit code 1 is
// accepted because --no-index uses it to say that the files differ, the usual case here.
Result<std::pair<std::string, bool>> runUntrackedGitDiff(const std::string& root, const std::string& absolutePath,
                                                         const std::string& relativePath,
                                                         const gitRunOptions& opts) {
  // Named from the root (git's folder), so that git writes the relative path
  // in every header itself, quoted or not.
  std::string out = TRY(runGitCommand(
      root, {1},
      {"--no-pager", "diff", "--no-textconv", "--no-index", "--no-ext-diff", "--", "/dev/null", relativePath},
      opts));
  // The paths are shortened before the cut, so the limit applies to the text that is sent and no
  // absolute path is cut in half and missed by the search.
  return truncateUTF8String(relativizeUntrackedDiff(out, absolutePath, relativePath), kGitDiffTextLimit);
}

// Picks the diff for one path. An unstaged request for an untracked file goes to
// runUntrackedGitDiff, since a plain git diff prints nothing for it. A staged request skips that
// test, because it compares the index with HEAD.
Result<std::pair<std::string, bool>> readGitDiff(const std::string& root, const std::string& absolutePath,
                                                 const std::string& relativePath, bool staged,
                                                 const gitRunOptions& opts) {
  if (!staged) {
    const bool tracked = TRY(gitPathTracked(root, relativePath, opts));
    if (!tracked) return runUntrackedGitDiff(root, absolutePath, relativePath, opts);
  }
  std::vector<std::string> args = {"--no-pager", "diff", "--no-textconv", "--no-ext-diff",
                                   "--submodule=short", "--ignore-submodules=dirty"};
  if (staged) args.emplace_back("--cached");
  // What follows "--" is read as paths, so the path and the exclusions must be added after the
  // options.
  args.emplace_back("--");
  args.push_back(relativePath);
  // A folder's diff leaves out the private files below it.
  for (std::string& exclusion : privateExclusions(root)) args.push_back(std::move(exclusion));
  std::string out = TRY(runGitCommand(root, {}, args, opts));
  return truncateUTF8String(out, kGitDiffTextLimit);
}

// `count` must be positive, because it is joined to a "-" to form the option: 40 gives "-40", but
// -5 would give "--5". buildGitLogResponse passes it through normalizeGitLogLimit first.
Result<std::vector<protocol::GitCommitLogEntry>> readGitLogEntries(const std::string& root, int count,
                                                                   const gitRunOptions& opts) {
  std::string out = TRY(runGitCommand(
      root, {},
      {"log", "-" + std::to_string(count), "--date=iso-strict", "--pretty=format:" + std::string(kLogFormat)},
      opts));
  return parseGitLogEntries(out);
}

// Reads the header fields alone; -s leaves out the patch, which would otherwise follow the last
// field. After --end-of-options the commit text cannot be taken for an option.
Result<gitCommitMeta> readGitCommitDetailMeta(const std::string& root, const std::string& commit,
                                              const gitRunOptions& opts) {
  std::string out = TRY(runGitCommand(root, {},
                                      {"show", "-s", "--no-textconv", "--date=iso-strict",
                                       "--format=" + std::string(kShowFormat), "--end-of-options", commit},
                                      opts));
  return parseGitCommitDetailMeta(out);
}

Result<std::vector<protocol::GitCommitFileStat>> readGitCommitFileStats(const std::string& root,
                                                                        const std::string& commit,
                                                                        const gitRunOptions& opts) {
  std::vector<std::string> args = {"show", "--numstat", "--no-ext-diff", "--no-textconv",
                                   "--submodule=short", "--format=", "--end-of-options", commit};
  // ":(top)" selects the whole repository and the exclusions take the private paths out of it.
  // With no private path inside, git gets no path arguments at all.
  if (std::vector<std::string> exclusions = privateExclusions(root); !exclusions.empty()) {
    args.emplace_back("--");
    args.emplace_back(":(top)");
    args.insert(args.end(), exclusions.begin(), exclusions.end());
  }
  std::string out = TRY(runGitCommand(root, {}, args, opts));
  return parseGitCommitFileStats(out);
}

// Gets the patch of one commit. The empty format drops the commit header, which
// readGitCommitDetailMeta reads on its own, and the exclusions match those of
// readGitCommitFileStats, so the file list and the patch leave out the same paths.
Result<std::pair<std::string, bool>> readGitCommitDiff(const std::string& root, const std::string& commit,
                                                       const gitRunOptions& opts) {
  std::vector<std::string> args = {"--no-pager", "show", "--no-ext-diff", "--no-textconv", "--submodule=short",
                                   "--patch", "--format=", "--find-renames", "--end-of-options", commit};
  // The patch leaves out the private files of the repository.
  if (std::vector<std::string> exclusions = privateExclusions(root); !exclusions.empty()) {
    args.emplace_back("--");
    args.emplace_back(":(top)");
    args.insert(args.end(), exclusions.begin(), exclusions.end());
  }
  std::string out = TRY(runGitCommand(root, {}, args, opts));
  // Cuts at 196608 bytes or slightly less, at the end of a whole character, and reports the cut,
  // which reaches the client as IsTruncated.
  return truncateUTF8String(out, kGitDiffTextLimit);
}

// ---------------------------------------------------------------------------
// Builders

namespace {

// `given` with the filter drivers of `root` looked up once for the whole
// view, unless already set.
Result<gitRunOptions> withConfigOverrides(const std::string& root, const gitRunOptions& given) {
  gitRunOptions opts = given;
  // Every later runGitCommand of the view finds the overrides set; otherwise each would start a
  // second git process to look them up.
  if (!opts.configOverrides) opts.configOverrides = TRY(gitConfigOverrides(root, opts.timeout));
  return opts;
}

}  // namespace

// Resolves the location, looks up the overrides once and then runs status twice: the v2 format for
// the branch and the v1 format for the files. The first failure ends the build, so the caller gets
// a full payload or an error.
Result<protocol::GitStatusResponsePayload> buildGitStatusResponse(std::string_view path,
                                                                  std::string_view currentDir,
                                                                  const gitRunOptions& given) {
  gitRepoLocation loc = TRY(resolveGitRepoWithinUserHome(path, currentDir));
  const gitRunOptions opts = TRY(withConfigOverrides(loc.root, given));
  gitBranchInfo branch = TRY(readGitBranchInfo(loc.root, opts));
  gitChangedFiles changed = TRY(readGitChangedFiles(loc.root, opts));
  protocol::GitStatusResponsePayload r;
  r.Path = loc.path;
  r.RepoRoot = loc.root;
  r.RepoName = repoName(loc.root);
  r.Branch = branch.branch;
  r.HeadOID = branch.headOID;
  r.Upstream = branch.upstream;
  r.AheadCount = branch.ahead;
  r.BehindCount = branch.behind;
  r.IsDetached = branch.detached;
  r.HasStagedChanges = changed.staged;
  r.HasUnstagedChanges = changed.unstaged;
  r.Files = std::move(changed.files);
  return r;
}

// Builds the diff of one file in the repository that holds `path`. The order matters: the name is
// resolved and checked before git sees it.
Result<protocol::GitDiffResponsePayload> buildGitDiffResponse(std::string_view path, std::string_view filePath,
                                                              bool staged, std::string_view currentDir,
                                                              const gitRunOptions& given) {
  gitRepoLocation loc = TRY(resolveGitRepoWithinUserHome(path, currentDir));
  // With a blank `filePath` the diff is for `path` itself, which lets a client name the file
  // directly.
  gitRepoFile file = TRY(resolveGitFileWithinRepo(loc.root, filePath, loc.path));
  // The earlier check covered `path`; the file can be a different one, so it is checked again
  // before its content is read.
  TRYV(refusePrivateCredentialPath(file.absolute));
  const gitRunOptions opts = TRY(withConfigOverrides(loc.root, given));
  auto [diff, cut] = TRY(readGitDiff(loc.root, file.absolute, file.relative, staged, opts));
  protocol::GitDiffResponsePayload r;
  r.Path = loc.path;
  r.FilePath = file.relative;
  r.RepoRoot = loc.root;
  r.Staged = staged;
  r.Diff = std::move(diff);
  r.IsTruncated = cut;
  return r;
}

// Lists the latest commits together with the branch name, which needs a status run of its own
// because the log format does not carry it.
Result<protocol::GitLogResponsePayload> buildGitLogResponse(std::string_view path, int limit,
                                                            std::string_view currentDir,
                                                            const gitRunOptions& given) {
  gitRepoLocation loc = TRY(resolveGitRepoWithinUserHome(path, currentDir));
  const gitRunOptions opts = TRY(withConfigOverrides(loc.root, given));
  gitBranchInfo branch = TRY(readGitBranchInfo(loc.root, opts));
  auto commits = TRY(readGitLogEntries(loc.root, normalizeGitLogLimit(limit), opts));
  protocol::GitLogResponsePayload r;
  r.Path = loc.path;
  r.RepoRoot = loc.root;
  r.RepoName = repoName(loc.root);
  r.Branch = branch.branch;
  r.Commits = std::move(commits);
  return r;
}

// Combines three git runs on one revision: header fields, file counts and patch. The header comes
// first, so an unknown revision fails before the two larger reads start.
Result<protocol::GitCommitDetailResponsePayload> buildGitCommitDetailResponse(std::string_view path,
                                                                              std::string_view commit,
                                                                              std::string_view currentDir,
                                                                              const gitRunOptions& given) {
  gitRepoLocation loc = TRY(resolveGitRepoWithinUserHome(path, currentDir));
  const std::string rev(strings::TrimSpace(commit));
  if (rev.empty()) return Fail("commit is empty", ErrorKind::kInvalidInput);
  // Refuses text that looks like an option with a clear message, ahead of the --end-of-options in
  // the commands themselves.
  if (rev.front() == '-') {
    return Fail(Errf(ErrorKind::kInvalidInput, "invalid commit: must not begin with \"-\": {}", rev));
  }
  const gitRunOptions opts = TRY(withConfigOverrides(loc.root, given));
  gitCommitMeta meta = TRY(readGitCommitDetailMeta(loc.root, rev, opts));
  auto files = TRY(readGitCommitFileStats(loc.root, rev, opts));
  auto [patch, cut] = TRY(readGitCommitDiff(loc.root, rev, opts));
  protocol::GitCommitDetailResponsePayload r;
  r.Path = loc.path;
  r.RepoRoot = loc.root;
  r.RepoName = repoName(loc.root);
  // Returns the full id git reports, not the text asked for, so a request for "HEAD" is answered
  // with the commit it stands for.
  r.Commit = meta.oid;
  r.ShortOID = meta.shortOID;
  r.Subject = meta.subject;
  r.Body = meta.body;
  r.AuthorName = meta.authorName;
  r.AuthorEmail = meta.authorEmail;
  r.AuthoredAt = meta.authoredAt;
  r.ParentOIDs = std::move(meta.parents);
  r.Files = std::move(files);
  r.Diff = std::move(patch);
  r.IsTruncated = cut;
  return r;
}

// ---------------------------------------------------------------------------
// Handlers

void Service::handleGitStatus(std::string_view sid, std::string_view path, std::string_view requestID) {
  // The steady clock does not jump when the system time is changed, so the logged duration stays
  // right.
  const auto start = std::chrono::steady_clock::now();
  protocol::GitStatusResponsePayload answer;
  // Held in a local because the builder takes a view of it.
  const std::string dir = getCurrentDir();
  auto built = buildGitStatusResponse(path, dir);
  if (!built) {
    applog::Errorf("[Remote] git-status failed: session={} request={} path={} err={} duration={}", sid, requestID,
                   path, built.error().message(), elapsedText(start));
    // After a failure the payload carries the error and the request id, with the other fields left
    // at their defaults; the client still gets its one answer.
    answer.Error = built.error().message();
  } else {
    answer = std::move(*built);
    applog::Infof(
        "[Remote] git-status resolved: session={} request={} path={} repo={} files={} staged={} unstaged={} "
        "duration={}",
        sid, requestID, path, answer.RepoRoot, answer.Files.size(), boolText(answer.HasStagedChanges),
        boolText(answer.HasUnstagedChanges), elapsedText(start));
  }
  // Set after the branches, because moving the built payload into `answer` replaces the whole
  // object and would wipe an id set earlier.
  answer.RequestID = std::string(requestID);
  auto sent = writeJSON(protocol::kTypeGitStatusResponse, sid, protocol::RawJSON{answer.ToJSON()});
  // A failed write is only logged, as there is no other way here to tell the client.
  if (!sent) applog::Errorf("[Remote] WS write git-status-response error: {}", sent.error().message());
}

// Follows the same steps as handleGitStatus. The failure log shows the file as requested, the
// success log the path relative to the root that it resolved to.
void Service::handleGitDiff(std::string_view sid, std::string_view path, std::string_view filePath, bool staged,
                            std::string_view requestID) {
  const auto start = std::chrono::steady_clock::now();
  protocol::GitDiffResponsePayload answer;
  const std::string dir = getCurrentDir();
  auto built = buildGitDiffResponse(path, filePath, staged, dir);
  if (!built) {
    applog::Errorf("[Remote] git-diff failed: session={} request={} path={} file={} staged={} err={} duration={}",
                   sid, requestID, path, filePath, boolText(staged), built.error().message(), elapsedText(start));
    answer.Error = built.error().message();
  } else {
    answer = std::move(*built);
    applog::Infof(
        "[Remote] git-diff resolved: session={} request={} path={} file={} staged={} bytes={} truncated={} "
        "duration={}",
        sid, requestID, path, answer.FilePath, boolText(staged), answer.Diff.size(), boolText(answer.IsTruncated),
        elapsedText(start));
  }
  // Filled in for success and failure alike, so the client can match the answer to its request.
  answer.RequestID = std::string(requestID);
  auto sent = writeJSON(protocol::kTypeGitDiffResponse, sid, protocol::RawJSON{answer.ToJSON()});
  if (!sent) applog::Errorf("[Remote] WS write git-diff-response error: {}", sent.error().message());
}

// `limit` is passed on as received and brought into range by the builder, so the failure log shows
// the client's own number.
void Service::handleGitLog(std::string_view sid, std::string_view path, int limit, std::string_view requestID) {
  const auto start = std::chrono::steady_clock::now();
  protocol::GitLogResponsePayload answer;
  const std::string dir = getCurrentDir();
  auto built = buildGitLogResponse(path, limit, dir);
  if (!built) {
    applog::Errorf("[Remote] git-log failed: session={} request={} path={} limit={} err={} duration={}", sid,
                   requestID, path, limit, built.error().message(), elapsedText(start));
    answer.Error = built.error().message();
  } else {
    answer = std::move(*built);
    applog::Infof("[Remote] git-log resolved: session={} request={} path={} repo={} commits={} duration={}", sid,
                  requestID, path, answer.RepoRoot, answer.Commits.size(), elapsedText(start));
  }
  answer.RequestID = std::string(requestID);
  auto sent = writeJSON(protocol::kTypeGitLogResponse, sid, protocol::RawJSON{answer.ToJSON()});
  if (!sent) applog::Errorf("[Remote] WS write git-log-response error: {}", sent.error().message());
}

// Answers one commit request with header, file list and patch in a single message. On success the
// log shows the resolved commit id, on failure the text that was asked for.
void Service::handleGitCommitDetail(std::string_view sid, std::string_view path, std::string_view commit,
                                    std::string_view requestID) {
  const auto start = std::chrono::steady_clock::now();
  protocol::GitCommitDetailResponsePayload answer;
  const std::string dir = getCurrentDir();
  auto built = buildGitCommitDetailResponse(path, commit, dir);
  if (!built) {
    applog::Errorf("[Remote] git-commit-detail failed: session={} request={} path={} commit={} err={} duration={}",
                   sid, requestID, path, commit, built.error().message(), elapsedText(start));
    answer.Error = built.error().message();
  } else {
    answer = std::move(*built);
    applog::Infof(
        "[Remote] git-commit-detail resolved: session={} request={} path={} commit={} files={} bytes={} "
        "truncated={} duration={}",
        sid, requestID, path, answer.Commit, answer.Files.size(), answer.Diff.size(), boolText(answer.IsTruncated),
        elapsedText(start));
  }
  answer.RequestID = std::string(requestID);
  auto sent = writeJSON(protocol::kTypeGitCommitDetailResponse, sid, protocol::RawJSON{answer.ToJSON()});
  if (!sent) applog::Errorf("[Remote] WS write git-commit-detail-response error: {}", sent.error().message());
}

}  // namespace veltrix::remote
