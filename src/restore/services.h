// The services of the apps a restore or a rollback puts back: stopping and
// starting them as the settings' "service" lists describe, and restarting
// larkspan. The Z-Wave pair (dunmire, zipgateway) is never touched by the
// guard here. All calls come from the run's main thread and block until their
// children have ended.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace config {
struct Settings;
}
namespace base {
struct Env;
}

namespace restore {

// The init system of the app's own service: the first element of its
// "service" list. Null when the app is not configured or has no such list or an
// empty one; such an app has no service to stop or start.
const std::string* ServiceInit(const config::Settings& settings, const std::string& app);

// dunmire and zipgateway, which only the Z-Wave pair's own calls stop and start.
bool IsZWavePair(const std::string& name);

// Stops app services around a piece of work and starts them again. Every
// service the guard stopped is started again by Start or, on an early way out,
// when the guard goes; a start that fails is logged under the guard's tag and
// the rest are still started. The Z-Wave pair and apps without a service (see
// ServiceInit) are passed over. Not copyable; one thread.
class ServiceGuard {
 public:
  ServiceGuard(const config::Settings& settings, std::string tag, const base::Env& env);
  ~ServiceGuard();
  ServiceGuard(const ServiceGuard&) = delete;
  ServiceGuard& operator=(const ServiceGuard&) = delete;

  struct StopFailure {
    std::string app;
    base::Error error;
  };
  // Stops, in the order given, the service of each of `apps`; `each_app`, when
  // given, sees every name first. The first failure is logged and returned,
  // and no further service is stopped; those stopped stay in the guard's care.
  [[nodiscard]] std::optional<StopFailure> Stop(
      const std::vector<std::string>& apps,
      const std::function<void(const std::string&)>& each_app = nullptr);

  // Counts the app whose stop failed among those to start again: a failed stop
  // may have left it half down.
  void StartFailedStopToo();

  // Starts every service the guard holds stopped, in the order they were
  // stopped, and releases them. Returns the apps whose start failed.
  std::vector<std::string> Start();

 private:
  const config::Settings& settings_;
  std::string tag_;
  const base::Env& env_;
  std::vector<std::pair<std::string, std::string>> stopped_;  // App, init system.
  std::optional<std::pair<std::string, std::string>> failed_stop_;
};

// Runs "sudo -n <root side> service restart larkspan" (svc -t).
[[nodiscard]] base::Error restartLarkspan(const base::Env& env);

}  // namespace restore
