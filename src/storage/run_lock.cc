#include "storage/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "config/functions.h"

namespace storage {

base::Result<RunLock> AcquireRunLock(const config::Settings& settings) {
  const std::string path = settings.ChecksumFile + "/" + kRunLockFile;
  // The file itself carries nothing: only its flock matters, so it is never
  // truncated or removed (removing it would let a second run lock a new file).
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return std::unexpected(base::PosixError("open " + path, errno));
  const int raw = fd.get();
  RunLock lock(std::move(fd));
  int rc;
  do {
    rc = ::flock(raw, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      return base::Fail("another backup or restore is running (" + path +
                  " is locked); this run stopped without touching anything");
    }
    return std::unexpected(base::PosixError("flock " + path, errno));
  }
  return lock;
}

}  // namespace storage
