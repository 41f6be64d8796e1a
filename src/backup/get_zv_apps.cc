#include "backup/get_zv_apps.h"

#include <string>

#include "logger/logging.h"
#include "util/checksum.h"
#include "util/file_utils.h"

namespace backup {

util::Error ZVApps(const config::Settings& settings, bool snapshot) {
  const std::string& folder = snapshot ? settings.SnapshotFile : settings.TmpBackupPath;
  const char* tag = snapshot ? "snapshot" : "services";
  for (const auto& [app, lists] : settings.Apps) {
    auto files = lists.find("files");
    if (files == lists.end()) continue;
    for (const std::string& path : files->second) {
      const std::string staged = folder + "/" + util::StagedFileName(app, path);
      if (util::Error err = util::Copy(path, staged); !err.ok()) {
        logger::Error(tag, err);
      } else {
        logger::Debug(tag, "   --> " + path);
      }
      // Also after a failed copy: the manifest step logs the missing source or
      // copy, which is how a gap in the backup shows in the log.
      if (util::Error err = util::WriteChecksum(settings, app, path, staged, snapshot); !err.ok()) {
        logger::Error(tag, err);
      }
    }
  }
  return {};
}

}  // namespace backup
