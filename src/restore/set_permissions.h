// Puts the recorded owner, group and permission bits back on an app's files:
// after the component restore from the ownership record of the backup folder,
// which came with the archive, after a rollback from the one the pre-restore
// snapshot took of the hub in the snapshot folder,
// so that a file's old content gets its old owner and mode back. The record's
// values are outside input: each is checked before it reaches the root side's
// set-owner (through sudo, without a shell), which checks them again. Called
// from the run's main thread.
#pragma once

#include <string>
#include <vector>

#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "config/settings.h"
#include "stage/stage_folder.h"

namespace restore {

// For every recorded path of `app` in the record of `archive` (the backup
// folder) that the settings list under its "files":
// the root side's set-owner with owner, group and mode when both names are
// plain (letters, digits, ".", "_", "-", not starting with "-") and the mode is
// one to four octal digits without set-id or sticky bits; nothing runs for an
// entry with a rejected value. Returns the outcome of the last path handled (a
// rejected value counts as a failure); every other failure only reaches the
// log. A missing, unreadable or malformed record is logged and returned.
[[nodiscard]] base::Error setPermissions(const stage::StageFolder& archive,
                                         const std::string& app, const base::Env& env);

// The rollback's form: for each of `paths` (the app's paths being put back
// from the snapshot), in order, the entry of the record of `snapshot`, checked
// and applied as above. A path the snapshot's record has no entry for keeps
// its owner and mode, with an error line. Returns the outcome of the last
// permission change made (success when none was); a missing, unreadable or
// malformed record is logged and returned, and nothing is changed.
[[nodiscard]] base::Error setSnapshotPermissions(const stage::StageFolder& snapshot,
                                                 const std::string& app,
                                                 const std::vector<std::string>& paths,
                                                 const base::Env& env);

// The checks a recorded value passes before it reaches chown or chmod: a plain
// user or group name, and one to four octal digits.
bool validName(std::string_view name);
bool validMode(std::string_view mode);
// A valid mode with a set-user-id, set-group-id or sticky bit: never restored.
bool hasSpecialBits(std::string_view mode);

}  // namespace restore
