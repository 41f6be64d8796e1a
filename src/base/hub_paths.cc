#include "base/hub_paths.h"

namespace config {

const HubPaths& DefaultHubPaths() {
  static const HubPaths* paths = new HubPaths();
  return *paths;
}

}  // namespace config
