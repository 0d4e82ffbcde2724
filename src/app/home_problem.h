// A home folder the program cannot write. Found before anything is written
// (the single-instance lock, the logs, the stores and the window's data all
// live below it): the program then starts nothing and its window shows, in
// place of the page's first view, the folder, the error and what to do,
// until the user closes it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/embedded_files.h"
#include "platform/shell.h"

namespace veltrix::app {

struct HomeFolderProblem {
  std::string folder;  // the folder that cannot be written
  std::string error;   // why ("read-only file system")
};

// Whether the program can create and write its home folder `home_dir`
// (~/.veltrix): the nearest folder of the path that exists must be a folder
// the program may write and enter. Looks only: writes nothing. A path that
// is not absolute is not judged here (nullopt).
std::optional<HomeFolderProblem> CheckHomeFolder(const std::string& home_dir);

// The page's files with index.html marked (the meta tag
// "veltrix-startup-problem" holding the problem as JSON) so that the page
// shows the problem instead of its views. The files' bytes are shared; the
// marked index.html is kept in the result.
struct HomeProblemPage {
  std::string index;
  std::vector<platform::EmbeddedFile> files;
};
std::unique_ptr<HomeProblemPage> MarkPageWithHomeProblem(const std::vector<platform::EmbeddedFile>& files,
                                                         const HomeFolderProblem& problem);

// The window of the problem: nothing kept on disk, closing it quits.
platform::WindowOptions HomeProblemWindowOptions();

// The page calls of the problem window (the shell answers its runtime
// methods itself): "Quit" ends the window, every other method fails with
// the problem.
platform::CallHandler HomeProblemCalls(std::weak_ptr<platform::Shell> shell, const HomeFolderProblem& problem);

// The line for standard error (no log file can be written).
std::string HomeProblemText(const HomeFolderProblem& problem);

}  // namespace veltrix::app
