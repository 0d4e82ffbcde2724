/*
 * Finds a program by trying sources from cheapest to dearest and stopping at the first hit.
 * FindExecutable searches this process's PATH, then has FindViaShell ask the login shell, and only
 * then calls the candidate function, for which ClaudePlaces supplies the list for `claude`. An
 * empty string means not found at every stage.
 */
#include "foundation/toolpaths/toolpaths.h"

#include <algorithm>

#include "base/env.h"
#include "base/fs.h"
#include "base/process.h"

namespace veltrix::toolpaths {
namespace {

// Space, quotes, "/", ";" and "$" are all refused, so the name stays one word in the shell
// command: "claude-2.1" passes, "a;b" does not.
bool isPlainProgramName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

}  // namespace

std::string FindViaShell(std::string_view name, std::chrono::milliseconds limit) {
  // The name goes into a shell command line: only plain names are asked for.
  if (!isPlainProgramName(name)) return "";
  const std::string n(name);
  // `command -v` runs only when `which` fails, for instance because it is not installed.
  const std::string command = "which " + n + " 2>/dev/null || command -v " + n + " 2>/dev/null";
  return process::AskLoginShell({"-l", "-i", "-c", command}, limit);
}

std::string FindExecutable(std::string_view name, const Candidates& candidates, std::chrono::milliseconds shellLimit) {
  std::string found = process::LookPath(name, env::Get("PATH"));
  if (!found.empty()) return found;
  found = FindViaShell(name, shellLimit);
  if (!found.empty()) return found;
  // An empty std::function throws when called, so a look-up without candidates must end here.
  if (!candidates) return "";
  for (const std::string& c : candidates()) {
    if (fs::Exists(c)) return c;
  }
  return "";
}

// Order matters, since FindExecutable takes the first path that exists. Without a home folder only
// the three system paths remain.
std::vector<std::string> ClaudePlaces() {
  constexpr std::string_view kProgram = "claude";
  std::vector<std::string> out;
  auto home = env::HomeDir();
  const bool haveHome = home && !home->empty();
  if (haveHome) {
    out.push_back(fs::Join({*home, ".local", "bin", kProgram}));
    out.push_back(fs::Join({*home, ".claude", "local", "bin", kProgram}));
  }
  out.push_back("/usr/local/bin/claude");
  out.push_back("/opt/homebrew/bin/claude");
  out.push_back("/usr/bin/claude");
  if (haveHome) {
    const std::string nvm = fs::Join({*home, ".nvm", "versions", "node"});
    // One candidate per installed Node version, in the order Subfolders gives; a missing folder
    // adds none.
    for (const std::string& v : Subfolders(nvm)) out.push_back(fs::Join({nvm, v, "bin", kProgram}));
    const std::string fnm = fs::Join({*home, ".fnm", "node-versions"});
    for (const std::string& v : Subfolders(fnm)) out.push_back(fs::Join({fnm, v, "installation", "bin", kProgram}));
    out.push_back(fs::Join({*home, ".volta", "bin", kProgram}));
  }
  return out;
}

std::vector<std::string> Subfolders(const std::string& dir) {
  std::vector<std::string> out;
  for (const fs::Entry& e : fs::ReadDir(dir).value_or(std::vector<fs::Entry>{})) {
    if (e.is_dir) out.push_back(e.name);
  }
  return out;
}

}  // namespace veltrix::toolpaths
