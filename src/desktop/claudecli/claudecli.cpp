#include "desktop/claudecli/claudecli.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"

namespace veltrix::claudecli {
namespace {

constexpr const char* kShellCommand = "which claude 2>/dev/null || command -v claude 2>/dev/null";

bool entryExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// The names of the sub-folders of `dir` (not following links), sorted.
std::vector<std::string> subfolders(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::lstat(fs::Join({dir, name}).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> candidates() {
  std::vector<std::string> out;
  auto home = env::HomeDir();
  const bool haveHome = home && !home->empty();
  if (haveHome) {
    out.push_back(fs::Join({*home, ".local", "bin", "claude"}));
    out.push_back(fs::Join({*home, ".claude", "local", "bin", "claude"}));
  }
  out.push_back("/usr/local/bin/claude");
  out.push_back("/opt/homebrew/bin/claude");
  out.push_back("/usr/bin/claude");
  if (haveHome) {
    const std::string nvm = fs::Join({*home, ".nvm", "versions", "node"});
    for (const std::string& v : subfolders(nvm)) out.push_back(fs::Join({nvm, v, "bin", "claude"}));
    const std::string fnm = fs::Join({*home, ".fnm", "node-versions"});
    for (const std::string& v : subfolders(fnm)) out.push_back(fs::Join({fnm, v, "installation", "bin", "claude"}));
    out.push_back(fs::Join({*home, ".volta", "bin", "claude"}));
  }
  return out;
}

}  // namespace

std::string FindViaShell(std::chrono::milliseconds limit) {
  std::string shell = env::Get("SHELL");
  if (shell.empty()) shell = "/bin/sh";
  process::Options opts;
  opts.argv = {shell, "-l", "-i", "-c", kShellCommand};
  opts.pipe_stderr = true;  // captured and dropped
  opts.new_session = true;
  auto run = process::Run(std::move(opts), limit);
  if (!run || run->timed_out || !run->status.Success()) return "";
  std::string path(strings::TrimSpace(run->out));
  if (path.empty() || !entryExists(path)) return "";
  return path;
}

std::string FindPath() {
  std::string found = process::LookPath("claude", env::Get("PATH"));
  if (!found.empty()) return found;
  found = FindViaShell();
  if (!found.empty()) return found;
  for (const std::string& c : candidates()) {
    if (entryExists(c)) return c;
  }
  return "";
}

}  // namespace veltrix::claudecli
