// The services of the apps a restore or a rollback puts back: stopping and
// starting them as the settings' "service" lists describe, and restarting
// larkspan. The Z-Wave pair (dunmire, zipgateway) is never touched by the
// loops here. All calls come from the run's main thread and block until their
// children have ended.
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

// The init system of the app's own service: the first element of its
// "service" list. Null when the app is not configured or has no such list or an
// empty one; such an app has no service to stop or start.
const std::string* ServiceInit(const config::Settings& settings, const std::string& app);

// dunmire and zipgateway, which only the Z-Wave pair's own calls stop and start.
bool IsZWavePair(const std::string& name);

// Stops, in the order given, the service of every app of `apps` that
// ServiceInit names one for, leaving out the Z-Wave pair; logs each name
// outside the pair. Returns the first failure at once.
[[nodiscard]] util::Error stopServices(const config::Settings& settings,
                                       const std::vector<std::string>& apps,
                                       const util::Env& env);

// The same with StartService, without a line per name.
[[nodiscard]] util::Error startServices(const config::Settings& settings,
                                        const std::vector<std::string>& apps,
                                        const util::Env& env);

// Runs "sudo -n <root side> service restart larkspan" (svc -t).
[[nodiscard]] util::Error restartLarkspan(const util::Env& env);

}  // namespace restore
