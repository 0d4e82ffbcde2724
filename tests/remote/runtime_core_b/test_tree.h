// A temporary folder tree with its own HOME for the tests of this folder.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace veltrix::remote::testing {

// Creates a fresh folder under the system temp folder (links resolved) and
// removes it again; HOME is restored on destruction.
class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rtb-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = std::filesystem::canonical(made).string();
    if (const char* home = std::getenv("HOME")) oldHome_ = home;
  }
  ~TempTree() {
    if (oldHome_) {
      ::setenv("HOME", oldHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }

  std::string mkdir(const std::string& rel) const {
    std::filesystem::create_directories(at(rel));
    return at(rel);
  }
  std::string write(const std::string& rel, const std::string& data = "x", bool executable = false) const {
    const std::string p = at(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << data;
    if (executable) ::chmod(p.c_str(), 0755);
    return p;
  }
  std::string symlink(const std::string& target, const std::string& rel) const {
    const std::string p = at(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::filesystem::create_symlink(target, p);
    return p;
  }
  void setHome(const std::string& path) const { ::setenv("HOME", path.c_str(), 1); }

 private:
  std::string root_;
  std::optional<std::string> oldHome_;
};

// Sets the modification time of a file to `seconds` after the epoch.
inline void setMtime(const std::string& path, long seconds, long nanos = 0) {
  struct timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = nanos;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace veltrix::remote::testing
