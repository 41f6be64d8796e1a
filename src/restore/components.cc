/*
 * Passes each component operation straight to the backup, restore or util function that does the
 * work, and hands that function's error back unchanged. Nothing is logged, retried or checked at
 * this level, so callers must act on the returned error themselves. Code reaches the shared
 * default instance through RealComponents.
 */
#include "restore/components.h"

#include "backup/get_hub_info.h"
#include "backup/get_nvm.h"
#include "backup/get_quorith_db.h"
#include "backup/get_zv_apps.h"
#include "config/functions.h"
#include "restore/set_nvm.h"
#include "restore/set_permissions.h"
#include "restore/set_quorith_db.h"
#include "util/app_util.h"

namespace restore {

util::Error Components::InitHubInfo(const config::Settings& settings, bool snapshot,
                                    const util::Env& /*env*/) {
  // `env` ends here because the backup function takes only the settings and the folder choice; the
  // parameter keeps the signature uniform for overrides.
  return backup::InitHubInfo(settings, snapshot);
}

util::Error Components::GetAllAppVersions(const config::Settings& settings, bool snapshot,
                                          const util::Env& env) {
  return backup::GetAllAppVersions(settings, snapshot, env);
}

util::Error Components::GetQuorithDb(const config::Settings& settings, bool snapshot,
                                     const util::Env& env) {
  return backup::GetQuorithDb(settings, snapshot, env);
}

util::Error Components::SetQuorithDb(const config::Settings& settings, bool snapshot,
                                     const util::Env& env) {
  // The `restore::` prefix is required: inside the class the bare name finds this member first,
  // which would call itself without end.
  return restore::SetQuorithDb(settings, snapshot, env);
}
util::Error Components::GetNVMBackup(const config::Settings& settings, bool snapshot,
                                     const util::Env& env) {
  return backup::GetNVMBackup(settings, snapshot, env);
}

util::Error Components::SetNVMBackup(const config::Settings& settings, bool snapshot,
                                     const util::Env& env) {
  // Qualified for the same reason as SetQuorithDb, to avoid endless recursion.
  return restore::SetNVMBackup(settings, snapshot, env);
}

util::Error Components::BackupApps(const config::Settings& settings, bool snapshot,
                                   const util::Env& /*env*/) {
  return backup::ZVApps(settings, snapshot);
}

util::Error Components::GetFileInfo(const config::Settings& settings, bool snapshot,
                                    const util::Env& /*env*/) {
  return util::GetFileInfo(settings, snapshot);
}

util::Error Components::SetPermissions(const config::Settings& settings, const std::string& app,
                                       const util::Env& env) {
  // No prefix is needed here, since the free function's lowercase first letter keeps the member
  // from hiding it.
  return setPermissions(settings, app, env);
}

util::Error Components::SetSnapshotPermissions(const config::Settings& settings,
                                               const std::string& app,
                                               const std::vector<std::string>& paths,
                                               const util::Env& env) {
  return setSnapshotPermissions(settings, app, paths, env);
}

Components& RealComponents() {
  // Built on the first call and deliberately not deleted, so the reference stays valid even for
  // code running during static destruction at exit.
  static Components* components = new Components();
  return *components;
}

}  // namespace restore
