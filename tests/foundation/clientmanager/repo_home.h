// A temporary HOME and TMPDIR with fake GitHub web and raw hosts on
// loopback, for the repository lists, scans and installs.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/archive/archive_fixture.h"
#include "base/env.h"
#include "base/fs.h"
#include "fakes/http_server/http_server.h"
#include "foundation/clientmanager/discover.h"
#include "foundation/clientmanager/plugin_home.h"
#include "foundation/clientmanager/repos.h"

namespace veltrix::testing {

// Adds a private TMPDIR and two loopback HTTP servers, standing in for GitHub's web and raw hosts,
// to the temporary HOME. SetUp runs the base first because Root() needs its folder, and starts the
// servers before their ports go into the host override. Tests then register archives, run the code
// and inspect the recorded requests or the file tree. The override and the scan caches outlive a
// single fixture, so TearDown resets both before the base deletes the folders.
class RepoHome : public PluginHome {
 protected:
  void SetUp() override {
    PluginHome::SetUp();
    ASSERT_TRUE(fs::MkdirAll(Root("tmp")));
    env::Set("TMPDIR", Root("tmp"));
    ASSERT_TRUE(web_.Start());
    ASSERT_TRUE(raw_.Start());
    clientmanager::GitHubHosts h;
    h.web_scheme = "http";
    h.web_host = "127.0.0.1:" + std::to_string(web_.Port());
    h.raw_scheme = "http";
    h.raw_host = "127.0.0.1:" + std::to_string(raw_.Port());
    clientmanager::SetGitHubHostsForTest(h);
    clientmanager::ResetScanCachesForTest();
  }
  void TearDown() override {
    web_.Stop();
    raw_.Stop();
    clientmanager::ResetGitHubHostsForTest();
    clientmanager::ResetScanCachesForTest();
    PluginHome::TearDown();
  }

  // For "o", "r" and "main" this gives "/o/r/archive/refs/heads/main.zip". Handlers and expected
  // requests both use it, so they cannot drift apart.
  static std::string ArchivePath(const std::string& owner, const std::string& name, const std::string& branch) {
    return "/" + owner + "/" + name + "/archive/refs/heads/" + branch + ".zip";
  }
  // Serves a branch archive "<name>-<branch>/..." of `files` (path, content).
  std::string ServeArchive(const std::string& owner, const std::string& name, const std::string& branch,
                           const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<ArchiveItem> items{DirItem(name + "-" + branch + "/")};
    for (const auto& [path, content] : files) items.push_back(FileItem(name + "-" + branch + "/" + path, content));
    std::string zip = BuildArchive(items);
    web_.Handle("GET", ArchivePath(owner, name, branch), fakes::Reply{200, {}, zip});
    return zip;
  }
  std::vector<std::string> WebPaths() const {
    std::vector<std::string> out;
    for (const auto& r : web_.Requests()) out.push_back(r.path);
    return out;
  }
  // Every path below `dir` (relative), for checks that nothing else appeared.
  static std::set<std::string> Tree(const std::string& dir) {
    std::set<std::string> out;
    Walk(dir, "", &out);
    return out;
  }
  static void Walk(const std::string& dir, const std::string& rel, std::set<std::string>* out) {
    auto entries = fs::ReadDir(dir);
    // A folder that cannot be read adds nothing, so an empty Tree means either an empty folder or
    // none at all.
    if (!entries) return;
    for (const auto& e : *entries) {
      std::string r = rel.empty() ? e.name : rel + "/" + e.name;
      // Folders are recorded as well as files, so a stray empty folder also shows up in a
      // comparison.
      out->insert(r);
      if (e.is_dir) Walk(dir + "/" + e.name, r, out);
    }
  }
  std::string Tovik(std::string_view rel = "") const {
    return rel.empty() ? Home(".tovik") : fs::Join({Home(".tovik"), rel});
  }

  fakes::FakeHttpServer web_;
  fakes::FakeHttpServer raw_;
};

}  // namespace veltrix::testing
