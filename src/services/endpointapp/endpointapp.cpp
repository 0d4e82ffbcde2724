/*
 * Both calls ask systempaths for the server endpoint afresh, and an empty answer becomes an empty
 * list of pack servers.
 */
#include "services/endpointapp/endpointapp.h"

#include "foundation/systempaths/systempaths.h"

namespace veltrix::endpointapp {

std::string Service::Resolve() const { return systempaths::ResolveServerEndpoint(); }

std::vector<std::string> Service::WorkflowPackServerURLs() const {
  std::string url = systempaths::ResolveServerEndpoint();
  if (url.empty()) return {};
  return {url};
}

}  // namespace veltrix::endpointapp
