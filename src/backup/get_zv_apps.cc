#include "backup/get_zv_apps.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "logger/logging.h"
#include "stage/files.h"
#include "stage/manifest.h"

namespace backup {

base::Error ZVApps(stage::StageFolder& stage) {
  const char* tag = stage.tags().apps;
  for (const auto& [app, lists] : stage.settings().Apps) {
    auto files = lists.find("files");
    if (files == lists.end()) continue;
    for (const std::string& path : files->second) {
      const std::string staged = stage.File(stage::StagedFileName(app, path));
      if (base::Error err = stage::Copy(path, staged); !err.ok()) {
        logger::Error(tag, err);
        // A FIFO, socket or device is left out as the backup leaves it out:
        // this one line says so, and the manifest step would only repeat it.
        if (err.IsNotRegularFile()) continue;
      } else {
        logger::Debug(tag, "   --> " + path);
      }
      // Also after a failed copy: the manifest step logs the missing source or
      // copy, which is how a gap in the backup shows in the log.
      if (base::Error err = stage.AppendChecksum(app, path, staged); !err.ok()) {
        logger::Error(tag, err);
      }
    }
  }
  return {};
}

AppFiles OpenAppFiles(const config::Settings& settings) {
  constexpr char kTag[] = "services";
  AppFiles found;
  for (const auto& [app, lists] : settings.Apps) {
    auto listed = lists.find("files");
    if (listed == lists.end()) continue;
    for (const std::string& path : listed->second) {
      base::Result<base::UniqueFd> fd = stage::OpenRegularFile(path);
      if (!fd) {
        logger::Error(kTag, fd.error());
        found.left_out.push_back(path);
        continue;
      }
      struct stat st;
      if (::fstat(fd->get(), &st) != 0) {
        logger::Error(kTag, base::PosixError("stat " + path, errno));
        found.left_out.push_back(path);
        continue;
      }
      logger::Debug(kTag, "   --> " + path);
      // Closed again when `fd` goes: the packing opens each file only when
      // its turn to be read comes, so thousands of them never hold
      // thousands of descriptors.
      found.files.push_back(archive::LiveFile{.entry = stage::StagedFileName(app, path),
                                     .path = path,
                                     .label = app,
                                     .size = static_cast<uint64_t>(st.st_size)});
    }
  }
  return found;
}

}  // namespace backup
