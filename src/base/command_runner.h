// The command seam: the only way stowline starts a child process. Two forms:
// a shell line handed to `bash -c` (only for lines built from the system's own
// constants and local settings), and a program with an argument list and no
// shell (for anything that came from an archive or a configured path).
// Standard input is /dev/null, standard output is captured whole, standard
// error is left alone. Each call blocks until the child has ended and been
// reaped. Calls may come from any one thread at a time.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace util {

struct CommandResult {
  // Standard output captured up to the child's end, in every case.
  std::string output;
  // Set when the program could not be started, when it ended with a non-zero
  // status ("exit status N") or when a signal ended it.
  Error error;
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

// Runs real children with posix_spawn. Never destroyed.
CommandRunner& RealCommandRunner();

}  // namespace util
