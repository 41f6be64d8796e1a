// The file work of the root side, done on open descriptors: every path is
// resolved from "/" without following a link in any component, and a file is
// replaced by writing a temporary file beside it and renaming it over, so a
// link planted anywhere on the way is refused or replaced, never written
// through. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "base/error.h"
#include "base/file_io.h"

namespace privileged {

// How a call failed: refused (a link, a FIFO, a folder where a file belongs;
// nothing was changed) or failed (the system said no).
enum class Outcome { kDone, kRefused, kFailed };

struct FileResult {
  Outcome outcome = Outcome::kDone;
  // Empty when done; otherwise one line naming the path and what is wrong.
  std::string message;
};

// Opens the absolute `path` with `flags` (O_CLOEXEC is added), following no
// link in any component: openat2 with RESOLVE_NO_SYMLINKS, or a walk of
// O_NOFOLLOW|O_DIRECTORY opens on kernels without openat2. A link anywhere
// gives ELOOP; errno-style failures come back as a PosixError naming `path`,
// whose code is in `*err` when given.
[[nodiscard]] base::Result<base::UniqueFd> OpenNoFollow(const std::string& path, int flags,
                                                        int* err = nullptr);
// The walk alone, as OpenNoFollow does it without openat2; for tests.
[[nodiscard]] base::Result<base::UniqueFd> OpenByWalk(const std::string& path, int flags,
                                                      int* err = nullptr);

// The owner, group and mode a new or replaced file gets.
struct Ownership {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0644;
};

// Called between the destination's check and its replacement; tests use it to
// swap the destination for a link at the worst moment.
using AfterCheckHook = std::function<void()>;

// Replaces `destination` (absolute) with the content of the regular file open
// on `source`: a temporary file beside it is written, given `owner` (or, when
// null, the existing destination's owner, group and mode, and 0644 root for a
// new one) with fchown/fchmod, synced and renamed over it. A destination that
// is a link or not a regular file, or a link in its folder's path, is refused.
[[nodiscard]] FileResult ReplaceFile(int source, const std::string& destination,
                                     const Ownership* owner,
                                     const AfterCheckHook& after_check = {});

// Gives the existing regular file `path` the owner, group and mode; a link,
// anything but a regular file, or a file with more than one name (a hard link
// could lead to any file of the file system) is refused.
[[nodiscard]] FileResult SetOwnership(const std::string& path, const Ownership& owner);

// Opens the regular file `path` for reading without following links; a link,
// a FIFO or a folder is refused.
[[nodiscard]] base::Result<base::UniqueFd> OpenRegularNoFollow(const std::string& path,
                                                               Outcome* why);

}  // namespace privileged
