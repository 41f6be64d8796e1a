#include "base/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/file_io.h"
#include "base/stop_signal.h"

namespace base {
namespace {

// A signal's text as strsignal gives it, without strsignal's shared buffer
// (sigdescr_np knows every signal but the real-time ones).
std::string SignalText(int sig) {
  if (const char* text = ::sigdescr_np(sig)) return text;
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) {
    return "Real-time signal " + std::to_string(sig - SIGRTMIN);
  }
  return "Unknown signal " + std::to_string(sig);
}

// "300 s", or "0.25 s" for the short limits of tests.
std::string Seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

// Ends a command's process group once it outlives its limit, or when a stop
// signal is noted while it runs (base/stop_signal.h): SIGTERM, then SIGKILL
// after the grace. A thread of its own polls the stop pipe and a pipe of its
// own that Finish writes to, with the limit as the timeout, so that the caller
// can block in read and waitid as before, and a command that ends in time
// costs no wait. The group's id stays the child's as long as the child is not
// reaped, so the caller reaps only after Finish, and no signal can reach a
// process that reused the id.
class GroupDeadline {
 public:
  // How the watch ended.
  enum class End { kInTime, kExpired, kStopped };

  GroupDeadline(pid_t group, const CommandLimits& limits, UniqueFd done_read, UniqueFd done_write)
      : group_(group),
        limits_(limits),
        done_read_(std::move(done_read)),
        done_write_(std::move(done_write)),
        watcher_([this] { watch(); }) {}
  ~GroupDeadline() { static_cast<void>(Finish()); }
  GroupDeadline(const GroupDeadline&) = delete;
  GroupDeadline& operator=(const GroupDeadline&) = delete;

  // Called once the child has ended (not yet reaped) and its output is closed.
  // After an expiry or a stop it returns only once the whole group has had
  // SIGKILL, so nothing of the command is left running.
  End Finish() {
    if (done_write_.valid()) {
      const char byte = 1;
      (void)!::write(done_write_.get(), &byte, 1);
      done_write_ = UniqueFd();
    }
    if (watcher_.joinable()) watcher_.join();
    return end_;
  }

 private:
  void watch() {
    const auto deadline = std::chrono::steady_clock::now() + limits_.run;
    for (;;) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) {
        end_ = End::kExpired;
        break;
      }
      // Once a stop has been taken, the commands are the mend's: they run in
      // full, and the pipe (readable for good) is left out.
      pollfd fds[2] = {{.fd = done_read_.get(), .events = POLLIN, .revents = 0},
                       {.fd = StopPending() || StopSignal() == 0 ? StopFd() : -1,
                        .events = POLLIN,
                        .revents = 0}};
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      const int timeout = ms > 1000000 ? 1000000 : static_cast<int>(ms);
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
        // Without poll the limit is still kept, by a plain wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
        continue;
      }
      if ((fds[0].revents & POLLIN) != 0) return;
      if (StopPending()) {
        // This command is the one the signal cuts short; what follows is the
        // run's mend, whose commands run to their end.
        TakeStop();
        end_ = End::kStopped;
        break;
      }
    }
    ::kill(-group_, SIGTERM);
    // The grace is served in full, whatever Finish says meanwhile: the group
    // may still hold members after its leader has gone, and only SIGKILL is
    // sure to end them.
    std::this_thread::sleep_for(limits_.grace);
    ::kill(-group_, SIGKILL);
  }

  const pid_t group_;
  const CommandLimits limits_;
  UniqueFd done_read_;
  UniqueFd done_write_;
  End end_ = End::kInTime;  // Written by the watcher, read after its join.
  std::thread watcher_;     // Last: it starts with every member above in place.
};

// A started child: its pid and the read end of its standard output.
struct Child {
  pid_t pid = -1;
  UniqueFd output;
};

