// The seams of one run, wired once in main: the clock, the command runner, the
// free space of the file systems and the hub's fixed paths and endpoints. Operations that sleep, run commands or
// touch a fixed hub path take `const Env&`; tests build one from fakes.
#pragma once

#include "config/hub_paths.h"
#include "util/clock.h"
#include "util/command_runner.h"
#include "util/free_space.h"

namespace util {

struct Env {
  Clock* clock = &RealClock();
  CommandRunner* runner = &RealCommandRunner();
  const DiskSpace* disk = &RealDiskSpace();
  config::HubPaths paths;
};

}  // namespace util
