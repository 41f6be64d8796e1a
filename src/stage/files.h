// The plain file operations around the working folders: making sure one
// exists, narrowing the storage folders, copying one file's content, emptying a
// working folder and sweeping old archives out of the storage root.
// Stateless; all calls come from the run's main thread.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/error.h"
#include "base/file_io.h"

namespace config {
struct Settings;
}

namespace stage {

// Makes sure the folder `path` exists: creates it (mode 0700, no parents) when
// it is missing. Success when the path exists already, whatever kind of entry
// it is. Logs nothing.
[[nodiscard]] base::Error CreateFolder(const std::string& path);

// Called at the start of each run: the storage root (ChecksumFile) and both
// working folders, where they exist with group or other bits (made by an
// earlier version), are narrowed to 0700 when they belong to the effective
// user, with a debug line under "util"; a folder of another owner is left
// alone with an error-level line under "util". Never fails the run.
void NarrowStorageFolders(const config::Settings& settings);

// Opens `path` (a link is followed) to read a regular file's content, without
// ever blocking on what is not one: a FIFO without a writer, a socket or a
// device is "read <path>: not a regular file" of kind kNotRegularFile, a
// folder "read <path>: Is a directory"; else "open <path>: ..." or
// "stat <path>: ...". Logs nothing.
[[nodiscard]] base::Result<base::UniqueFd> OpenRegularFile(const std::string& path);

// Copies the content of `source`, opened with OpenRegularFile (its errors),
// to `destination` (created 0600 when missing, truncated otherwise; an
// existing file keeps its mode and owner). Mode, owner and times of the source
// are not copied. Logs nothing; a partly written destination remains on
// failure.
[[nodiscard]] base::Error Copy(const std::string& source, const std::string& destination);

// Empties the folder at `path`, which itself remains; a plain file is left
// alone. Logs `path` at debug level first, and what cannot be read or removed.
[[nodiscard]] base::Error EmptyFolder(const std::string& path);

}  // namespace stage
