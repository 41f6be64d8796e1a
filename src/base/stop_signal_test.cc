// The stop signals change process-wide state, so each case runs in a forked
// child that reports by its exit status: 0 when all of its checks held, else
// the number of the check that failed.
#include "base/stop_signal.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/command_runner.h"

namespace base {
namespace {

// Runs `body` in a child; its exit status, or -1 when it did not end within
// a generous deadline (it is killed then).
int inChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!InstallStopSignals().ok()) ::_exit(90);
    ::_exit(body());
  }
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  const bool ended = fd >= 0 && ::poll(&p, 1, 120000) == 1;
  if (fd >= 0) ::close(fd);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!ended || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(StopSignal, IsNotedOnceAndNeverEndsTheProcess) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(SignalName(sig));
    EXPECT_EQ(inChild([sig] {
                if (StopSignal() != 0 || StopPending()) return 1;
                ::kill(::getpid(), sig);
                if (StopSignal() != sig || !StopPending()) return 2;
                TakeStop();
                if (StopPending()) return 3;
                // A second signal, even another one, changes nothing.
                ::kill(::getpid(), SIGTERM);
                if (StopSignal() != sig || StopPending()) return 4;
                return 0;
              }),
              0);
  }
}

TEST(StopSignal, WakesTheRealClocksPauseAndIsTakenByIt) {
  EXPECT_EQ(inChild([] {
              // Another process sends the signal, before or during the pause;
              // either way the ten minutes must not be served.
              const pid_t self = ::getpid();
              const pid_t sender = ::fork();
              if (sender == 0) {
                ::kill(self, SIGTERM);
                ::_exit(0);
              }
              RealClock().SleepFor(std::chrono::minutes(10));
              if (::waitpid(sender, nullptr, 0) != sender) return 1;
              // The mend's pause is served in full.
              const auto before = std::chrono::steady_clock::now();
              RealClock().SleepFor(std::chrono::milliseconds(50));
              if (std::chrono::steady_clock::now() - before < std::chrono::milliseconds(50)) return 2;
              if (StopPending() || StopSignal() != SIGTERM) return 3;
              return 0;
            }),
            0);
}

TEST(StopSignal, EndsTheCommandWaitedOnWithItsGroupAndNotTheMend) {
  EXPECT_EQ(inChild([] {
              std::unique_ptr<CommandRunner> runner =
                  NewPosixCommandRunner({.run = std::chrono::minutes(10),
                                         .grace = std::chrono::milliseconds(100)});
              // A pipeline: both its members must go, not only the shell.
              CommandResult cut = runner->RunShell("kill -TERM $PPID; sleep 600 | cat; echo late");
              if (cut.error.message() !=
                  "command \"kill -TERM $PPID; sleep 600 | cat; echo late\" was ended: the run "
                  "received SIGTERM") {
                return 1;
              }
              if (cut.output.find("late") != std::string::npos) return 2;
              // The signal is taken: the mend's command runs to its end, also
              // through a second signal.
              CommandResult mend = runner->RunShell("kill -TERM $PPID; echo started");
              if (!mend.error.ok() || mend.output != "started\n") return 3;
              return 0;
            }),
            0);
}

}  // namespace
}  // namespace base
