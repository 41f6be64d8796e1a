#include "restore/snapshot.h"

#include <algorithm>

#include "backup/get_hub_info.h"
#include "backup/get_nvm.h"
#include "backup/get_quorith_db.h"
#include "backup/get_zv_apps.h"
#include "base/strings.h"
#include "config/settings.h"
#include "hub/service_control.h"
#include "logger/logging.h"
#include "restore/put_back.h"
#include "restore/services.h"

namespace restore {
namespace {

constexpr char kTag[] = "snapshot";
// The rollback names every configured app under this tag as it starts the
// services again. It looks like a slip, but the hub's log readers look for it.
constexpr char kRollbackStartTag[] = "restoreeeeeeeeeeeeeeee";

// What a rollback could not do, as one line; success when it did everything.
base::Error rollbackOutcome(const std::vector<std::string>& not_put_back,
                            const std::vector<std::string>& not_started) {
  std::string text;
  if (!not_put_back.empty()) {
    text = "could not put back " + base::JoinText(not_put_back, ", ") +
           " from the pre-restore snapshot";
  }
  if (!not_started.empty()) {
    text += (text.empty() ? "" : "; ") + std::string("could not start the service of ") +
            base::JoinText(not_started, ", ") + " again";
  }
  if (text.empty()) return {};
  return base::Error::New(text);
}

// Every configured app, in the configuration's order.
std::vector<std::string> configuredApps(const config::Settings& settings) {
  std::vector<std::string> apps;
  for (const auto& [app, lists] : settings.Apps) apps.push_back(app);
  return apps;
}

}  // namespace

base::Error GetLocalSnapshot(stage::StageFolder& snapshot, bool force, const base::Env& env) {
  return GetLocalSnapshot(snapshot, force, {"quorith", "nvm"}, env);
}

base::Error GetLocalSnapshot(stage::StageFolder& snapshot, bool /*force*/,
                             const std::vector<std::string>& words, const base::Env& env) {
  auto named = [&words](const char* word) {
    return std::find(words.begin(), words.end(), word) != words.end();
  };
  logger::Debug(kTag, "Taking local snapshot before restore");
  // Hub info only documents the snapshot; its failures are logged where they arise.
  base::IgnoreError(backup::InitHubInfo(snapshot));
  base::IgnoreError(backup::GetAllAppVersions(snapshot, env));
  if (named("quorith")) {
    if (base::Error e = backup::GetQuorithDb(snapshot, env); !e.ok()) {
      logger::Error(kTag, "Quorith snapshot failed");
      return e;
    }
  }
  // Reading the controller memory stops the Z-Wave pair, with its pauses.
  if (named("nvm")) {
    if (base::Error e = backup::GetNVMBackup(snapshot, env); !e.ok()) {
      logger::Error(kTag, "NVM snapshot failed");
      return e;
    }
  }
  // Owners and modes as the hub has them now, for a rollback to put back.
  if (base::Error e = snapshot.WriteOwnershipRecord(); !e.ok()) {
    logger::Error(kTag, "Ownership snapshot failed");
    return e;
  }
  if (base::Error e = backup::ZVApps(snapshot); !e.ok()) {
    logger::Error(kTag, "Services snapshot failed");
    return e;
  }
  return {};
}

base::Error SetAllLocalSnapshot(const stage::StageFolder& snapshot,
                                const stage::RestoreList& list, const base::Env& env) {
  return SetAllLocalSnapshot(snapshot, list, Scope::kWhole, env);
}

namespace {

// Leaves out of `list` what is the snapshot's already: nothing of it is
// written, and nothing is stopped for it. Each such component is whole again.
stage::RestoreList stillToPutBack(const stage::StageFolder& snapshot,
                                  const stage::RestoreList& list, const base::Env& env) {
  stage::RestoreList left;
  for (const Component& component : ComponentsOf(list)) {
    if (!AlreadyWhole(snapshot, component, env)) {
      left[component.label] = component.paths;
      continue;
    }
    logger::Debug(kTag, component.label + " is the pre-restore snapshot's already: nothing to "
                                          "put back");
    if (env.journal != nullptr) env.journal->ComponentPutBack(component.label, false);
  }
  return left;
}

}  // namespace

base::Error SetAllLocalSnapshot(const stage::StageFolder& snapshot,
                                const stage::RestoreList& whole_list, Scope scope,
                                const base::Env& env) {
  const stage::RestoreList list = stillToPutBack(snapshot, whole_list, env);
  if (list.empty()) return {};
  const config::Settings& settings = snapshot.settings();
  const bool whole = scope == Scope::kWhole;
  if (whole || list.contains("nvm")) {
    if (base::Error e = hub::StopZipGateway(env); !e.ok()) logger::Error("restore", e);
  }
  logger::Debug(kTag, "stop services");
  ServiceGuard services(settings, kTag, env);
  std::vector<std::string> apps = configuredApps(settings);
  if (!whole) std::erase_if(apps, [&list](const std::string& app) { return !list.contains(app); });
  if (auto failed = services.Stop(apps)) {
    // Nothing is put back; the guard starts the services stopped so far.
    std::vector<std::string> labels;
    for (const auto& [label, paths] : list) labels.push_back(label);
    return base::Error::New("could not stop " + failed->app + " (" + failed->error.message() +
                            "), so nothing of " + base::JoinText(labels, ", ") +
                            " was put back from the pre-restore snapshot");
  }
  std::vector<std::string> not_put_back;
  for (const Component& component : ComponentsOf(list)) {
    if (!PutBack(snapshot, component, env).ok()) {
      not_put_back.push_back(component.label);
    }
  }
  logger::Debug(kTag, "start services");
  for (const std::string& app : apps) logger::Debug(kRollbackStartTag, app);
  // Every service is started, also after one that fails: a rollback never
  // leaves the hub's apps down.
  return rollbackOutcome(not_put_back, services.Start());
}

base::Error SetSingleLocalSnapshot(const stage::StageFolder& snapshot, const std::string& label,
                                   const std::vector<std::string>& paths, const base::Env& env) {
  if (stillToPutBack(snapshot, {{label, paths}}, env).empty()) return {};
  const config::Settings& settings = snapshot.settings();
  logger::Debug(kTag, "stop service");
  ServiceGuard services(settings, kTag, env);
  if (auto failed = services.Stop({label})) {
    return base::Error::New("could not stop " + label + " (" + failed->error.message() + "), so " +
                            label + " was not put back from the pre-restore snapshot");
  }
  std::vector<std::string> not_put_back;
  if (!PutBack(snapshot, {label, KindOf(label), paths}, env).ok()) {
    not_put_back.push_back(label);
  }
  logger::Debug(kTag, "start service");
  return rollbackOutcome(not_put_back, services.Start());
}

}  // namespace restore
