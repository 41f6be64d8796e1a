// The command seam: the only way stowline starts a child process. Two forms:
// a shell line handed to `bash -c` (only for lines built from the system's own
// constants and local settings), and a program with an argument list and no
// shell (for anything that came from an archive or a configured path).
// Standard input is /dev/null, standard output is captured whole, standard
// error is left alone. Each call blocks until the child has ended and been
// reaped, or until its time limit has ended it. Calls may come from any one
// thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

struct CommandResult {
  // Standard output captured up to the child's end, in every case.
  std::string output;
  // Set when the program could not be started, when it ended with a non-zero
  // status ("exit status N"), when a signal ended it, or when it outlived its
  // limit ("command \"LINE\" did not end within N s").
  Error error;
};

// How long one command may take, from its start until its output is closed
// and it has ended. On expiry its whole process group gets SIGTERM, and SIGKILL
// once `grace` has passed; the call returns after that. A stop signal that no
// wait has taken yet (base/stop_signal.h) ends the command in the same way,
// and the call reports "command \"LINE\" was ended: the run received SIGTERM".
struct CommandLimits {
  std::chrono::milliseconds run = std::chrono::seconds(300);
  std::chrono::milliseconds grace = std::chrono::seconds(5);
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // bash -c `line`.
  virtual CommandResult RunShell(const std::string& line) = 0;
  // `program` (looked up on PATH) with `args`, each passed unchanged.
  virtual CommandResult Run(const std::string& program,
                            const std::vector<std::string>& args) = 0;
};

// Runs real children with posix_spawn, each in a process group of its own and
// bounded by `limits`.
std::unique_ptr<CommandRunner> NewPosixCommandRunner(const CommandLimits& limits);

// A real runner with the default limits, for tests and tools that read no
// configuration. Never destroyed. A run's own limit comes with the runner
// built for it (NewPosixCommandRunner, base::NewRealRunner).
CommandRunner& RealCommandRunner();

}  // namespace base
