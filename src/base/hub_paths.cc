/*
 * Hands out one shared set of default paths, built on the first call.
 */
#include "base/hub_paths.h"

namespace base {

const HubPaths& DefaultHubPaths() {
  static const HubPaths* paths = new HubPaths();
  return *paths;
}

}  // namespace base
