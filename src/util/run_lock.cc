#include "util/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "config/functions.h"

namespace util {

RunLock::RunLock(RunLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

RunLock::~RunLock() {
  // Closing the last descriptor of the open file releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

Result<RunLock> AcquireRunLock(const config::Settings& settings) {
  const std::string path = settings.ChecksumFile + "/" + kRunLockFile;
  // The file itself carries nothing: only its flock matters, so it is never
  // truncated or removed (removing it would let a second run lock a new file).
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(PosixError("open " + path, errno));
  RunLock lock(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      return Fail("another backup or restore is running (" + path +
                  " is locked); this run stopped without touching anything");
    }
    return std::unexpected(PosixError("flock " + path, errno));
  }
  return lock;
}

}  // namespace util
