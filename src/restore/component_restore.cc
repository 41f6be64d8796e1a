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

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Puts one app's files back from TmpBackupPath, in list order. The first file
// that fails rolls the whole app back from the snapshot; its later files are
// not attempted, since the rollback rewrites them.
void restoreApp(const config::Settings& settings, const std::string& label,
                const std::vector<std::string>& paths, Components& components,
                const util::Env& env, ComponentRestoreResult& result) {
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
  if (!failed) {
    result.restored.push_back(label);
    return;
  }
  result.failed.push_back(label);
  result.rolled_back.push_back(label);
  if (util::Error e = SetSingleLocalSnapshot(settings, label, paths, components, env); !e.ok()) {
    logger::Error(kTag, "Local snapshot could not be restored");
    result.rollback_failures.push_back(e.message());
  }
}

// A failed core database or controller memory: every component of the list
// goes back to the snapshot, and none of them counts as restored any more.
void rollBackAll(const config::Settings& settings, const util::RestoreList& list,
                 const std::string& label, const char* failure_line, Components& components,
                 const util::Env& env, ComponentRestoreResult& result) {
  result.failed.push_back(label);
  result.restored.clear();
  result.rolled_back.clear();
  for (const auto& [name, paths] : list) result.rolled_back.push_back(name);
  if (util::Error e = SetAllLocalSnapshot(settings, list, components, env); !e.ok()) {
    logger::Error(kTag, failure_line);
    result.rollback_failures.push_back(e.message());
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

  ComponentRestoreResult result{.attempted = true, .error = {}};
  for (const auto& [label, paths] : list) {
    if (label == "quorith") {
      logger::Debug(kTag, "quorith restore");
      if (util::Error e = components.SetQuorithDb(settings, /*snapshot=*/false, env); !e.ok()) {
        logger::Error(kTag, e);
        rollBackAll(settings, list, label, "Local snapshot could not be restored", components, env,
                    result);
        break;
      }
      result.restored.push_back(label);
    } else if (label == "nvm") {
      logger::Debug(kTag, "NVM restore");
      if (util::Error e = components.SetNVMBackup(settings, /*snapshot=*/false, env); !e.ok()) {
        logger::Error(kTag, e);
        rollBackAll(settings, list, label, "Local snapshot of NVM could not be restored",
                    components, env, result);
        break;
      }
      result.restored.push_back(label);
    } else {
      restoreApp(settings, label, paths, components, env, result);
    }
  }

  if (!restartLarkspan(env).ok()) {
    logger::Error(kTag, "could not start larkspan. App will not work.");
  }
  // startServices logs its own failure; the Z-Wave pair must come back regardless.
  util::IgnoreError(startServices(settings, names, env));
  if (util::Error e = util::StartZipGateway(env); !e.ok()) {
    logger::Error(kTag, e);
    result.error = e;
  }
  return result;
}

util::Error RestoreOutcome(const ComponentRestoreResult& result) {
  if (!result.rollback_failures.empty()) {
    std::string what;
    for (const std::string& f : result.rollback_failures) what += (what.empty() ? "" : "; ") + f;
    return util::Error::New("Restore failed and its rollback failed: " + what +
                            "; check these components on the hub");
  }
  if (result.rolled_back.empty() && !result.restored.empty()) return {};
  std::string text = "Restore failed: ";
  if (!result.failed.empty()) text += joined(result.failed) + " could not be put back, ";
  if (!result.rolled_back.empty()) {
    text += "rolled back to the pre-restore snapshot: " + joined(result.rolled_back) + "; ";
  }
  if (result.restored.empty()) return util::Error::New(text + "nothing was restored");
  return util::Error::New(text + "restored: " + joined(result.restored));
}

ComponentRestoreResult ZVApps(const config::Settings& settings, const util::RestoreList& list,
                              const util::Env& env) {
  return ZVApps(settings, list, RealComponents(), env);
}

}  // namespace restore