// Starts `argv[0]` from PATH in a process group of its own, with stdin on
// /dev/null and stdout into a pipe.
Result<Child> StartChild(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(PosixError("pipe", errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe first: when the parent runs with fd 0 closed, the pipe's write
  // end can be fd 0, and opening /dev/null first would replace it.
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

  // Children start with default signal handling and nothing blocked: the MQTT
  // and HTTP libraries ignore SIGPIPE in this process, and an inherited
  // SIG_IGN would change how a shell pipeline in the child ends.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // A group of its own, so that a time-out ends the command with everything
  // it started (a shell's pipeline, a tool's helpers), and nothing else.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  Child child;
  int rc = ::posix_spawnp(&child.pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(PosixError(argv[0], rc));
  // The child sets its group itself; the parent does too, so that the group
  // exists before the deadline may signal it even where posix_spawn returns
  // before the child has run (an emulator that spawns by a plain fork, whose
  // child may stall before its own call). Natively the child has exec'd by now
  // and the call fails with EACCES; ESRCH means it has ended: both are fine,
  // as the child's own call has placed it.
  static_cast<void>(::setpgid(child.pid, child.pid));
  child.output = std::move(read_end);
  return child;
}

// Reads `fd` to its end into `out`.
void ReadToEnd(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

// Waits until `pid` has ended without reaping it: the deadline may still
// signal its group.
Error AwaitEnd(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return PosixError("waitid", errno);
  }
  return Error();
}

// Reaps `pid`; its wait status, or the error of waitpid.
Result<int> Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(PosixError("waitpid", errno));
  }
  return status;
}

// What a reaped child's wait status says: success, or how it failed.
Error StatusError(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error::New("signal: " + SignalText(WTERMSIG(status)));
  return Error();
}

// Runs `argv` to its end (or its limit), reading its output whole and reaping
// it; `shown` names the command in a time-out error.
CommandResult Spawn(const std::vector<std::string>& argv, const std::string& shown,
                    const CommandLimits& limits) {
  CommandResult result;
  int done[2];
  if (::pipe2(done, O_CLOEXEC) != 0) {
    result.error = PosixError("pipe", errno);
    return result;
  }
  UniqueFd done_read(done[0]);
  UniqueFd done_write(done[1]);
  Result<Child> child = StartChild(argv);
  if (!child) {
    result.error = child.error();
    return result;
  }
  GroupDeadline deadline(child->pid, limits, std::move(done_read), std::move(done_write));
  ReadToEnd(child->output.get(), result.output);
  child->output = UniqueFd();
  result.error = AwaitEnd(child->pid);
  const GroupDeadline::End end = deadline.Finish();
  Result<int> status = Reap(child->pid);
  if (!status) {
    if (result.error.ok()) result.error = status.error();
    return result;
  }
  if (end == GroupDeadline::End::kExpired) {
    result.error = Error::New("command \"" + shown + "\" did not end within " +
                              Seconds(limits.run));
  } else if (end == GroupDeadline::End::kStopped) {
    result.error = Error::New("command \"" + shown + "\" was ended: the run received " +
                              SignalName(StopSignal()));
  } else if (result.error.ok()) {
    result.error = StatusError(*status);
  }
  return result;
}

class PosixCommandRunner final : public CommandRunner {
 public:
  explicit PosixCommandRunner(const CommandLimits& limits) : limits_(limits) {}

  CommandResult RunShell(const std::string& line) override {
    return Spawn({"bash", "-c", line}, line, limits_);
  }
  CommandResult Run(const std::string& program,
                    const std::vector<std::string>& args) override {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::string shown = program;
    for (const std::string& a : args) shown += " " + a;
    return Spawn(argv, shown, limits_);
  }

 private:
  const CommandLimits limits_;
};

}  // namespace

std::unique_ptr<CommandRunner> NewPosixCommandRunner(const CommandLimits& limits) {
  return std::make_unique<PosixCommandRunner>(limits);
}

CommandRunner& RealCommandRunner() {
  static CommandRunner* runner = new PosixCommandRunner(CommandLimits{});
  return *runner;
}

}  // namespace base
