// The component restore: puts the components of an unpacked and verified
// archive back onto the hub (core database, controller memory, app files), with
// the services stopped around the work, rolling back from the pre-restore
// snapshot where a component fails, and starting the services again after it.
// Blocks on child processes and the core service; use from the run's thread.
#pragma once

#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "restore/snapshot.h"

namespace restore {

// What the component restore reports. `error` is only about the services: the
// app services could not be stopped (then `attempted` is false and no component
// was touched), or the Z-Wave pair could not be started again at the end.
// Failures of single components are answered by a rollback and only logged.
struct [[nodiscard]] ComponentRestoreResult {
  bool attempted = false;
  base::Error error{};
  // Labels put back from the archive that stayed (not rolled back).
  std::vector<std::string> restored{};
  // Labels whose restore from the archive failed, in the order of visit.
  std::vector<std::string> failed{};
  // Labels that a rollback (full or single app) was run for.
  std::vector<std::string> rolled_back{};
  // One text per rollback that failed, naming what it could not put back.
  std::vector<std::string> rollback_failures{};
  // App files of `restored`, each put back and its written bytes proven to
  // be the archive's by the digest its manifest recorded.
  size_t verified_files = 0;
};

// Empty when every component of the list stayed put back. Otherwise the one
// line a person can act on: that the rollback failed and what it could not put
// back, or which components were rolled back and whether anything was restored.
[[nodiscard]] base::Error RestoreOutcome(const ComponentRestoreResult& result);

// Puts every component of `list` back from `archive` (the backup folder).
// Labels are visited in no promised order; a core database or controller
// memory failure rolls all of `list` back from `snapshot` and ends the visit,
// an app file failure rolls that app back.
ComponentRestoreResult ZVApps(const stage::StageFolder& archive,
                              const stage::StageFolder& snapshot,
                              const stage::RestoreList& list, const base::Env& env);

// The same within `scope` (see Scope): with kNamed, the Z-Wave pair is stopped
// and started again only when `list` holds "nvm", and a rollback reaches only
// the components and services of `list`. kWhole is the form above.
ComponentRestoreResult ZVApps(const stage::StageFolder& archive,
                              const stage::StageFolder& snapshot,
                              const stage::RestoreList& list, Scope scope,
                              const base::Env& env);

}  // namespace restore
