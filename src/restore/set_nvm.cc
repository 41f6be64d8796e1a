#include "restore/set_nvm.h"

#include <string>

#include "hub/chip_type.h"
#include "hub/service_control.h"
#include "logger/logging.h"
#include "stage/manifest.h"

namespace restore {
namespace {

constexpr char kTag[] = "restore";

base::Error matchesManifest(const stage::StageFolder& stage, const std::string& name) {
  const std::string path = stage.File(name);
  base::Error e = stage::CheckStagedDigest(stage.ManifestPath(), name, path,
                                           [&path] { return stage::checksum(path); });
  if (e.ok()) return e;
  return base::Error::New("controller memory not handed back: " + e.message());
}

}  // namespace

base::Error SetNVMBackup(const stage::StageFolder& stage, const base::Env& env) {
  const std::string& folder = stage.path();

  if (hub::QueryChipType(env) == "5") {
    logger::Debug(kTag, "NVM restore process initiated");
    base::CommandResult r = hub::ExecuteCommand(
        "zv-zw-flash --restore-nvm " + folder + "/nvm.bin -- " + env.paths.zwave_device, env);
    if (!r.error.ok()) {
      logger::Error(kTag, "NVM restore command could not be executed");
      logger::Error(kTag, r.error);
      return r.error;
    }
  } else {
    logger::Debug(kTag, "NVM2 restore process initiated");
    // The root side reads the file on its own: it goes only while it is
    // still what the manifest vouches for, as it could have changed on the
    // disk since its digest was taken.
    if (base::Error e = matchesManifest(stage, "nvm2.zip"); !e.ok()) {
      logger::Error(kTag, "NVM2 restore command could not be executed");
      logger::Error(kTag, e);
      return e;
    }
    base::CommandResult r =
        hub::ExecuteCommand("sudo", {"-n", env.paths.root_side, "nvm-recover", folder}, env);
    if (!r.error.ok()) {
      logger::Error(kTag, "NVM2 restore command could not be executed");
      logger::Error(kTag, r.error);
      return r.error;
    }
  }
  logger::Debug(kTag, "NVM restore done");
  return {};
}

}  // namespace restore
