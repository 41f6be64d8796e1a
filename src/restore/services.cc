#include "restore/services.h"

#include <functional>
#include <string_view>

#include "base/env.h"
#include "config/functions.h"
#include "logger/logging.h"
#include "util/svc_util.h"

namespace restore {
namespace {

constexpr char kTag[] = "restore";

}  // namespace

const std::string* ServiceInit(const config::Settings& settings, const std::string& app) {
  auto entry = settings.Apps.find(app);
  if (entry == settings.Apps.end()) return nullptr;
  auto list = entry->second.find("service");
  if (list == entry->second.end() || list->second.empty()) return nullptr;
  return &list->second.front();
}

bool IsZWavePair(const std::string& name) { return name == "dunmire" || name == "zipgateway"; }

namespace {

// Stops (or, with `start`, starts) the service of every app of `apps` that
// ServiceInit names one for, the Z-Wave pair aside. `each_app`, when given,
// sees every name first. Returns the first failure at once.
util::Error controlServices(const config::Settings& settings, const std::vector<std::string>& apps,
                            bool start, std::string_view tag,
                            const std::function<void(const std::string&)>& each_app,
                            const util::Env& env) {
  logger::Debug(tag, start ? "start services" : "stop services");
  for (const std::string& app : apps) {
    if (each_app) each_app(app);
    if (IsZWavePair(app)) continue;
    const std::string* init = ServiceInit(settings, app);
    if (init == nullptr) continue;
    util::Error e = start ? util::StartService(app, *init, env) : util::StopService(app, *init, env);
    if (!e.ok()) {
      logger::Error(tag, e);
      return e;
    }
  }
  return util::Error();
}

}  // namespace

util::Error stopServices(const config::Settings& settings, const std::vector<std::string>& apps,
                         const util::Env& env) {
  auto name_line = [](const std::string& app) {
    if (!IsZWavePair(app)) logger::Debug(kTag, app);
  };
  return controlServices(settings, apps, /*start=*/false, kTag, name_line, env);
}

util::Error startServices(const config::Settings& settings, const std::vector<std::string>& apps,
                          const util::Env& env) {
  return controlServices(settings, apps, /*start=*/true, kTag, nullptr, env);
}

util::Error restartLarkspan(const util::Env& env) {
  const std::string line = "sudo -n " + env.paths.root_side + " service restart larkspan";
  logger::Debug(kTag, line);
  util::CommandResult result = util::ExecuteCommand(line, env);
  if (!result.error.ok()) {
    logger::Error(kTag, "larkspan could not be restarted");
    logger::Error(kTag, result.error);
    return result.error;
  }
  logger::Debug(kTag, "larkspan restarted");
  return util::Error();
}

}  // namespace restore
