// The working folders of a test's settings, made afresh at each call, so that a
// test may change the settings (a missing folder, another path) just before it
// hands a folder on. The settings must outlive this.
#pragma once

#include <optional>

#include "config/settings.h"
#include "stage/stage_folder.h"

namespace testing_support {

class StageFolders {
 public:
  explicit StageFolders(const config::Settings& settings) : settings_(&settings) {}

  stage::StageFolder& Backup() {
    return backup_.emplace(stage::StageFolder::Backup(*settings_));
  }
  stage::StageFolder& Snapshot() {
    return snapshot_.emplace(stage::StageFolder::Snapshot(*settings_));
  }
  // For a table that runs each case in one of the two folders.
  stage::StageFolder& Either(bool in_snapshot) { return in_snapshot ? Snapshot() : Backup(); }

 private:
  const config::Settings* settings_;
  std::optional<stage::StageFolder> backup_;
  std::optional<stage::StageFolder> snapshot_;
};

}  // namespace testing_support
