// The seams of one run, wired once in main: the clock, the command runner and
// the hub's fixed paths and endpoints. Operations that sleep, run commands or
// touch a fixed hub path take `const Env&`; tests build one from fakes.
#pragma once

#include "base/clock.h"
#include "base/command_runner.h"
#include "base/hub_paths.h"

namespace util {

struct Env {
  Clock* clock = &RealClock();
  CommandRunner* runner = &RealCommandRunner();
  config::HubPaths paths;
};

}  // namespace util
