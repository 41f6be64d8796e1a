// The hub's own records in a working folder: hub.info, an empty marker, and
// app.info, one "name TAB version" line per installed package that matters
// (the configured apps, quorith, zv-zw-flash and zelvano), taken from dpkg's
// status file. Writes into `stage` and logs under its step tag ("backup" or
// "snapshot"). Called from the run's single thread.
#pragma once

#include "base/env.h"
#include "base/error.h"
#include "stage/stage_folder.h"

namespace backup {

// createHubInfoFile, then createAppInfoFile; the first error stops.
[[nodiscard]] base::Error InitHubInfo(stage::StageFolder& stage);

// Creates an empty hub.info (0600) when there is none; an existing one is left alone.
[[nodiscard]] base::Error createHubInfoFile(stage::StageFolder& stage);

// Creates an empty app.info (0600) when there is none; an existing one is left alone.
[[nodiscard]] base::Error createAppInfoFile(stage::StageFolder& stage);

// Fills app.info from env.paths.dpkg_status, in the order of the status file's
// records, for the apps of stage.settings(). app.info must already exist (InitHubInfo); a leftover
// content is replaced. Records that cannot be read as dpkg writes them are skipped; only a missing
// or unreadable status file or an app.info that cannot be opened fail.
[[nodiscard]] base::Error GetAllAppVersions(stage::StageFolder& stage, const base::Env& env);

}  // namespace backup
