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

// The words that close a record that cannot be mended, as it is.
inline constexpr char kAcceptWord[] = "--accept";
inline constexpr char kAcceptCommand[] = "stowline --recover --accept";
// What an accepted run's snapshot folder is renamed to: the snapshot folder's
// name, this, and the UTC time of the acceptance ("snapshot.accepted-20270105T011200Z").
inline constexpr char kAcceptedSnapshotMark[] = ".accepted-";

// "--recover --accept": closes the open record without mending it, after the
// operator has looked at the hub. The state file records the run as killed
// and "accepted as it is" with what was left, the log says so under
// "recover", and a non-empty snapshot folder is renamed aside
// (kAcceptedSnapshotMark), where no run empties it, until the next good
// backup. A record that cannot even be read is closed the same way. Nothing
// open is fine.
[[nodiscard]] base::Error AcceptInterruptedRun(const config::Settings& settings,
                                               const base::Env& env);

// After a good backup: removes the snapshots that accepted runs set aside.
void RemoveAcceptedSnapshots(const config::Settings& settings);

// "--recover": MendInterruptedRun; succeeds when nothing was open or all of
// it was mended. "--recover --accept": AcceptInterruptedRun.
[[nodiscard]] Outcome startRecover(const config::Settings& settings,
                                   const std::vector<std::string>& args, const base::Env& env);
