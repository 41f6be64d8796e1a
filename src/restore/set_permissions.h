// Puts the recorded owner, group and permission bits back on an app's files
// after a restore or a rollback has written them, from the ownership record
// TmpBackupPath + "/app_file.info" that came with the archive. The record's
// values are outside input: each is checked before it reaches "sudo chown" or
// "sudo chmod", which run without a shell. Called from the run's main thread.
#pragma once

#include <string>

#include "base/env.h"
#include "base/error.h"
#include "config/functions.h"

namespace restore {

// For every recorded path of `app` that the settings list under its "files":
// chown owner:group when both are plain names (letters, digits, ".", "_", "-",
// not starting with "-"), then chmod when the text is one to four octal digits.
// Returns the outcome of the permission change of the last path handled (a
// rejected value counts as a failure); every other failure only reaches the
// log. A missing, unreadable or malformed record is logged and returned.
[[nodiscard]] util::Error setPermissions(const config::Settings& settings, const std::string& app,
                                         const util::Env& env);

}  // namespace restore
