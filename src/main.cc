// The stowline command: one run per process; the exit status is the run's.
#include <exception>
#include <string>
#include <vector>

#include "app.h"
#include "base/env.h"
#include "base/hub_paths.h"
#include "logger/logging.h"

int main(int argc, char** argv) {
  try {
    util::Env env;
    env.clock = &util::RealClock();
    env.runner = &util::RealCommandRunner();
    env.paths = config::DefaultHubPaths();
    std::vector<std::string> args(argv + 1, argv + argc);
    return appMain(args, env);
  } catch (const std::exception& e) {
    // Nothing should get here: every library's exceptions are caught at the call.
    logger::Error("main", std::string("unexpected failure: ") + e.what());
  } catch (...) {
    logger::Error("main", "unexpected failure");
  }
  return kExitFailure;
}
