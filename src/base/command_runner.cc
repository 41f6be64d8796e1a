#include "base/command_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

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

// Starts `argv[0]` from PATH with stdin on /dev/null and stdout into a pipe,
// reads the pipe to its end and reaps the child.
CommandResult Spawn(const std::vector<std::string>& argv) {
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
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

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

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.error = PosixError("waitpid", errno);
      return result;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.error = Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    result.error = Error::New("signal: " + SignalText(WTERMSIG(status)));
  }
  return result;
}

class PosixCommandRunner final : public CommandRunner {
 public:
  CommandResult RunShell(const std::string& line) override {
    return Spawn({"bash", "-c", line});
  }
  CommandResult Run(const std::string& program,
                    const std::vector<std::string>& args) override {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return Spawn(argv);
  }
};

}  // namespace

CommandRunner& RealCommandRunner() {
  static CommandRunner* runner = new PosixCommandRunner();
  return *runner;
}

}  // namespace util
