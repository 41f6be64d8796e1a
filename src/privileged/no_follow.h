// The file work of the root side, done on open descriptors: every path is
// resolved from "/" without following a link in any component, and a file is
// replaced by writing a temporary file beside it and renaming it over, so a
// link planted anywhere on the way is refused or replaced, never written
// through. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/file_io.h"

namespace privileged {

// How a call failed: refused (a link, a FIFO, a folder where a file belongs;
// nothing was changed) or failed (the system said no).
enum class Outcome { kDone, kRefused, kFailed };

struct FileResult {
  FileResult(Outcome o = Outcome::kDone, std::string m = {}, std::string digest = {})
      : outcome(o), message(std::move(m)), md5(std::move(digest)) {}

  Outcome outcome = Outcome::kDone;
  // Empty when done; otherwise one line naming the path and what is wrong.
  std::string message;
  // ReplaceFile when done: the MD5 of the bytes it wrote, as 32 lowercase hex
  // digits, taken from the very buffers that went to the new file.
  std::string md5;
};

// Opens the absolute `path` with `flags` (O_CLOEXEC is added), following no
// link in any component: openat2 with RESOLVE_NO_SYMLINKS, or a walk of
// O_NOFOLLOW|O_DIRECTORY opens on kernels without openat2. A link anywhere
// gives ELOOP; errno-style failures come back as a PosixError naming `path`,
// whose code is in `*err` when given.
[[nodiscard]] base::Result<base::UniqueFd> OpenNoFollow(const std::string& path, int flags,
                                                        int* err = nullptr);
// The walk alone, as OpenNoFollow does it without openat2; for tests.
[[nodiscard]] base::Result<base::UniqueFd> OpenByWalk(const std::string& path, int flags,
                                                      int* err = nullptr);

// The owner, group and mode a new or replaced file gets.
struct Ownership {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0644;
};

// Left free on the file system a file is written to: the reserve the tool's
// backup keeps for the hub (its core service's database shares the flash).
inline constexpr uint64_t kSpaceReserve = 8ull * 1024 * 1024;

// Tests use these to act at the worst moment of a replacement.
using AfterCheckHook = std::function<void()>;
struct ReplaceHooks {
  // Between the destination's check and the rename: swaps in a link.
  AfterCheckHook after_check;
  // Once the first bytes are written: a signal in the middle of the copy.
  AfterCheckHook after_first_write;
};

// Whether SIGTERM, SIGINT or SIGHUP waits, blocked, for this thread: the
// caller asked the root side to stop.
bool StopAsked();

// Replaces `destination` (absolute) with the content of the regular file open
// on `source`: a file beside it, unnamed (O_TMPFILE) until just before the
// rename where the file system allows, is written, given `owner` (or, when
// null, the existing destination's owner, group and mode, and root 0600 for a
// new one) with fchown/fchmod, synced, renamed over it, and the folder synced.
// Refused: a destination that is a link or not a regular file (with `owner`
// null, also one with more than one name, whose owner and mode would be
// another file's), a link in its folder's path, and a copy that does not fit
// beside the old content, or that grows the file into the last kSpaceReserve
// bytes free there (base::ReplacementFits). A source that changes size while it is copied, or a StopAsked()
// during the copy, fails it. No temporary file outlives the call. Done, the
// result's `md5` is the digest of what was written.
[[nodiscard]] FileResult ReplaceFile(int source, const std::string& destination,
                                     const Ownership* owner, const ReplaceHooks& hooks = {});

// What set-owner asks for a file: the owner and group, the mode, or both.
struct OwnershipRequest {
  std::optional<std::pair<uid_t, gid_t>> owner;
  std::optional<mode_t> mode;
  // The names asked for, for the refusal lines.
  std::string user_name, group_name;
};

// The users and groups a file may be given beyond those it or its folder has.
struct OwnerBounds {
  std::vector<uid_t> users;
  std::vector<gid_t> groups;
};

// Applies each half of `request` to the existing regular file `path` on its
// own: the owner and group only when each is the file's, its folder's (root
// excepted: uid or gid 0 only through `bounds`) or in `bounds`; the mode only when it adds no write bit for group or others that
// the file does not have and no set-id or sticky bit. A link, anything but a
// regular file, or a file with more than one name (a hard link could lead to
// any file of the file system) refuses both. Returns one result per problem,
// none when everything asked was done; the file is synced after a change.
[[nodiscard]] std::vector<FileResult> SetOwnership(const std::string& path,
                                                   const OwnershipRequest& request,
                                                   const OwnerBounds& bounds);

// Opens the regular file `path` for reading without following links; a link,
// a FIFO or a folder is refused.
[[nodiscard]] base::Result<base::UniqueFd> OpenRegularNoFollow(const std::string& path,
                                                               Outcome* why);

}  // namespace privileged
