// The disk seam: DiskSpace answers for the file system that holds a path and
// puts a file's content on the disk; RealDiskSpace asks the kernel (statvfs,
// fsync), tests hand in their own. Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace base {

// A file system, by the device that holds it, and its bytes free for this user.
struct FilesystemSpace {
  uint64_t device = 0;
  uint64_t free = 0;
};

class DiskSpace {
 public:
  virtual ~DiskSpace() = default;
  // The file system that holds `path`, or that would hold it: a missing path is
  // answered for its nearest existing parent folder.
  [[nodiscard]] virtual Result<FilesystemSpace> Query(const std::string& path) const;
  // Puts what has been written to the file or folder at `path` on the disk
  // (for a folder: its entries, such as a name just renamed into it); an
  // error is "fsync <path>: <reason>".
  [[nodiscard]] virtual Error Sync(const std::string& path) const;
};

// The kernel's answer. Never destroyed.
const DiskSpace& RealDiskSpace();

// Whether a file of `old_size` bytes (0: none yet) may be replaced by one of
// `new_size` on a file system with `free` bytes free, keeping `reserve` free
// for the hub. Both contents exist until the rename, so the new one must fit
// beside the old; the reserve is kept for what stays after the rename, so a
// replacement that does not grow the file is refused only when it does not
// fit at all. The root side and the tool's own checks ask the same rule.
bool ReplacementFits(uint64_t free, uint64_t old_size, uint64_t new_size, uint64_t reserve);

}  // namespace base
