#include "restore/snapshot.h"

#include <algorithm>

#include "config/functions.h"
#include "logger/logging.h"
#include "util/svc_util.h"

namespace restore {
namespace {

constexpr char kTag[] = "snapshot";

bool isZWavePair(const std::string& app) { return app == "dunmire" || app == "zipgateway"; }

// The init system of the service named after `app`: the first entry of its
// "service" list. Empty when the app is not configured, has no such list or an
// empty one; such an app has no service to stop or start.
std::string initSystemOf(const config::Settings& settings, const std::string& app) {
  auto found = settings.Apps.find(app);
  if (found == settings.Apps.end()) return "";
  auto service = found->second.find("service");
  if (service == found->second.end() || service->second.empty()) return "";
  return service->second.front();
}

// Puts one component of a restore list back from the snapshot folder. Every
// failure is logged and passed over, so that the rest is still attempted.
void putBackFromSnapshot(const config::Settings& settings, const std::string& label,
                         const std::vector<std::string>& paths, Components& components,
                         const util::Env& env) {
  if (label == "quorith") {
    logger::Debug(kTag, "quorith restoring local snapshot");
    if (util::Error e = components.SetQuorithDb(settings, /*snapshot=*/true, env); !e.ok()) {
      logger::Error(kTag, e);
    }
    return;
  }
  if (label == "nvm") {
    if (util::Error e = components.SetNVMBackup(settings, /*snapshot=*/true, env); !e.ok()) {
      logger::Error(kTag, "Local snapshot of NVM could not be restored");
    }
    return;
  }
  for (const std::string& path : paths) {
    if (util::Error e = runRestoreScript(settings, settings.SnapshotFile, label, path, env);
        !e.ok()) {
      logger::Error(kTag, "Local snapshot could not be restored");
    } else {
      logger::Debug(kTag, "restored " + label);
    }
  }
  // The snapshot's own record, not the archive's: the old content goes back
  // with the owner and mode it had.
  if (util::Error e = components.SetSnapshotPermissions(settings, label, paths, env); !e.ok()) {
    logger::Error("restore", e);
  }
}

}  // namespace

util::Error GetLocalSnapshot(const config::Settings& settings, bool /*force*/,
                             Components& components, const util::Env& env) {
  logger::Debug(kTag, "Taking local snapshot before restore");
  // Hub info only documents the snapshot; its failures are logged where they arise.
  util::IgnoreError(components.InitHubInfo(settings, /*snapshot=*/true, env));
  util::IgnoreError(components.GetAllAppVersions(settings, /*snapshot=*/true, env));
  if (util::Error e = components.GetQuorithDb(settings, /*snapshot=*/true, env); !e.ok()) {
    logger::Error(kTag, "Quorith snapshot failed");
    return e;
  }
  if (util::Error e = components.GetNVMBackup(settings, /*snapshot=*/true, env); !e.ok()) {
    logger::Error(kTag, "NVM snapshot failed");
    return e;
  }
  // Owners and modes as the hub has them now, for a rollback to put back.
  if (util::Error e = components.GetFileInfo(settings, /*snapshot=*/true, env); !e.ok()) {
    logger::Error(kTag, "Ownership snapshot failed");
    return e;
  }
  if (util::Error e = components.BackupApps(settings, /*snapshot=*/true, env); !e.ok()) {
    logger::Error(kTag, "Services snapshot failed");
    return e;
  }
  return {};
}

util::Error GetLocalSnapshot(const config::Settings& settings, bool force, const util::Env& env) {
  return GetLocalSnapshot(settings, force, RealComponents(), env);
}

util::Error runRestoreScript(const config::Settings& settings, const std::string& folder,
                             const std::string& label, const std::string& path,
                             const util::Env& env) {
  // Label and path come from the archive. Only a configured app's configured
  // file may be written, and only from a saved copy inside `folder`.
  auto app = settings.Apps.find(label);
  if (app == settings.Apps.end()) {
    util::Error refused =
        util::Error::New("restore refused: " + label + " is not a configured app");
    logger::Error("restore", refused);
    return refused;
  }
  auto files = app->second.find("files");
  if (files == app->second.end() ||
      std::find(files->second.begin(), files->second.end(), path) == files->second.end()) {
    util::Error refused =
        util::Error::New("restore refused: " + path + " is not a configured file of " + label);
    logger::Error("restore", refused);
    return refused;
  }
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string element = slash == std::string::npos ? path : path.substr(slash + 1);
  return util::ExecuteCommand(env.paths.restore_script, {folder, directory, label + "_" + element},
                              env)
      .error;
}

util::Error SetAllLocalSnapshot(const config::Settings& settings, const util::RestoreList& list,
                                Components& components, const util::Env& env) {
  if (util::Error e = util::StopZipGateway(env); !e.ok()) logger::Error("restore", e);
  logger::Debug(kTag, "stop services");
  for (const auto& [app, lists] : settings.Apps) {
    if (isZWavePair(app)) continue;
    const std::string init_system = initSystemOf(settings, app);
    if (init_system.empty()) continue;
    if (util::Error e = util::StopService(app, init_system, env); !e.ok()) {
      logger::Error(kTag, e);
      return e;
    }
  }
  for (const auto& [label, paths] : list) {
    putBackFromSnapshot(settings, label, paths, components, env);
  }
  logger::Debug(kTag, "start services");
  for (const auto& [app, lists] : settings.Apps) {
    logger::Debug("restoreeeeeeeeeeeeeeee", app);
    if (isZWavePair(app)) continue;
    const std::string init_system = initSystemOf(settings, app);
    if (init_system.empty()) continue;
    if (util::Error e = util::StartService(app, init_system, env); !e.ok()) {
      logger::Error(kTag, e);
      return e;
    }
  }
  return {};
}

util::Error SetSingleLocalSnapshot(const config::Settings& settings, const std::string& label,
                                   const std::vector<std::string>& paths, Components& components,
                                   const util::Env& env) {
  logger::Debug(kTag, "stop service");
  const std::string init_system = initSystemOf(settings, label);
  if (!init_system.empty()) {
    if (util::Error e = util::StopService(label, init_system, env); !e.ok()) {
      logger::Error(kTag, e);
      return e;
    }
  }
  putBackFromSnapshot(settings, label, paths, components, env);
  logger::Debug(kTag, "start service");
  if (!init_system.empty()) {
    if (util::Error e = util::StartService(label, init_system, env); !e.ok()) {
      logger::Error(kTag, e);
      return e;
    }
  }
  return {};
}

}  // namespace restore
