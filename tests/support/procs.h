// What /proc shows of the machine's processes, for tests that check that
// nothing they started is left behind. Zombies count as gone (a container's
// first process may be slow to reap orphans).
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace veltrix::testprocs {

struct ProcInfo {
  pid_t pid = 0;
  char state = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  std::string cwd;  // read only when asked for
  bool Live() const { return state != 'Z' && state != 'X'; }
};

// Every process /proc lists; `with_cwd` also reads each one's working folder.
inline std::vector<ProcInfo> AllProcesses(bool with_cwd = false) {
  std::vector<ProcInfo> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    std::ifstream f(dir + "/stat");
    std::string line;
    if (!f || !std::getline(f, line)) continue;
    auto rp = line.rfind(')');
    if (rp == std::string::npos) continue;
    std::istringstream rest(line.substr(rp + 2));
    ProcInfo p;
    p.pid = pid;
    rest >> p.state >> p.ppid >> p.pgrp;
    if (with_cwd) {
      std::error_code ec;
      p.cwd = std::filesystem::read_symlink(dir + "/cwd", ec).string();
    }
    out.push_back(std::move(p));
  }
  ::closedir(d);
  return out;
}

}  // namespace veltrix::testprocs
