// Saves the Z-Wave controller's non-volatile memory into a working folder:
// nvm2.zip through the gateway's backup script, and on a chip of type "5" also
// nvm.bin through the flash tool, read while zipgateway and dunmire are
// stopped. Writes into `stage`, logging under its step and gateway tags
// ("backup", "backup2" or "snapshot", "snapshot2"). Blocks the run's main
// thread for at least 30 seconds of pauses (through env.clock).
#pragma once

#include "base/env.h"
#include "base/error.h"
#include "stage/stage_folder.h"

namespace backup {

// Runs the gateway backup, stops the Z-Wave services, waits 15 s, asks the
// chip's type, runs the flash-tool backup on type "5", enters nvm2.zip in the
// manifest as "nvm" and starts the services again. When a step fails after the
// services were stopped, they are started again before the error is returned,
// so the hub's Z-Wave network is never left down.
[[nodiscard]] base::Error GetNVMBackup(stage::StageFolder& stage, const base::Env& env);

}  // namespace backup
