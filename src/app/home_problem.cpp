/*
 * Checks whether the home folder can be used and, when it cannot, prepares the window that says
 * so. The problem CheckHomeFolder returns is handed by value or reference to the other functions:
 * it goes into the page as JSON, into the refusal of page calls, and into the line for standard
 * error.
 */
#include "app/home_problem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/fs.h"
#include "base/gojson.h"
#include "base/syserr.h"

namespace veltrix::app {
namespace {

constexpr std::string_view kMetaName = "veltrix-startup-problem";

// The JSON goes into a double-quoted attribute, so its own quotes have to be escaped: {"folder"
// becomes {&quot;folder&quot;. Each input character is handled once, so an ampersand just written
// is not escaped again.
std::string HTMLAttribute(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<HomeFolderProblem> CheckHomeFolder(const std::string& home_dir) {
  if (home_dir.empty() || home_dir[0] != '/') return std::nullopt;
  std::string dir = fs::Clean(home_dir);
  // Climbs towards the root until something exists: with only /home/u present, /home/u/.veltrix
  // gives ENOENT and /home/u decides.
  for (;;) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return HomeFolderProblem{dir, "not a folder"};
      // Creating an entry in a folder takes both write and search permission.
      if (::access(dir.c_str(), W_OK | X_OK) != 0) return HomeFolderProblem{dir, syserr::Text(errno)};
      return std::nullopt;
    }
    // ENOTDIR means that a file stands higher up in the path; climbing on reaches it and reports
    // it as "not a folder".
    if (errno != ENOENT && errno != ENOTDIR) return HomeFolderProblem{dir, syserr::Text(errno)};
    std::string parent = fs::Dir(dir);
    if (parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

std::unique_ptr<HomeProblemPage> MarkPageWithHomeProblem(const std::vector<platform::EmbeddedFile>& files,
                                                         const HomeFolderProblem& problem) {
  auto page = std::make_unique<HomeProblemPage>();
  std::string json = "{\"folder\":";
  gojson::AppendQuoted(json, problem.folder);
  json += ",\"error\":";
  gojson::AppendQuoted(json, problem.error);
  json += "}";
  const std::string meta = "<meta name=\"" + std::string(kMetaName) + "\" content=\"" + HTMLAttribute(json) + "\" />";
  page->files = files;
  for (auto& f : page->files) {
    if (f.path != "index.html") continue;
    page->index.assign(f.data);
    const size_t head = page->index.find("</head>");
    page->index.insert(head == std::string::npos ? 0 : head, meta);
    // The page is on the heap, so returning it does not move the index this entry refers to.
    f.data = page->index;
  }
  return page;
}

platform::WindowOptions HomeProblemWindowOptions() {
  platform::WindowOptions options;
  options.title = "Veltrix";
  options.data_dir = "";  // in memory only: the home folder is not written
  options.hide_on_close = false;
  options.quit_on_signals = true;
  return options;
}

platform::CallHandler HomeProblemCalls(std::weak_ptr<platform::Shell> shell, const HomeFolderProblem& problem) {
  // Built once and captured by value, so the handler does not depend on the lifetime of `problem`.
  const std::string refusal = HomeProblemText(problem);
  return [shell = std::move(shell), refusal](std::string method, std::string /*args*/, platform::ReplyFn reply) {
    auto s = shell.lock();
    if (!s) {
      reply(false, "the application is shutting down");
      return;
    }
    if (method == "Quit") {
      // The page gets its answer before the window begins to close.
      reply(true, "null");
      s->Quit();
      return;
    }
    reply(false, refusal);
  };
}

std::string HomeProblemText(const HomeFolderProblem& problem) {
  return "the program's home folder cannot be written: " + problem.folder + ": " + problem.error;
}

}  // namespace veltrix::app
