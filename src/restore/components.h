// The component operations of other modules that the pre-restore snapshot, the
// rollback and the component restore call: hub info, core database, controller
// memory, app data and ownership. A seam so that a test can replace one
// operation and keep the rest; every default forwards to the real operation.
// Holds no state of its own; used from the run's single thread.
#pragma once

#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace config {
struct Settings;
}

namespace restore {

class Components {
 public:
  virtual ~Components() = default;

  // hub.info and app.info into the folder chosen by `snapshot`.
  [[nodiscard]] virtual util::Error InitHubInfo(const config::Settings& settings, bool snapshot,
                                                const util::Env& env);
  [[nodiscard]] virtual util::Error GetAllAppVersions(const config::Settings& settings,
                                                      bool snapshot, const util::Env& env);
  // The core database, fetched from or handed back to the core service.
  [[nodiscard]] virtual util::Error GetQuorithDb(const config::Settings& settings, bool snapshot,
                                                 const util::Env& env);
  [[nodiscard]] virtual util::Error SetQuorithDb(const config::Settings& settings, bool snapshot,
                                                 const util::Env& env);
  // The Z-Wave controller memory, saved or written back.
  [[nodiscard]] virtual util::Error GetNVMBackup(const config::Settings& settings, bool snapshot,
                                                 const util::Env& env);
  [[nodiscard]] virtual util::Error SetNVMBackup(const config::Settings& settings, bool snapshot,
                                                 const util::Env& env);
  // Copies of the configured app files (the app-data backup).
  [[nodiscard]] virtual util::Error BackupApps(const config::Settings& settings, bool snapshot,
                                               const util::Env& env);
  // The ownership record of the configured app files, into the folder chosen by `snapshot`.
  [[nodiscard]] virtual util::Error GetFileInfo(const config::Settings& settings, bool snapshot,
                                                const util::Env& env);
  // Owners, groups and permission bits of one app's files, from the archive's record.
  [[nodiscard]] virtual util::Error SetPermissions(const config::Settings& settings,
                                                   const std::string& app, const util::Env& env);
  // The same for the rollback: `paths` of `app`, from the snapshot's own record.
  [[nodiscard]] virtual util::Error SetSnapshotPermissions(const config::Settings& settings,
                                                           const std::string& app,
                                                           const std::vector<std::string>& paths,
                                                           const util::Env& env);
};

// The real operations. Never destroyed.
Components& RealComponents();

}  // namespace restore
