#include "restore/component_restore.h"

#include <string>
#include <vector>

#include "base/stop_signal.h"
#include "base/strings.h"
#include "config/settings.h"
#include "hub/service_control.h"
#include "logger/logging.h"
#include "restore/put_back.h"
#include "restore/services.h"

namespace restore {
namespace {

constexpr char kTag[] = "restore";

// A failed app: it alone goes back to the snapshot.
void rollBackApp(const stage::StageFolder& snapshot, const Component& component,
                 const base::Env& env, ComponentRestoreResult& result) {
  result.failed.push_back(component.label);
  result.rolled_back.push_back(component.label);
  if (base::Error e = SetSingleLocalSnapshot(snapshot, component.label, component.paths, env);
      !e.ok()) {
    logger::Error(kTag, "Local snapshot could not be restored");
    result.rollback_failures.push_back(e.message());
  }
}

// A failed core database or controller memory: every component of the list
// goes back to the snapshot, and none of them counts as restored any more.
void rollBackAll(const stage::StageFolder& snapshot, const stage::RestoreList& list,
                 const Component& component, Scope scope, const base::Env& env,
                 ComponentRestoreResult& result) {
  result.failed.push_back(component.label);
  result.restored.clear();
  result.rolled_back.clear();
  for (const auto& [name, paths] : list) result.rolled_back.push_back(name);
  if (base::Error e = SetAllLocalSnapshot(snapshot, list, scope, env); !e.ok()) {
    logger::Error(kTag, component.kind == ComponentKind::kControllerMemory
                            ? "Local snapshot of NVM could not be restored"
                            : "Local snapshot could not be restored");
    result.rollback_failures.push_back(e.message());
  }
}

// A stop signal noted during the component restore ends it like a failed
// component: what was put back from the archive goes back to the snapshot,
// and no further component is begun.
void rollBackInterrupted(const stage::StageFolder& snapshot, const stage::RestoreList& list,
                         Scope scope, const base::Env& env, ComponentRestoreResult& result) {
  logger::Error(kTag, "restore stopped: the run received " +
                          base::SignalName(base::StopSignal()));
  if (result.restored.empty()) return;
  stage::RestoreList changed;
  for (const std::string& label : result.restored) {
    if (auto it = list.find(label); it != list.end()) changed.insert(*it);
  }
  for (const std::string& label : result.restored) result.rolled_back.push_back(label);
  result.restored.clear();
  if (base::Error e = SetAllLocalSnapshot(snapshot, changed, scope, env); !e.ok()) {
    logger::Error(kTag, "Local snapshot could not be restored");
    result.rollback_failures.push_back(e.message());
  }
}

}  // namespace

ComponentRestoreResult ZVApps(const stage::StageFolder& archive,
                              const stage::StageFolder& snapshot,
                              const stage::RestoreList& list, const base::Env& env) {
  return ZVApps(archive, snapshot, list, Scope::kWhole, env);
}

ComponentRestoreResult ZVApps(const stage::StageFolder& archive,
                              const stage::StageFolder& snapshot,
                              const stage::RestoreList& list, Scope scope,
                              const base::Env& env) {
  const config::Settings& settings = archive.settings();
  std::vector<std::string> names;
  for (const auto& [label, paths] : list) names.push_back(label);

  // Only the controller memory needs the Z-Wave pair down; a narrowed restore
  // without it keeps the home's devices reachable throughout.
  const bool pair = scope == Scope::kWhole || list.contains("nvm");
  if (pair) {
    if (base::Error e = hub::StopZipGateway(env); !e.ok()) logger::Error(kTag, e);
  }
  logger::Debug(kTag, "stop services");
  ServiceGuard services(settings, kTag, env);
  auto name_line = [](const std::string& app) {
    if (!IsZWavePair(app)) logger::Debug(kTag, app);
  };
  if (auto stop = services.Stop(names, name_line)) {
    logger::Error(kTag, "error in stopping services, aborting restore.");
    // The guard logs what it cannot start; the stop error is what the caller must hear.
    services.StartFailedStopToo();
    logger::Debug(kTag, "start services");
    services.Start();
    if (pair) base::IgnoreError(hub::StartZipGateway(env));
    return {.attempted = false, .error = stop->error};
  }

  ComponentRestoreResult result{.attempted = true, .error = {}};
  for (const Component& component : ComponentsOf(list)) {
    if (base::StopSignal() != 0) {
      base::TakeStop();
      rollBackInterrupted(snapshot, list, scope, env, result);
      break;
    }
    if (PutBack(archive, component, env).ok()) {
      result.restored.push_back(component.label);
    } else if (component.kind == ComponentKind::kApp) {
      rollBackApp(snapshot, component, env, result);
    } else {
      rollBackAll(snapshot, list, component, scope, env, result);
      break;
    }
  }

  // A component that stayed put back had every one of its files proven.
  for (const std::string& label : result.restored) {
    if (KindOf(label) == ComponentKind::kApp) result.verified_files += list.at(label).size();
  }

  if (!restartLarkspan(env).ok()) {
    logger::Error(kTag, "could not start larkspan. App will not work.");
  }
  // The guard logs what it cannot start; the Z-Wave pair must come back regardless.
  logger::Debug(kTag, "start services");
  services.Start();
  if (!pair) return result;
  if (base::Error e = hub::StartZipGateway(env); !e.ok()) {
    logger::Error(kTag, e);
    result.error = e;
  }
  return result;
}

base::Error RestoreOutcome(const ComponentRestoreResult& result) {
  if (!result.rollback_failures.empty()) {
    return base::Error::New("Restore failed and its rollback failed: " +
                            base::JoinText(result.rollback_failures, "; ") +
                            "; check these components on the hub");
  }
  if (result.rolled_back.empty() && !result.restored.empty()) return {};
  std::string text = "Restore failed: ";
  if (!result.failed.empty()) {
    text += base::JoinText(result.failed, ", ") + " could not be put back, ";
  }
  if (!result.rolled_back.empty()) {
    text += "rolled back to the pre-restore snapshot: " +
            base::JoinText(result.rolled_back, ", ") + "; ";
  }
  if (result.restored.empty()) return base::Error::New(text + "nothing was restored");
  return base::Error::New(text + "restored: " + base::JoinText(result.restored, ", "));
}

}  // namespace restore
