// The stowline command: one run per process; the exit status is the run's
// outcome, through ExitStatus.
#include <unistd.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/hub_paths.h"
#include "base/root_side_runner.h"
#include "base/stop_signal.h"
#include "command_line.h"
#include "exit_status.h"
#include "logger/logging.h"

int main(int argc, char** argv) {
  try {
    logger::UseClock(base::RealClock());
    std::vector<std::string> args(argv + 1, argv + argc);
    // The run takes a minute or more, and every local user can read a
    // process's arguments: the token leaves them before anything else runs.
    HideTokenArguments(argc, argv);
    // Before any thread starts, so that every thread leaves the signals to
    // the handler; a run ends in order on them (see base/stop_signal.h).
    if (base::Error err = base::InstallStopSignals(); !err.ok()) {
      logger::Error("main", err);
      return ExitStatus(Outcome::kFailed);
    }
    base::Env env;
    env.clock = &base::RealClock();
    env.progress_fd = STDERR_FILENO;
    env.paths = base::DefaultHubPaths();
    // What runs before the configuration is read keeps the default limit;
    // the run's commands then get a runner with the configured one.
    const std::unique_ptr<base::CommandRunner> runner =
        base::NewRealRunner(env.paths.root_side, std::chrono::seconds(300));
    env.runner = runner.get();
    StartSeams seams;
    seams.configured_runner = [&env](std::chrono::milliseconds limit) {
      return base::NewRealRunner(env.paths.root_side, limit);
    };
    return ExitStatus(appMain(args, env, seams));
  } catch (const std::exception& e) {
    // Nothing should get here: every library's exceptions are caught at the call.
    logger::Error("main", std::string("unexpected failure: ") + e.what());
  } catch (...) {
    logger::Error("main", "unexpected failure");
  }
  return ExitStatus(Outcome::kFailed);
}
