#include "backup/get_nvm.h"

#include <chrono>
#include <string>

#include "base/stop_signal.h"
#include "hub/chip_type.h"
#include "hub/service_control.h"
#include "logger/logging.h"

namespace backup {
namespace {

// zipgateway keeps the controller busy for a while after it was stopped.
constexpr std::chrono::seconds kControllerSettle{15};

// Starts the Z-Wave services again after a failed step; the step's own error is
// what the caller gets, so a failed restart only reaches the log.
void restartAfterFailure(const char* tag, const base::Env& env) {
  base::Error err = hub::StartZipGateway(env);
  if (!err.ok()) logger::Error(tag, err);
}

// A stop signal noted while the pair is down: the pair is started again at
// once, in its usual order, and the step ends as failed.
base::Error stopNoted(const char* tag, const base::Env& env) {
  const int sig = base::StopSignal();
  if (sig == 0) return {};
  base::TakeStop();
  base::Error stopped =
      base::Error::New("controller memory not saved: the run received " + base::SignalName(sig));
  logger::Error(tag, stopped);
  restartAfterFailure(tag, env);
  return stopped;
}

}  // namespace

base::Error GetNVMBackup(stage::StageFolder& stage, const base::Env& env) {
  const std::string& folder = stage.path();
  const char* tag = stage.tags().step;
  const char* tag2 = stage.tags().gateway;
  const std::string nvm2 = stage.File("nvm2.zip");

  // The root side runs the gateway's backup script into a folder only root
  // may enter and hands the file over as folder/nvm2.zip.
  base::CommandResult gateway =
      hub::ExecuteCommand("sudo", {"-n", env.paths.root_side, "nvm-save", folder}, env);
  if (!gateway.error.ok()) {
    logger::Error(tag2, std::string("NVM2 ") + tag2 + " command could not be executed");
    logger::Error(tag2, gateway.error);
    return gateway.error;
  }

  if (base::Error err = hub::StopZipGateway(env); !err.ok()) return err;
  if (base::Error err = stopNoted(tag, env); !err.ok()) return err;
  env.clock->SleepFor(kControllerSettle);
  if (base::Error err = stopNoted(tag, env); !err.ok()) return err;

  if (hub::QueryChipType(env) == "5") {
    base::CommandResult flash = hub::ExecuteCommand(
        "zv-zw-flash --backup-nvm " + folder + "/nvm.bin -- " + env.paths.zwave_device, env);
    if (!flash.error.ok()) {
      logger::Error(tag, std::string("NVM ") + tag + " command could not be executed");
      logger::Error(tag, flash.error);
      restartAfterFailure(tag, env);
      return flash.error;
    }
  }

  if (base::Error err = stage.AppendChecksum("nvm", nvm2, ""); !err.ok()) {
    logger::Error(tag, err);
    restartAfterFailure(tag, env);
    return err;
  }

  return hub::StartZipGateway(env);
}

}  // namespace backup
