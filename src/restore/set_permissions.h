// Puts the recorded owner, group and permission bits back on an app's files
// after a restore or a rollback has written them, from the ownership record
// TmpBackupPath + "/app_file.info" that came with the archive. The record's
// values are outside input: each is checked before it reaches "sudo chown" or
// "sudo chmod", which run without a shell. Called from the run's main thread.
#pragma once

#include <string>
#include <string_view>

#include "config/functions.h"
#include "util/env.h"
#include "util/error.h"

namespace restore {

// For every recorded path of `app` that the settings list under its "files":
// chown owner:group when both are plain names (letters, digits, ".", "_", "-",
// not starting with "-"), then chmod when the text is one to four octal digits.
// Returns the outcome of the permission change of the last path handled (a
// rejected value counts as a failure); every other failure only reaches the
// log. A missing, unreadable or malformed record is logged and returned.
[[nodiscard]] util::Error setPermissions(const config::Settings& settings, const std::string& app,
                                         const util::Env& env);

// The checks a recorded value passes before it reaches chown or chmod: a plain
// user or group name, and one to four octal digits.
bool validName(std::string_view name);
bool validMode(std::string_view mode);

}  // namespace restore
