#include "restore/snapshot.h"

#include <algorithm>

#include "config/functions.h"
#include "logger/logging.h"
#include "restore/services.h"
#include "util/svc_util.h"

namespace restore {
namespace {

constexpr char kTag[] = "snapshot";
// The rollback names every configured app under this tag as it starts the
// services again. It looks like a slip, but the hub's log readers look for it.
constexpr char kRollbackStartTag[] = "restoreeeeeeeeeeeeeeee";

bool isConfiguredFile(const config::Settings& settings, const std::string& app,
                      const std::string& path) {
  auto found = settings.Apps.find(app);
  if (found == settings.Apps.end()) return false;
  auto files = found->second.find("files");
  return files != found->second.end() &&
         std::find(files->second.begin(), files->second.end(), path) != files->second.end();
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Puts one component of a restore list back from the snapshot folder. Every
// failure is logged and passed over, so that the rest is still attempted.
// Returns false when something of the component could not be put back. A path
// that the configuration does not name is refused here as it was refused by
// the restore, so nothing of it was changed and nothing is missing.
bool putBackFromSnapshot(const config::Settings& settings, const std::string& label,
                         const std::vector<std::string>& paths, Components& components,
                         const util::Env& env) {
  if (label == "quorith") {
    logger::Debug(kTag, "quorith restoring local snapshot");
    if (util::Error e = components.SetQuorithDb(settings, /*snapshot=*/true, env); !e.ok()) {
      logger::Error(kTag, e);
      return false;
    }
    return true;
  }
  if (label == "nvm") {
    if (util::Error e = components.SetNVMBackup(settings, /*snapshot=*/true, env); !e.ok()) {
      logger::Error(kTag, "Local snapshot of NVM could not be restored");
      return false;
    }
    return true;
  }
  bool put_back = true;
  for (const std::string& path : paths) {
    if (util::Error e = runRestoreScript(settings, settings.SnapshotFile, label, path, env);
        !e.ok()) {
      logger::Error(kTag, "Local snapshot could not be restored");
      if (isConfiguredFile(settings, label, path)) put_back = false;
    } else {
      logger::Debug(kTag, "restored " + label);
    }
  }
  // The snapshot's own record, not the archive's: the old content goes back
  // with the owner and mode it had.
  if (util::Error e = components.SetSnapshotPermissions(settings, label, paths, env); !e.ok()) {
    logger::Error("restore", e);
  }
  return put_back;
}

// What a rollback could not do, as one line; success when it did everything.
util::Error rollbackOutcome(const std::vector<std::string>& not_put_back,
                            const std::vector<std::string>& not_started) {
  std::string text;
  if (!not_put_back.empty()) {
    text = "could not put back " + joined(not_put_back) + " from the pre-restore snapshot";
  }
  if (!not_started.empty()) {
    text += (text.empty() ? "" : "; ") + std::string("could not start the service of ") +
            joined(not_started) + " again";
  }
  if (text.empty()) return {};
  return util::Error::New(text);
}

// Every configured app with a service of its own, the Z-Wave pair aside.
std::vector<std::pair<std::string, std::string>> appServices(const config::Settings& settings) {
  std::vector<std::pair<std::string, std::string>> services;
  for (const auto& [app, lists] : settings.Apps) {
    if (IsZWavePair(app)) continue;
    if (const std::string* init_system = ServiceInit(settings, app)) {
      services.emplace_back(app, *init_system);
    }
  }
  return services;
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
  // The root side gets the app and the file apart, so an app name with "_" is
  // no problem; it checks both against the configuration once more.
  return util::ExecuteCommand("sudo", {"-n", env.paths.root_side, "put-back", folder, label, path},
                              env)
      .error;
}

util::Error SetAllLocalSnapshot(const config::Settings& settings, const util::RestoreList& list,
                                Components& components, const util::Env& env) {
  if (util::Error e = util::StopZipGateway(env); !e.ok()) logger::Error("restore", e);
  logger::Debug(kTag, "stop services");
  const auto services = appServices(settings);
  for (size_t i = 0; i < services.size(); ++i) {
    const auto& [app, init_system] = services[i];
    if (util::Error e = util::StopService(app, init_system, env); !e.ok()) {
      logger::Error(kTag, e);
      // Nothing is put back; the services stopped so far must not stay down.
      for (size_t j = 0; j < i; ++j) {
        if (util::Error s = util::StartService(services[j].first, services[j].second, env);
            !s.ok()) {
          logger::Error(kTag, s);
        }
      }
      std::vector<std::string> labels;
      for (const auto& [label, paths] : list) labels.push_back(label);
      return util::Error::New("could not stop " + app + " (" + e.message() +
                              "), so nothing of " + joined(labels) +
                              " was put back from the pre-restore snapshot");
    }
  }
  std::vector<std::string> not_put_back;
  for (const auto& [label, paths] : list) {
    if (!putBackFromSnapshot(settings, label, paths, components, env)) {
      not_put_back.push_back(label);
    }
  }
  logger::Debug(kTag, "start services");
  // Every service is started, also after one that fails: a rollback never
  // leaves the hub's apps down.
  std::vector<std::string> not_started;
  for (const auto& [app, lists] : settings.Apps) {
    logger::Debug(kRollbackStartTag, app);
    if (IsZWavePair(app)) continue;
    const std::string* init_system = ServiceInit(settings, app);
    if (init_system == nullptr) continue;
    if (util::Error e = util::StartService(app, *init_system, env); !e.ok()) {
      logger::Error(kTag, e);
      not_started.push_back(app);
    }
  }
  return rollbackOutcome(not_put_back, not_started);
}

util::Error SetSingleLocalSnapshot(const config::Settings& settings, const std::string& label,
                                   const std::vector<std::string>& paths, Components& components,
                                   const util::Env& env) {
  logger::Debug(kTag, "stop service");
  const std::string* init_system = ServiceInit(settings, label);
  if (init_system != nullptr) {
    if (util::Error e = util::StopService(label, *init_system, env); !e.ok()) {
      logger::Error(kTag, e);
      return util::Error::New("could not stop " + label + " (" + e.message() + "), so " + label +
                              " was not put back from the pre-restore snapshot");
    }
  }
  std::vector<std::string> not_put_back;
  if (!putBackFromSnapshot(settings, label, paths, components, env)) {
    not_put_back.push_back(label);
  }
  logger::Debug(kTag, "start service");
  std::vector<std::string> not_started;
  if (init_system != nullptr) {
    if (util::Error e = util::StartService(label, *init_system, env); !e.ok()) {
      logger::Error(kTag, e);
      not_started.push_back(label);
    }
  }
  return rollbackOutcome(not_put_back, not_started);
}

}  // namespace restore
