// The status mode, "stowline --status [--json]": what the last backup and the
// last restore did (from the run state file), whether the scheduled backup's
// timer is enabled and when it fires next (from systemd, when it is there), and
// how many backup archives the storage root holds, with their total size. It
// reads the configuration (for the storage root), the state file, the storage
// root's listing and the timer's properties, nothing else; it takes no lock,
// writes no file and no log line, so it answers beside a running backup.
#pragma once

#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "base/env.h"
#include "exit_status.h"

// The timer unit that the package installs for scheduled backups.
inline constexpr char kBackupTimerUnit[] = "stowline-backup.timer";

// `args` are the arguments after the program path, "--status" first, then
// optionally "--json" (one JSON object instead of text lines). The report goes
// to `out`; a configuration or state file that cannot be read is reported on
// `err`. Succeeds when the last backup succeeded; kNoGoodBackup when it
// failed or none was made; fails when the status cannot be read or the
// command line is wrong.
[[nodiscard]] Outcome startStatus(const std::vector<std::string>& args, const base::Env& env,
                                  std::ostream& out = std::cout, std::ostream& err = std::cerr);
