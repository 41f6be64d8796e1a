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

}  // namespace base
