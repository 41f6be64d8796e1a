#include "restore/services.h"

#include "base/env.h"
#include "config/functions.h"
#include "logger/logging.h"
#include "util/svc_util.h"

namespace restore {
namespace {

constexpr char kTag[] = "restore";
constexpr char kRestartLarkspan[] = "sudo /usr/bin/svc -t /etc/service/larkspan";

// The init system of the app's own service, or nullptr when the app has none.
// A present but empty "service" list names none either.
const std::string* ServiceInit(const config::Settings& settings, const std::string& app) {
  auto entry = settings.Apps.find(app);
  if (entry == settings.Apps.end()) return nullptr;
  auto list = entry->second.find("service");
  if (list == entry->second.end() || list->second.empty()) return nullptr;
  return &list->second.front();
}

bool IsZWavePair(const std::string& name) { return name == "dunmire" || name == "zipgateway"; }

}  // namespace

util::Error stopServices(const config::Settings& settings, const std::vector<std::string>& apps,
                         const util::Env& env) {
  logger::Debug(kTag, "stop services");
  for (const std::string& app : apps) {
    if (IsZWavePair(app)) continue;
    logger::Debug(kTag, app);
    const std::string* init = ServiceInit(settings, app);
    if (init == nullptr) continue;
    util::Error e = util::StopService(app, *init, env);
    if (!e.ok()) {
      logger::Error(kTag, e);
      return e;
    }
  }
  return util::Error();
}

util::Error startServices(const config::Settings& settings, const std::vector<std::string>& apps,
                          const util::Env& env) {
  logger::Debug(kTag, "start services");
  for (const std::string& app : apps) {
    if (IsZWavePair(app)) continue;
    const std::string* init = ServiceInit(settings, app);
    if (init == nullptr) continue;
    util::Error e = util::StartService(app, *init, env);
    if (!e.ok()) {
      logger::Error(kTag, e);
      return e;
    }
  }
  return util::Error();
}

util::Error restartLarkspan(const util::Env& env) {
  logger::Debug(kTag, kRestartLarkspan);
  util::CommandResult result = util::ExecuteCommand(kRestartLarkspan, env);
  if (!result.error.ok()) {
    logger::Error(kTag, "larkspan could not be restarted");
    logger::Error(kTag, result.error);
    return result.error;
  }
  logger::Debug(kTag, "larkspan restarted");
  return util::Error();
}

}  // namespace restore
