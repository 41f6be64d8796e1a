// The recovery of a run that ended without its orderly end (a SIGKILL, a power
// cut): it reads the open run journal, starts the services the run left
// stopped (apps in the order stopped, then the Z-Wave pair in its usual order),
// puts back from the kept pre-restore snapshot every component the restore had
// begun to change, removes a backup's partial archive, records the run as
// interrupted in the state file with what was mended, and closes the record.
// Runs with the run lock held, so the run that wrote the record has ended.
// "stowline --recover" runs it alone; every run that takes the lock runs it
// first. Main thread.
#pragma once

#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "exit_status.h"

namespace config {
struct Settings;
}
class RunJournal;

// Mends the open record in the storage root, if there is one; one info line
// per thing mended, under "recover". Fails, keeping the record open (and so
// the snapshot), when something could not be mended; the error says what.
[[nodiscard]] base::Error MendInterruptedRun(const config::Settings& settings,
                                             const base::Env& env);

// Starts the services `journal` still holds as stopped (env.journal must be
// `journal`): the apps in the order stopped, then zipgateway and, after its
// 10 s, dunmire. One info line and one `mended` entry per service started. A
// run's own end calls it too, for a stop that failed or was cut short.
void StartLeftStopped(const RunJournal& journal, const base::Env& env,
                      std::vector<std::string>& mended);

// "--recover": MendInterruptedRun; succeeds when nothing was open or all of
// it was mended.
[[nodiscard]] Outcome startRecover(const config::Settings& settings,
                                   const std::vector<std::string>& args, const base::Env& env);
