/*
 * Stops and starts configured apps' services through hub calls, and restarts larkspan with one
 * command line. Stop looks up an app's init system and keeps the pair in stopped_; Start works
 * through that list and empties it, and the destructor calls Start so that an early return still
 * brings the services back. A failed stop is held apart in failed_stop_ and joins the list only
 * through StartFailedStopToo, which must run before Start to have an effect.
 */
#include "restore/services.h"

#include <functional>
#include <utility>

#include "base/env.h"
#include "config/settings.h"
#include "hub/service_control.h"
#include "logger/logging.h"

namespace restore {
namespace {

constexpr char kTag[] = "restore";

}  // namespace

const std::string* ServiceInit(const config::Settings& settings, const std::string& app) {
  auto entry = settings.Apps.find(app);
  if (entry == settings.Apps.end()) return nullptr;
  auto list = entry->second.find("service");
  if (list == entry->second.end() || list->second.empty()) return nullptr;
  // The pointer leads into settings, so it holds only while that entry stays unchanged. From
  // {"systemd", "ignored"} it gives "systemd".
  return &list->second.front();
}

bool IsZWavePair(const std::string& name) { return name == "dunmire" || name == "zipgateway"; }

// settings and env are kept by reference and must outlive the guard, whose destructor still uses
// env to start services.
ServiceGuard::ServiceGuard(const config::Settings& settings, std::string tag,
                           const base::Env& env)
    : settings_(settings), tag_(std::move(tag)), env_(env) {}

ServiceGuard::~ServiceGuard() {
  // Every start failure is logged by Start; an early way out has no one to tell.
  Start();
}

std::optional<ServiceGuard::StopFailure> ServiceGuard::Stop(
    const std::vector<std::string>& apps,
    const std::function<void(const std::string&)>& each_app) {
  for (const std::string& app : apps) {
    if (each_app) each_app(app);
    if (IsZWavePair(app)) continue;
    const std::string* init = ServiceInit(settings_, app);
    if (init == nullptr) continue;
    if (base::Error e = hub::StopService(app, *init, env_); !e.ok()) {
      logger::Error(tag_, e);
      failed_stop_.emplace(app, *init);
      return StopFailure{.app = app, .error = e};
    }
    stopped_.emplace_back(app, *init);
  }
  return std::nullopt;
}

void ServiceGuard::StartFailedStopToo() {
  if (!failed_stop_) return;
  stopped_.push_back(*failed_stop_);
  // Emptied so that a second call cannot queue the same start twice.
  failed_stop_.reset();
}

std::vector<std::string> ServiceGuard::Start() {
  std::vector<std::string> not_started;
  for (const auto& [app, init] : stopped_) {
    if (base::Error e = hub::StartService(app, init, env_); !e.ok()) {
      logger::Error(tag_, e);
      not_started.push_back(app);
    }
  }
  // Failed starts are dropped as well, so the destructor does not try them again.
  stopped_.clear();
  return not_started;
}

base::Error restartLarkspan(const base::Env& env) {
  const std::string line = "sudo -n " + env.paths.root_side + " service restart larkspan";
  logger::Debug(kTag, line);
  base::CommandResult result = hub::ExecuteCommand(line, env);
  if (!result.error.ok()) {
    logger::Error(kTag, "larkspan could not be restarted");
    logger::Error(kTag, result.error);
    return result.error;
  }
  logger::Debug(kTag, "larkspan restarted");
  return base::Error();
}

}  // namespace restore
