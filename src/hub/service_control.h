// Running external commands and controlling hub services. ExecuteCommand is
// the logged front of the command seam (env.runner); the service operations
// build their lines from constants and the local settings only. Every call
// blocks until its child has ended; the Z-Wave pair's pauses go through
// env.clock. All calls come from the run's main thread.
#pragma once

#include <string>
#include <vector>

#include "base/command_runner.h"
#include "base/error.h"

namespace base {
struct Env;
}

namespace hub {

// Runs `line` through bash -c and returns its standard output and process error.
// Debug-logs the line and the output; logs the error, or an output holding a
// failure word, at error level. A failure word alone never makes an error.
[[nodiscard]] base::CommandResult ExecuteCommand(const std::string& line, const base::Env& env);

// The same without a shell: `program` (looked up on PATH) with `args`, each
// passed unchanged. For anything that came from an archive.
[[nodiscard]] base::CommandResult ExecuteCommand(const std::string& program,
                                           const std::vector<std::string>& args,
                                           const base::Env& env);

// The start or stop line of a service: systemctl for init "systemd" (exactly),
// for anything else (daemontools) the root side's "service start|stop NAME"
// through sudo, which runs svc. Debug-logs the line.
std::string getCommand(bool start, const std::string& name, const std::string& init,
                       const std::string& root_side);

// The program and arguments that start or stop a service, logged as the
// line getCommand gives: run without a shell, so a name is one argument
// whatever it holds.
struct ServiceCommand {
  std::string program;
  std::vector<std::string> args;
};
ServiceCommand serviceCommand(bool start, const std::string& name, const std::string& init,
                              const std::string& root_side);

// Stops the service. An exit status other than 0 is returned unchanged; an
// output holding "error", "failed" or "Failed" gives
// "Service <name> couldn't be stopped!". Both are logged.
[[nodiscard]] base::Error StopService(const std::string& name, const std::string& init,
                                const base::Env& env);

// Starts the service; as StopService, with "Service <name> couldn't be started!".
[[nodiscard]] base::Error StartService(const std::string& name, const std::string& init,
                                 const base::Env& env);

// Stops dunmire, then zipgateway (daemontools), then pauses 5 s.
[[nodiscard]] base::Error StopZipGateway(const base::Env& env);

// Starts zipgateway, pauses 10 s, then starts dunmire (daemontools).
[[nodiscard]] base::Error StartZipGateway(const base::Env& env);

}  // namespace hub
