/*
 * Answers free-space questions through stat and statvfs, and flushes a single path with fsync.
 * Query climbs from a missing path to an existing parent, while ReplacementFits is pure arithmetic
 * on the free figure its caller passes in.
 */
#include "base/disk_space.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_io.h"
#include "base/paths.h"

namespace base {

Result<FilesystemSpace> DiskSpace::Query(const std::string& path) const {
  std::string at = path.empty() ? "." : path;
  struct stat st;
  while (::stat(at.c_str(), &st) != 0) {
    // Only ENOENT climbs; the checks for "/" and "." end the loop, since neither has a parent left
    // to try.
    if (errno != ENOENT || at == "/" || at == ".") return std::unexpected(PosixError("stat " + at, errno));
    at = SplitPath(at).dir;
  }
  struct statvfs vfs;
  if (::statvfs(at.c_str(), &vfs) != 0) return std::unexpected(PosixError("statvfs " + at, errno));
  return FilesystemSpace{static_cast<uint64_t>(st.st_dev),
                         static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize)};
}

Error DiskSpace::Sync(const std::string& path) const {
  // Read-only is enough for fsync, and is all a folder can be opened as.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return PosixError("fsync " + path, errno);
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return PosixError("fsync " + path, errno);
  }
  return Error();
}

const DiskSpace& RealDiskSpace() {
  static const DiskSpace* disk = new DiskSpace();
  return *disk;
}

bool ReplacementFits(uint64_t free, uint64_t old_size, uint64_t new_size, uint64_t reserve) {
  if (new_size > free) return false;
  if (new_size <= old_size) return true;
  // Cannot wrap: the checks above leave old_size < new_size <= free. With 9 MiB free, growing from
  // 1 to 3 leaves 7, under a reserve of 8.
  const uint64_t after = free - (new_size - old_size);
  return after >= reserve;
}

}  // namespace base
