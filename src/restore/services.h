// The services of the apps a restore puts back: stopping and starting them as
// the settings' "service" lists describe, and restarting larkspan. The Z-Wave
// pair (dunmire, zipgateway) is never touched here. All calls come from the
// run's main thread and block until their children have ended.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace config {
struct Settings;
}
namespace util {
struct Env;
}

namespace restore {

// Stops, in the order given, the service of every app whose entry in
// settings.Apps has a non-empty "service" list (its first element names the
// init system). Returns the first failure at once.
[[nodiscard]] util::Error stopServices(const config::Settings& settings,
                                       const std::vector<std::string>& apps,
                                       const util::Env& env);

// The same with StartService.
[[nodiscard]] util::Error startServices(const config::Settings& settings,
                                        const std::vector<std::string>& apps,
                                        const util::Env& env);

// Runs "sudo /usr/bin/svc -t /etc/service/larkspan".
[[nodiscard]] util::Error restartLarkspan(const util::Env& env);

}  // namespace restore
