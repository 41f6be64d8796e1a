// Writes a saved Z-Wave controller memory back: nvm.bin through the flash tool
// on a chip of type "5", nvm2.zip through the gateway's recover script on any
// other. Reads from `stage`: the backup folder for a restore, the snapshot
// folder for a rollback. Logs under "restore". Called from the run's main
// thread, with zipgateway and dunmire already stopped by the caller.
#pragma once

#include "base/env.h"
#include "base/error.h"
#include "stage/stage_folder.h"

namespace restore {

// Asks the chip's type and runs the matching write-back; returns its error.
// nvm2.zip goes only while its MD5 is the one the folder's manifest records
// for it: otherwise "controller memory not handed back: PATH has md5 X,
// MANIFEST records Y", and the recover script is not run.
[[nodiscard]] base::Error SetNVMBackup(const stage::StageFolder& stage, const base::Env& env);

}  // namespace restore
