// The modes of everything stowline makes under the storage root and in the two
// working folders. A backup holds the hub's secrets (the core database, the
// Z-Wave network keys in the controller memory, app files readable only by
// their owner), so all of it is readable by the service user alone. The modes
// are passed to open and mkdir directly and the process's creation mask is
// left as it is: the hub tools that a run starts inherit that mask, and a
// stricter one could leave their output unreadable to the service user.
// The log folder and log.log are not covered: they hold no secret and the
// hub's tooling reads them.
#pragma once

#include <sys/types.h>

namespace stage {

inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

}  // namespace stage
