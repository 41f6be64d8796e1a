// The archives a backup keeps in the storage root, "zv-backup_YYYYMMDDhhmmss.zip"
// (the time of the backup, local time), and the rule that bounds how many of
// them stay: "keepLocalBackups". Nothing here touches any other file: not a
// downloaded archive ("<nanoseconds>.zip"), not a name with a time that cannot
// be, not a link or a folder. Stateless; called from the run's main thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/disk_space.h"
#include "base/error.h"

namespace config {
struct Settings;
}

namespace archive {

// True when `name` is exactly "zv-backup_" + a valid date and time as 14
// digits (YYYYMMDDhhmmss; a second of 60 is allowed) + ".zip".
[[nodiscard]] bool IsBackupArchiveName(std::string_view name);

struct LocalArchive {
  std::string name;  // The file name, without the folder.
  uint64_t size = 0;
};

// The regular files directly in `root` that IsBackupArchiveName accepts,
// oldest first by the time in their names. An error when `root` cannot be read.
[[nodiscard]] base::Result<std::vector<LocalArchive>> ListBackupArchives(const std::string& root);

// After a backup that left its archive `just_made` (a file name) in
// ChecksumFile: when KeepLocalBackups is above 0, removes the oldest backup
// archives there until KeepLocalBackups remain, counting `just_made`, which is
// never removed whatever its time. One info line under "retention" per removed
// archive; a listing or a removal that fails is an error line there, and the
// rest goes on. Never fails the run: the backup itself has succeeded.
void PruneBackupArchives(const config::Settings& settings, const std::string& just_made);

// Puts the archive at `path`, and its name in its folder, on the disk through
// `disk`: the archive first, then the folder. Call it before an archive is
// reported, sent, recorded or counted, so that a power cut after any of those
// cannot leave the hub without it. The first failure is returned.
[[nodiscard]] base::Error SyncArchive(const std::string& path, const base::DiskSpace& disk);

}  // namespace archive
