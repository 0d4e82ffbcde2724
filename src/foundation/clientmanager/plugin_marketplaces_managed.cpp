/*
 * Reduces a repository address on the current GitHub web host to its "owner/name" slug, or to an
 * empty string when none fits.
 */
#include "base/strings.h"
#include "foundation/clientmanager/agents.h"
#include "foundation/clientmanager/plugins.h"
#include "foundation/clientmanager/repos.h"

namespace veltrix::clientmanager {

std::string parseGitHubRepoFromURL(std::string_view text) {
  std::string_view s = strings::TrimSpace(text);
  s = strings::TrimSuffix(s, ".git");
  s = strings::TrimSuffix(s, "/");
  const std::string host = CurrentGitHubHosts().web_host;
  for (const std::string& prefix : {"https://" + host + "/", "http://" + host + "/"}) {
    if (!strings::HasPrefix(s, prefix)) continue;
    std::vector<std::string> parts = strings::Split(s.substr(prefix.size()), "/");
    // "owner/name/tree/main" splits into four parts and the first two make the slug; "owner" alone
    // is skipped.
    if (parts.size() < 2) continue;
    std::string slug = parts[0] + "/" + parts[1];
    if (matchesRepoSlug(slug)) return slug;
  }
  return "";
}

}  // namespace veltrix::clientmanager
