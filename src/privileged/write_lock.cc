#include "privileged/write_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/paths.h"

namespace privileged {
namespace {

std::unexpected<FileResult> refused(std::string message) {
  return std::unexpected(FileResult(Outcome::kRefused, std::move(message)));
}
std::unexpected<FileResult> failed(std::string message) {
  return std::unexpected(FileResult(Outcome::kFailed, std::move(message)));
}

// How often a call waiting for the lock tries it again. flock has no wait
// with a deadline, and a blocking one could not be ended by the caller's
// SIGTERM, which stays blocked for the whole verb (taken only where the verb
// can end cleanly). So the wait between tries is a sigtimedwait on those
// signals: a stop is taken at once, the lock within this much of its release.
constexpr long kRetryNanoseconds = 10'000'000;

// Root's alone: whoever else could change the folder could swap the lock file
// and so hold two calls apart from each other no longer.
bool rootsAlone(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

}  // namespace

std::expected<base::UniqueFd, FileResult> TakeWriteLock(const std::string& folder,
                                                        const std::string& verb,
                                                        std::chrono::seconds limit,
                                                        const LockWaitHook& on_wait) {
  const base::PathSplit split = base::SplitPath(folder);
  int err = 0;
  base::Result<base::UniqueFd> parent = OpenNoFollow(split.dir, O_RDONLY | O_DIRECTORY, &err);
  if (!parent) {
    if (err == ELOOP || err == ENOTDIR) return refused(split.dir + " holds a symbolic link");
    return failed(parent.error().message());
  }
  // Only root may make a folder in /run; 0700, so nobody else can even look.
  if (::mkdirat(parent->get(), split.base.c_str(), 0700) != 0 && errno != EEXIST) {
    return failed(base::PosixError("create " + folder, errno).message());
  }
  base::UniqueFd dir(
      ::openat(parent->get(), split.base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return refused("lock folder " + folder + " is a symbolic link or not a folder");
    }
    return failed(base::PosixError(folder, errno).message());
  }
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) return failed(base::PosixError("stat " + folder, errno).message());
  if (!rootsAlone(st)) return refused("lock folder " + folder + " is not root's alone to change");

  const std::string path = folder + "/" + kWriteLockName;
  base::UniqueFd lock(::openat(dir.get(), kWriteLockName,
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                               0600));
  if (!lock.valid()) {
    if (errno == ELOOP) return refused("lock " + path + " is a symbolic link");
    return failed(base::PosixError("open " + path, errno).message());
  }
  if (::fstat(lock.get(), &st) != 0) return failed(base::PosixError("stat " + path, errno).message());
  if (!S_ISREG(st.st_mode)) return refused("lock " + path + " is not a regular file");
  if (st.st_nlink != 1) return refused("lock " + path + " has more than one name (a hard link)");
  if (!rootsAlone(st)) return refused("lock " + path + " is not root's alone to change");

  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, sig);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool told = false;
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return failed(base::PosixError("lock " + path, errno).message());
    if (!told && on_wait) on_wait();
    told = true;
    if (std::chrono::steady_clock::now() >= deadline) {
      return failed(verb + " not begun: another stowline-root call held " + path + " for " +
                    std::to_string(limit.count()) + " s");
    }
    // The ending signals are blocked for the whole verb: a stop asked for
    // while waiting ends the wait, and the verb, now.
    timespec pause{.tv_sec = 0, .tv_nsec = kRetryNanoseconds};
    if (::sigtimedwait(&ending, nullptr, &pause) > 0) {
      return failed(verb + " not begun: stowline-root was asked to stop");
    }
  }
  return lock;
}

}  // namespace privileged
