#include "base/stop_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace base {
namespace {

// Lock-free on every target the package builds for, so the handler may touch them.
std::atomic<int> noted_signal{0};
std::atomic<bool> taken{false};
std::atomic<int> pipe_read{-1};
std::atomic<int> pipe_write{-1};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void onStopSignal(int sig) {
  const int saved_errno = errno;
  int none = 0;
  // Only the first counts: a second SIGTERM during the mend changes nothing.
  noted_signal.compare_exchange_strong(none, sig);
  const int fd = pipe_write.load();
  if (fd >= 0) {
    const char byte = 1;
    // A full pipe is as good as a written byte: it is readable already.
    (void)!::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

Error InstallStopSignals() {
  if (pipe_read.load() >= 0) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return PosixError("pipe", errno);
  pipe_read.store(fds[0]);
  pipe_write.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // Restarted calls keep the libraries' reads and writes as they were; the
  // waits that must end early watch the pipe instead of counting on EINTR.
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    if (::sigaction(sig, &action, nullptr) != 0) return PosixError("sigaction", errno);
  }
  return {};
}

int StopSignal() { return noted_signal.load(); }

bool StopPending() { return noted_signal.load() != 0 && !taken.load(); }

void TakeStop() {
  if (noted_signal.load() != 0) taken.store(true);
}

int StopFd() { return pipe_read.load(); }

std::string SignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace base
