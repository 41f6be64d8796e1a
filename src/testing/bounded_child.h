// Runs one step of a test in a forked child that must end within a limit: for
// steps whose regression is a hang (an open that waits for a FIFO's writer),
// so that the test fails with a message instead of holding the suite until
// ctest's own limit. The child is killed by its pid when the limit passes.
// Fork only from a test that has started no threads of its own.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/file_io.h"

namespace testing_support {

// Forks a child that runs `step` and exits with what it returns; its pid, or
// -1 when the fork failed. For a test that acts on the child while it runs
// (sends it a signal); AwaitChild ends it.
[[nodiscard]] inline pid_t StartChild(const std::function<int()>& step) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(step() & 0xff);
  return pid;
}

// The exit status of the child `pid` (0 to 255), or an error when it did not
// end within `limit` (it is killed then) or did not exit normally.
[[nodiscard]] inline base::Result<int> AwaitChild(pid_t pid, std::chrono::milliseconds limit) {
  if (pid < 0) return std::unexpected(base::PosixError("fork", errno));
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool ended = true;
  if (pidfd.valid()) {
    pollfd p{pidfd.get(), POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    ended = ready > 0;
  }
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) {
    return base::Fail("the step did not end within " + std::to_string(limit.count()) + " ms");
  }
  if (!WIFEXITED(status)) return base::Fail("the step ended by signal " + std::to_string(WTERMSIG(status)));
  return WEXITSTATUS(status);
}

// The exit status `step` returned in the child (0 to 255), or an error when
// it did not end within `limit` or did not exit normally.
[[nodiscard]] inline base::Result<int> RunInChildWithin(const std::function<int()>& step,
                                                        std::chrono::milliseconds limit) {
  return AwaitChild(StartChild(step), limit);
}

}  // namespace testing_support
