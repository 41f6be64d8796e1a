#include "restore/set_nvm.h"

#include <string>

#include "hub/chip_type.h"
#include "hub/service_control.h"
#include "logger/logging.h"

namespace restore {
namespace {

constexpr char kTag[] = "restore";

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
