// The restore run ("-r" and "-rf"): takes an archive from the cloud or the local
// disk, snapshots the hub, puts every component back and asks the hub to resync.
// Runs on the main thread.
#pragma once

#include <string>
#include <vector>

#include "config/functions.h"
#include "util/env.h"

// `args` are the arguments after the program path; args[0] is the mode word.
// Returns the process's exit status: 0 on success, 255 on a failure that stopped it.
[[nodiscard]] int startRestore(const config::Settings& settings,
                               const std::vector<std::string>& args, const util::Env& env);
