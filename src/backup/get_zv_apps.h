// The app-data backup: copies every file that the settings list under an
// app's "files" into a working folder under the flat name
// <app>_<base name>, and enters each copy in that folder's checksum manifest.
// Stages into `stage` and logs under its apps tag ("services" for the backup
// folder, "snapshot" for the snapshot's). Called from the run's main thread.
#pragma once

#include <string>
#include <vector>

#include "archive/zip_pack.h"
#include "base/error.h"
#include "config/settings.h"
#include "stage/stage_folder.h"

namespace backup {

// Always succeeds: a file that cannot be copied or entered is logged and the
// others go on. A copy whose digest differs from its source gets no manifest
// line, so a restore will not put it back.
[[nodiscard]] base::Error ZVApps(stage::StageFolder& stage);

// The backup's app files, checked to be packed where they live (no copies;
// their manifest lines come from the packing): in settings order, each under
// the entry name <app>_<base name> with its size, "   --> " + path logged
// under "services" for each. A file that cannot be opened, or is no regular
// file, is logged under "services" and left out (no entry, no manifest line);
// the others go on, and its path is in `left_out`, in settings order. Each is
// opened only for the check and closed again, nothing is read here, and a pipe
// among them does not block.
struct AppFiles {
  std::vector<archive::LiveFile> files;
  std::vector<std::string> left_out;
};
[[nodiscard]] AppFiles OpenAppFiles(const config::Settings& settings);

}  // namespace backup
