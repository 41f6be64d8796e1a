// The free-space seam: DiskSpace answers for the file system that holds a path;
// RealDiskSpace asks the kernel (statvfs), tests hand in their own. Any thread.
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
};

// The kernel's answer. Never destroyed.
const DiskSpace& RealDiskSpace();

}  // namespace base
