// The restore run that the mode words "-r" and "-rf" start: takes a backup
// archive from the cloud or the local disk, unpacks it, saves the hub's current
// state as a snapshot, verifies the archive, puts the components back (with
// rollback), empties both working folders and asks the hub's cloud bridge to
// sync the site. With "--only WORD[,WORD...]" it verifies, snapshots, puts back
// and rolls back only the named components, and stops only their services.
// One straight sequence on the main thread.
#pragma once

#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "exit_status.h"
#include "stage/manifest.h"

namespace config {
struct Settings;
}

// Runs the restore: it succeeds after a restore that put every component back
// and a sent site-sync request, and fails otherwise. `args` is the command
// line after the program path (the mode word first).
[[nodiscard]] Outcome startRestore(const config::Settings& settings,
                                   const std::vector<std::string>& args, const base::Env& env);

// How restoreFiles ended. `error` is empty when the restore went through.
// `already_reported` marks a failure (a failed download) that has been logged
// and after which the run ends at once, leaving the working folders as they are.
// `outcome` is set when the components were worked on but not all of them stayed
// put back (a rollback ran, or nothing was restored): the services are up again
// and the folders emptied, so the run still sends the site-sync request, and
// then ends with 255 and this as its last error line.
// `cleanup` is set beside `outcome` when the working folder could not be
// emptied after such a restore: it is reported after the outcome's line.
struct [[nodiscard]] RestoreFilesResult {
  base::Error error{};
  bool already_reported = false;
  base::Error outcome{};
  base::Error cleanup{};
};

// Everything of the run but the site-sync request.
RestoreFilesResult restoreFiles(const config::Settings& settings,
                                const std::vector<std::string>& args, const base::Env& env);

// Empties SnapshotFile, then TmpBackupPath; only the latter's failure counts.
[[nodiscard]] base::Error removeTempFiles(const config::Settings& settings);
