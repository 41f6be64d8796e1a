// The one lock that the root side's verbs writing to a file system hold from
// their space check to their rename (and, for the Z-Wave tools, until their
// private copy is gone): each call checks the reserve against what the calls
// before it left, not against a file system that a parallel call is filling.
// An flock on a root-owned file in a folder only root may change. Single-threaded.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "base/file_io.h"
#include "privileged/no_follow.h"

namespace privileged {

// Where the lock lives on the hub: a folder of its own under /run, made when
// missing (gone at every boot, as no lock outlives its process anyway).
inline constexpr char kWriteLockFolder[] = "/run/stowline-root";
inline constexpr char kWriteLockName[] = "lock";

// Tests only: told once, the first time the lock is found held by another call.
using LockWaitHook = std::function<void()>;

// Takes the lock `folder`/lock: held until the returned descriptor closes.
// `folder` is made 0700 root when missing; a folder that is a link, is not a
// folder, is not root's or may be written by group or others, and a lock file
// that is a link, is not a regular file, is not root's or has more than one
// name, are refused. Waits up to `limit` for a call holding it; the wait, and
// a stop asked for meanwhile (SIGTERM, SIGINT, SIGHUP, taken here), fail.
// `verb` names the call in the lines.
// The error is the refusal or failure, with its line.
[[nodiscard]] std::expected<base::UniqueFd, FileResult> TakeWriteLock(
    const std::string& folder, const std::string& verb, std::chrono::seconds limit,
    const LockWaitHook& on_wait = {});

}  // namespace privileged
