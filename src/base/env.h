// The seams of one run, wired once in main: the clock, the command runner, the
// free space of the file systems, the random source and the hub's fixed paths
// and endpoints. Operations that sleep, run commands or
// touch a fixed hub path take `const Env&`; tests build one from fakes. The
// clock and the runner have no default: main names the real ones and a test
// names its own, so a forgotten field fails loudly instead of running real
// commands or real pauses.
#pragma once

#include "base/change_journal.h"
#include "base/clock.h"
#include "base/command_runner.h"
#include "base/disk_space.h"
#include "base/hub_paths.h"
#include "base/random.h"

namespace base {

struct Env {
  Clock* clock = nullptr;
  CommandRunner* runner = nullptr;
  // Asking the kernel for free space changes nothing, so it is the default.
  const DiskSpace* disk = &RealDiskSpace();
  // Drawing a number changes nothing either; a test fixes it to know the
  // names and ids a run draws.
  Random* random = &RealRandom();
  base::HubPaths paths;
  // Where a backup or a restore records its changes before it makes them;
  // none: nothing is recorded.
  ChangeJournal* journal = nullptr;
  // Where the updating progress line of a transfer, a packing or an unpacking
  // goes (main: standard error); it is shown only if this is a terminal, so a
  // test's -1, a pipe or the timer's journal see none of it.
  int progress_fd = -1;
};

}  // namespace base
