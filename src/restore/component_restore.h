// The component restore: puts the components of an unpacked and verified
// archive back onto the hub (core database, controller memory, app files), with
// the services stopped around the work, rolling back from the pre-restore
// snapshot where a component fails, and starting the services again after it.
// Blocks on child processes and the core service; use from the run's thread.
#pragma once

#include "base/env.h"
#include "base/error.h"
#include "restore/components.h"
#include "restore/snapshot.h"

namespace config {
struct Settings;
}

namespace restore {

// What the component restore reports. `error` is only about the services: the
// app services could not be stopped (then `attempted` is false and no component
// was touched), or the Z-Wave pair could not be started again at the end.
// Failures of single components are answered by a rollback and only logged.
struct [[nodiscard]] ComponentRestoreResult {
  bool attempted = false;
  util::Error error;
};

// Puts every component of `list` back from TmpBackupPath. Labels are visited in
// no promised order; a core database or controller memory failure rolls all of
// `list` back and ends the visit, an app file failure rolls that app back.
ComponentRestoreResult ZVApps(const config::Settings& settings, const util::RestoreList& list,
                              Components& components, const util::Env& env);
ComponentRestoreResult ZVApps(const config::Settings& settings, const util::RestoreList& list,
                              const util::Env& env);

}  // namespace restore
