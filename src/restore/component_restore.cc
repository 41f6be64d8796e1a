#include "restore/component_restore.h"

#include <string>
#include <vector>

#include "config/functions.h"
#include "logger/logging.h"
#include "restore/services.h"
#include "util/svc_util.h"

namespace restore {
namespace {

constexpr char kTag[] = "restore";

// Puts one app's files back from TmpBackupPath, in list order. The first file
// that fails rolls the whole app back from the snapshot; its later files are
// not attempted, since the rollback rewrites them.
void restoreApp(const config::Settings& settings, const std::string& label,
                const std::vector<std::string>& paths, Components& components,
                const util::Env& env) {
  bool failed = false;
  for (const std::string& path : paths) {
    if (runRestoreScript(settings, settings.TmpBackupPath, label, path, env).ok()) continue;
    failed = true;
    break;
  }
  // The archive's owners and modes go on first, to fit the content the archive
  // wrote; a rollback then puts the snapshot's own back with the old content.
  if (util::Error e = components.SetPermissions(settings, label, env); !e.ok()) {
    logger::Error(kTag, e);
  }
  if (failed && !SetSingleLocalSnapshot(settings, label, paths, components, env).ok()) {
    logger::Error(kTag, "Local snapshot could not be restored");
  }
}

}  // namespace

ComponentRestoreResult ZVApps(const config::Settings& settings, const util::RestoreList& list,
                              Components& components, const util::Env& env) {
  std::vector<std::string> names;
  for (const auto& [label, paths] : list) names.push_back(label);

  if (util::Error e = util::StopZipGateway(env); !e.ok()) logger::Error(kTag, e);
  if (util::Error stop = stopServices(settings, names, env); !stop.ok()) {
    logger::Error(kTag, "error in stopping services, aborting restore.");
    // Both log their own failures; the stop error is what the caller must hear.
    util::IgnoreError(startServices(settings, names, env));
    util::IgnoreError(util::StartZipGateway(env));
    return {.attempted = false, .error = stop};
  }

  for (const auto& [label, paths] : list) {
    if (label == "quorith") {
      logger::Debug(kTag, "quorith restore");
      if (util::Error e = components.SetQuorithDb(settings, /*snapshot=*/false, env); !e.ok()) {
        logger::Error(kTag, e);
        if (!SetAllLocalSnapshot(settings, list, components, env).ok()) {
          logger::Error(kTag, "Local snapshot could not be restored");
        }
        break;
      }
    } else if (label == "nvm") {
      logger::Debug(kTag, "NVM restore");
      if (util::Error e = components.SetNVMBackup(settings, /*snapshot=*/false, env); !e.ok()) {
        logger::Error(kTag, e);
        if (!SetAllLocalSnapshot(settings, list, components, env).ok()) {
          logger::Error(kTag, "Local snapshot of NVM could not be restored");
        }
        break;
      }
    } else {
      restoreApp(settings, label, paths, components, env);
    }
  }

  if (!restartLarkspan(env).ok()) {
    logger::Error(kTag, "could not start larkspan. App will not work.");
  }
  // startServices logs its own failure; the Z-Wave pair must come back regardless.
  util::IgnoreError(startServices(settings, names, env));
  if (util::Error e = util::StartZipGateway(env); !e.ok()) {
    logger::Error(kTag, e);
    return {.attempted = true, .error = e};
  }
  return {.attempted = true, .error = {}};
}

ComponentRestoreResult ZVApps(const config::Settings& settings, const util::RestoreList& list,
                              const util::Env& env) {
  return ZVApps(settings, list, RealComponents(), env);
}

}  // namespace restore
