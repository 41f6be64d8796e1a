/*
 * Climbs from a path to its nearest existing ancestor, then reports that file system's device and
 * the bytes open to unprivileged users.
 */
#include "base/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "base/paths.h"

namespace base {

Result<FilesystemSpace> DiskSpace::Query(const std::string& path) const {
  std::string at = path.empty() ? "." : path;
  struct stat st;
  while (::stat(at.c_str(), &st) != 0) {
    // Only a missing entry moves the climb upwards; "/" and "." have nothing above them to try, so
    // there even ENOENT is returned.
    if (errno != ENOENT || at == "/" || at == ".") return std::unexpected(PosixError("stat " + at, errno));
    at = SplitPath(at).dir;
  }
  struct statvfs vfs;
  if (::statvfs(at.c_str(), &vfs) != 0) return std::unexpected(PosixError("statvfs " + at, errno));
  return FilesystemSpace{static_cast<uint64_t>(st.st_dev),
                         static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize)};
}

const DiskSpace& RealDiskSpace() {
  static const DiskSpace* disk = new DiskSpace();
  return *disk;
}

}  // namespace base
