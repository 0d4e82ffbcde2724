// The hosted service's endpoint as the services see it.
#pragma once

#include <string>
#include <vector>

namespace veltrix::endpointapp {

class Service {
 public:
  // The service base URL, read anew on every call.
  std::string Resolve() const;
  // Where the workflow-pack service looks for packs: the endpoint, or nothing.
  std::vector<std::string> WorkflowPackServerURLs() const;
};

}  // namespace veltrix::endpointapp
