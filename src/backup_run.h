// The backup run: gathers the hub's state into the working folder, packs it into
// an archive and, with a token, uploads it. Runs on the main thread.
#pragma once

#include <string>
#include <vector>

#include "config/functions.h"
#include "util/env.h"

// `args` are the arguments after the program path. Returns the process's exit
// status: 0 when the backup succeeded, 255 on a failure that stopped it.
[[nodiscard]] int startBackup(const config::Settings& settings,
                              const std::vector<std::string>& args, const util::Env& env);
