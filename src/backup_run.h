// The backup run: gathers the hub's state into the working folder, packs it into
// an archive in the storage root and, with a token, uploads it and removes the
// local copy. One straight sequence on the main thread; nothing is retried.
#pragma once

#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "config/settings.h"
#include "exit_status.h"

// `args` are the arguments after the program path. Succeeds when the backup
// did; fails on a failure that stopped it.
[[nodiscard]] Outcome startBackup(const config::Settings& settings,
                                  const std::vector<std::string>& args, const base::Env& env);

// Gathers the components into TmpBackupPath (manifest, hub records, controller
// memory, core database), packs them with the app files read where they live
// (no copies) and empties the working folder.
// Returns the archive's file name (it lies in ChecksumFile) and the configured
// app files it left out (unreadable, or no regular file). The first failing
// step stops it; its error has been logged under "main". `args` is not consulted.
struct GatheredBackup {
  std::string name;
  std::vector<std::string> left_out;
};
[[nodiscard]] base::Result<GatheredBackup> backupFiles(const config::Settings& settings,
                                                       const std::vector<std::string>& args,
                                                       const base::Env& env);
