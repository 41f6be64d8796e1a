// The pre-restore snapshot and the rollback. GetLocalSnapshot saves the hub's
// current state into the snapshot folder with the backup's own
// gathering steps; SetAllLocalSnapshot and SetSingleLocalSnapshot put the
// components of a restore list back from that folder when the component restore
// fails, each component with PutBack. All calls block on child processes; use
// from the run's single thread.
#pragma once

#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "restore/put_back.h"
#include "stage/manifest.h"
#include "stage/stage_folder.h"

namespace restore {

// How far a restore or a rollback reaches around its list. kWhole, the full
// restore: the Z-Wave pair stops around any list, and a rollback stops every
// configured app's service. kNamed, a restore narrowed with --only: the pair
// stops only for a list that holds "nvm", and only the list's apps stop.
enum class Scope { kWhole, kNamed };

// Saves hub info, core database, controller memory, the app files' ownership
// record and the app files into `snapshot` and its manifest. `force`
// does not change what it does.
// Fails with the first failing component (hub info failures are only logged).
[[nodiscard]] base::Error GetLocalSnapshot(stage::StageFolder& snapshot, bool force,
                                           const base::Env& env);

// The same for a narrowed restore: the core database and the controller memory
// (and so the Z-Wave pair's stop) only when `words` names them, and the files
// and ownership of the apps of the folder's settings (narrowed to the named
// apps).
[[nodiscard]] base::Error GetLocalSnapshot(stage::StageFolder& snapshot, bool force,
                                           const std::vector<std::string>& words,
                                           const base::Env& env);

// Puts every component of `list` back from `snapshot` (an app's owners
// and modes from the snapshot's own ownership record), with the configured app
// services stopped around it. A component that cannot be put back is logged
// and passed over; a service that cannot be stopped (then nothing is put back)
// or started again is returned. The Z-Wave pair is left stopped for the
// caller to start.
[[nodiscard]] base::Error SetAllLocalSnapshot(const stage::StageFolder& snapshot,
                                              const stage::RestoreList& list,
                                              const base::Env& env);

// The same within `scope` (see Scope); kWhole is the form above.
[[nodiscard]] base::Error SetAllLocalSnapshot(const stage::StageFolder& snapshot,
                                              const stage::RestoreList& list, Scope scope,
                                              const base::Env& env);

// Puts one component back from `snapshot`, with its own service (if it
// has one) stopped around it. Errors as for SetAllLocalSnapshot.
[[nodiscard]] base::Error SetSingleLocalSnapshot(const stage::StageFolder& snapshot,
                                                 const std::string& label,
                                                 const std::vector<std::string>& paths,
                                                 const base::Env& env);

}  // namespace restore
