// The hub's own records in a working folder: hub.info, an empty marker, and
// app.info, one "name TAB version" line per installed package that matters
// (the configured apps, quorith, zv-zw-flash and zelvano), taken from dpkg's
// status file. `snapshot` false writes into TmpBackupPath and logs under
// "backup"; true writes into SnapshotFile and logs under "snapshot".
// Called from the run's single thread.
#pragma once

#include "base/env.h"
#include "base/error.h"
#include "config/functions.h"

namespace backup {

// createHubInfoFile, then createAppInfoFile; the first error stops.
[[nodiscard]] base::Error InitHubInfo(const config::Settings& settings, bool snapshot);

// Creates an empty hub.info (0600) when there is none; an existing one is left alone.
[[nodiscard]] base::Error createHubInfoFile(const config::Settings& settings, bool snapshot);

// Creates an empty app.info (0600) when there is none; an existing one is left alone.
[[nodiscard]] base::Error createAppInfoFile(const config::Settings& settings, bool snapshot);

// Fills app.info from env.paths.dpkg_status, in the order of the status file's
// records. app.info must already exist (InitHubInfo); a leftover content is
// replaced. Records that cannot be read as dpkg writes them are skipped; only a
// missing or unreadable status file or an app.info that cannot be opened fail.
[[nodiscard]] base::Error GetAllAppVersions(const config::Settings& settings, bool snapshot,
                                            const base::Env& env);

}  // namespace backup
