/*
 * Finds the `claude` program through the shared toolpaths look-up, adds ~/.local/bin to the user's
 * shell profile, and renders shell conflicts as JSON. The profile edit runs only when the program
 * is in that folder, and it touches at most one file per call.
 */
#include "desktop/claudecli/claudecli.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/gojson.h"

namespace veltrix::claudecli {
namespace {

constexpr std::string_view kProgram = "claude";

}  // namespace

std::string FindViaShell(std::chrono::milliseconds limit) { return toolpaths::FindViaShell(kProgram, limit); }

std::string FindPath() { return toolpaths::FindExecutable(kProgram, toolpaths::ClaudePlaces); }

namespace {

// Appends `text` to `path` (created 0644 when missing); false when the file
// cannot be opened. A failed write is not reported.
bool appendToProfile(const std::string& path, const std::string& text) {
  // O_APPEND puts the text after whatever the profile already holds.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  (void)fs::WriteAll(fd, text);
  ::close(fd);
  return true;
}

}  // namespace

void EnsureInUnixPath() {
  auto home = env::HomeDir();
  if (!home || home->empty()) return;
  if (!fs::Exists(fs::Join({*home, ".local", "bin", kProgram}))) return;
  std::vector<std::string> profiles;
  if (env::Get("SHELL").find("zsh") != std::string::npos) {
    profiles.push_back(fs::Join({*home, ".zshrc"}));
  } else {
    profiles.push_back(fs::Join({*home, ".bashrc"}));
    profiles.push_back(fs::Join({*home, ".bash_profile"}));
  }
  // The leading newline keeps the block apart from a last line that has no line end.
  const std::string text = "\n# Added by Veltrix - Claude Code\nexport PATH=\"$HOME/.local/bin:$PATH\"\n";
  for (const std::string& profile : profiles) {
    // A profile that is missing or unreadable falls through to the append, which may create it.
    // With bash, ~/.bash_profile is reached only when ~/.bashrc could not be opened.
    auto held = fs::ReadFile(profile);
    if (held && held->find("$HOME/.local/bin") != std::string::npos) return;
    if (appendToProfile(profile, text)) return;
  }
}

std::string ShellConflictJSON(const ShellConflict& c) {
  gojson::Writer w;
  w.BeginObject().Field("file", c.File).Field("line", c.Line).Field("varName", c.VarName).EndObject();
  return w.Take();
}

std::string ShellConflictsJSON(const std::vector<ShellConflict>& list) {
  std::string out = "[";
  // An empty list gives "[]".
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ",";
    out += ShellConflictJSON(list[i]);
  }
  return out + "]";
}

}  // namespace veltrix::claudecli
