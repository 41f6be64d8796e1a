#include "base/command_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace util {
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

// Ends a command's process group once it outlives its limit: SIGTERM, then
// SIGKILL after the grace. A thread of its own waits on a condition variable
// with those deadlines, so that the caller can block in read and waitid as
// before, and a command that ends in time costs no wait. The group's id stays
// the child's as long as the child is not reaped, so the caller reaps only
// after Finish, and no signal can reach a process that reused the id.
class GroupDeadline {
 public:
  GroupDeadline(pid_t group, const CommandLimits& limits)
      : group_(group), limits_(limits), watcher_([this] { watch(); }) {}
  ~GroupDeadline() { Finish(); }
  GroupDeadline(const GroupDeadline&) = delete;
  GroupDeadline& operator=(const GroupDeadline&) = delete;

  // Called once the child has ended (not yet reaped) and its output is closed.
  // After an expiry it returns only once the whole group has had SIGKILL, so
  // nothing of the command is left running. Returns whether the limit ran out.
  bool Finish() {
    {
      std::unique_lock<std::mutex> lock(mu_);
      done_ = true;
      cv_.notify_all();
    }
    if (watcher_.joinable()) watcher_.join();
    std::lock_guard<std::mutex> lock(mu_);
    return expired_;
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mu_);
    if (cv_.wait_for(lock, limits_.run, [this] { return done_; })) return;
    expired_ = true;
    ::kill(-group_, SIGTERM);
    // The grace is served in full, whatever Finish says meanwhile: the group
    // may still hold members after its leader has gone, and only SIGKILL is
    // sure to end them.
    cv_.wait_for(lock, limits_.grace, [] { return false; });
    ::kill(-group_, SIGKILL);
  }

  const pid_t group_;
  const CommandLimits limits_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;     // Guarded by mu_.
  bool expired_ = false;  // Guarded by mu_.
  std::thread watcher_;  // Last: it starts with every member above in place.
};

// Starts `argv[0]` from PATH in a process group of its own, with stdin on
// /dev/null and stdout into a pipe, reads the pipe to its end and reaps the
// child; `shown` names the command in a time-out error.
CommandResult Spawn(const std::vector<std::string>& argv, const std::string& shown,
                    const CommandLimits& limits) {
  CommandResult result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.error = PosixError("pipe", errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe first: when the parent runs with fd 0 closed, the pipe's write
  // end can be fd 0, and opening /dev/null first would replace it.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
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

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    result.error = PosixError(argv[0], rc);
    return result;
  }
  // The child sets its group itself; the parent does too, so that the group
  // exists before the deadline may signal it even where posix_spawn returns
  // before the child has run (an emulator that spawns by a plain fork, whose
  // child may stall before its own call). Natively the child has exec'd by now
  // and the call fails with EACCES; ESRCH means it has ended: both are fine,
  // as the child's own call has placed it.
  static_cast<void>(::setpgid(pid, pid));

  GroupDeadline deadline(pid, limits);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);

  // Waited for without reaping: the deadline may still signal the group.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      result.error = PosixError("waitid", errno);
      break;
    }
  }
  const bool expired = deadline.Finish();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      if (result.error.ok()) result.error = PosixError("waitpid", errno);
      return result;
    }
  }
  if (expired) {
    result.error = Error::New("command \"" + shown + "\" did not end within " +
                              Seconds(limits.run));
  } else if (!result.error.ok()) {
    return result;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.error = Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    result.error = Error::New("signal: " + SignalText(WTERMSIG(status)));
  }
  return result;
}

class PosixCommandRunner final : public CommandRunner {
 public:
  // `limits` is read at each command's start.
  explicit PosixCommandRunner(std::function<CommandLimits()> limits) : limits_(std::move(limits)) {}

  CommandResult RunShell(const std::string& line) override {
    return Spawn({"bash", "-c", line}, line, limits_());
  }
  CommandResult Run(const std::string& program,
                    const std::vector<std::string>& args) override {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::string shown = program;
    for (const std::string& a : args) shown += " " + a;
    return Spawn(argv, shown, limits_());
  }

 private:
  const std::function<CommandLimits()> limits_;
};

struct RealLimits {
  std::mutex mu;
  CommandLimits limits;  // Guarded by mu.
};

RealLimits& TheRealLimits() {
  static RealLimits* limits = new RealLimits();
  return *limits;
}

}  // namespace

std::unique_ptr<CommandRunner> NewPosixCommandRunner(const CommandLimits& limits) {
  return std::make_unique<PosixCommandRunner>([limits] { return limits; });
}

CommandRunner& RealCommandRunner() {
  static CommandRunner* runner = new PosixCommandRunner([] {
    RealLimits& real = TheRealLimits();
    std::lock_guard<std::mutex> lock(real.mu);
    return real.limits;
  });
  return *runner;
}

void LimitRealCommands(const CommandLimits& limits) {
  RealLimits& real = TheRealLimits();
  std::lock_guard<std::mutex> lock(real.mu);
  real.limits = limits;
}

}  // namespace util
