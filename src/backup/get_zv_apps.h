// The app-data backup: copies every file that the settings list under an
// app's "files" into a working folder under the flat name
// <app>_<base name>, and enters each copy in that folder's checksum manifest.
// `snapshot` false stages into TmpBackupPath and logs under "services"; true
// stages into SnapshotFile and logs under "snapshot". Called from the run's
// main thread.
#pragma once

#include "base/error.h"
#include "config/functions.h"

namespace backup {

// Always succeeds: a file that cannot be copied or entered is logged and the
// others go on. A copy whose digest differs from its source gets no manifest
// line, so a restore will not put it back.
[[nodiscard]] util::Error ZVApps(const config::Settings& settings, bool snapshot);

}  // namespace backup
