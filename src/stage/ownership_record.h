// The ownership record of the configured app files, app_file.info: per app and
// listed path, the file's permission bits, owner and group, as one compact JSON
// document with sorted keys. GetFileInfo writes it at the start of a backup
// and of the pre-restore snapshot; the restore and the rollback read it back
// with DecodeFileInfo. Stateless; called from the run's main thread (the user
// and group lookups are the re-entrant ones).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace config {
struct Settings;
}

namespace stage {

// App name -> listed path -> [permission text, owner, group].
using FileInfoRecord = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

struct FileOwnership {
  std::string mode;   // ModeText of the permission bits.
  std::string owner;  // User name, or the numeric id when the user has no name.
  std::string group;  // Group name, or the numeric id when the group has no name.
};

// The nine permission bits in octal with a leading "0" ("0644", "0755"); "0"
// when no bit is set.
std::string ModeText(mode_t mode);

// A file's permission bits, owner and group as the record writes them.
FileOwnership OwnershipOf(const struct stat& st);

// Compact JSON, object keys ascending at every level.
std::string EncodeFileInfo(const FileInfoRecord& record);

// Reads a record back. Fails on text that is not JSON or not of the record's
// shape (an object of objects of arrays of strings; null stands for empty).
[[nodiscard]] base::Result<FileInfoRecord> DecodeFileInfo(std::string_view text);

// The record's name inside its working folder.
inline constexpr char kFileInfoName[] = "app_file.info";

// Writes the record at `path` (a working folder's app_file.info; 0600,
// replacing an earlier one): a member for every app with a "files" list,
// holding every listed path that could be listed. A path that cannot be listed
// is logged and left out. Fails only when the record cannot be opened or
// written. The backup's record travels in the archive; the pre-restore
// snapshot's keeps the hub's own owners and modes, for a rollback to put back.
[[nodiscard]] base::Error GetFileInfo(const config::Settings& settings, const std::string& path);

}  // namespace stage
