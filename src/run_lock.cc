#include "run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/settings.h"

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

namespace {

// Whether process `pid` has `path` open: /proc/PID/fd links name the path as
// the process opened it. Readable for the process's own user and root.
bool holdsOpen(long pid, const std::string& path) {
  std::error_code ec;
  const std::filesystem::path wanted = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
    std::error_code link_ec;
    const std::filesystem::path target = std::filesystem::read_symlink(fd.path(), link_ec);
    if (!link_ec && target == wanted) return true;
  }
  return false;
}

}  // namespace

std::optional<long> RunLockHolder(const std::string& root) {
  const std::string path = root + "/" + kRunLockFile;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::ifstream locks("/proc/locks");
  // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has
  // "->" after its number and holds nothing. On an overlay the line names the
  // lower file system's device, not the one stat gives: the holder's open
  // files decide then.
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, type, mode, access, device;
    long pid = 0;
    if (!(fields >> number >> type)) continue;
    if (type != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> device) || access != "WRITE") continue;
    // "MAJ:MIN:INODE", the first two in hex.
    const size_t first = device.find(':');
    const size_t second = first == std::string::npos ? first : device.find(':', first + 1);
    if (second == std::string::npos) continue;
    unsigned major_id = 0, minor_id = 0;
    unsigned long inode = 0;
    const char* text = device.data();
    if (std::from_chars(text, text + first, major_id, 16).ec != std::errc() ||
        std::from_chars(text + first + 1, text + second, minor_id, 16).ec != std::errc() ||
        std::from_chars(text + second + 1, text + device.size(), inode).ec != std::errc()) {
      continue;
    }
    if (inode == st.st_ino && major_id == major(st.st_dev) && minor_id == minor(st.st_dev)) {
      return pid;
    }
    if (pid > 0 && holdsOpen(pid, path)) return pid;
  }
  return std::nullopt;
}
