// Points every address the program would reach beyond the hosted service at
// a loopback stand-in, for the test programs that run the whole App (the
// page harness, the real-window tests): the update check (which does not
// read SERVER_ENDPOINT), the agents' official installers, the public
// catalogues (the MCP registries and the market index) and GitHub (the
// branch archives and raw files the market falls back to). Requests there
// get the stand-in's answer, a 404 for anything it does not serve, instead
// of a name lookup of a real host. SERVER_ENDPOINT stays the caller's to set.
#pragma once

#include <string>

#include "foundation/buildconfig/buildconfig.h"
#include "foundation/clientmanager/market.h"
#include "foundation/clientmanager/repos.h"

namespace veltrix::testsupport {

// `base` and `catalogues` are "http://127.0.0.1:<port>" (no trailing "/"):
// the catalogues take the paths of tests/fakes/fake_catalog ("/v0.1/servers",
// the Glama feed, "/index.json"), everything else goes to `base`.
inline void PointOutsideServicesAt(const std::string& base, const std::string& catalogues = "") {
  const std::string c = catalogues.empty() ? base : catalogues;
  buildconfig::OverrideUpdateServerURLForTest(base);
  buildconfig::OverrideInstallScriptURLsForTest(base + "/official/claude-install.sh",
                                                base + "/official/codex-install.sh");
  clientmanager::SetMarketEndpointsForTest({
      .mcp_registry_base = c,
      .glama_base = c,
      .market_index_url = c + "/index.json",
  });
  const std::string host = base.substr(base.find("://") + 3);
  clientmanager::GitHubHosts hosts;
  hosts.web_scheme = "http";
  hosts.web_host = host;
  hosts.raw_scheme = "http";
  hosts.raw_host = host;
  hosts.ssh_host = "127.0.0.1";
  clientmanager::SetGitHubHostsForTest(hosts);
}

}  // namespace veltrix::testsupport
