// Names of users and groups from the system's databases, by id, with the
// re-entrant lookups (getpwuid_r, getgrgid_r), so any thread may call them.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace base {

// The name of the user `uid`. Fails with "getpwuid_r: <reason>" when the
// database cannot be read and "no user with id N" when it has no such user.
[[nodiscard]] Result<std::string> UserName(uid_t uid);

// The name of the group `gid`; the same failures with "getgrgid_r" and
// "no group with id N".
[[nodiscard]] Result<std::string> GroupName(gid_t gid);

}  // namespace base
