#include "restore/components.h"

#include "backup/get_hub_info.h"
#include "config/functions.h"

namespace restore {

util::Error Components::InitHubInfo(const config::Settings& settings, bool snapshot,
                                    const util::Env& /*env*/) {
  return backup::InitHubInfo(settings, snapshot);
}

util::Error Components::GetAllAppVersions(const config::Settings& settings, bool snapshot,
                                          const util::Env& env) {
  return backup::GetAllAppVersions(settings, snapshot, env);
}

util::Error Components::GetQuorithDb(const config::Settings&, bool, const util::Env&) {
  return util::Error::New("WIRING PENDING");
}
util::Error Components::SetQuorithDb(const config::Settings&, bool, const util::Env&) {
  return util::Error::New("WIRING PENDING");
}
util::Error Components::GetNVMBackup(const config::Settings&, bool, const util::Env&) {
  return util::Error::New("WIRING PENDING");
}
util::Error Components::SetNVMBackup(const config::Settings&, bool, const util::Env&) {
  return util::Error::New("WIRING PENDING");
}
util::Error Components::BackupApps(const config::Settings&, bool, const util::Env&) {
  return util::Error::New("WIRING PENDING");
}
util::Error Components::SetPermissions(const config::Settings&, const std::string&,
                                       const util::Env&) {
  return util::Error::New("WIRING PENDING");
}

Components& RealComponents() {
  static Components* components = new Components();
  return *components;
}

}  // namespace restore
