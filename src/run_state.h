// The outcome of the last backup and of the last restore, kept in one small JSON
// file in the storage root, "stowline-state.json", so that `stowline --status`
// can say what happened without reading the log. A backup or a restore records
// itself while it holds the run lock; the file is replaced in one step (a
// temporary file beside it, then a rename), so a reader without the lock sees
// the old content or the new, never a part. Stateless; any one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "base/error.h"

inline constexpr char kRunStateFile[] = "stowline-state.json";

// One run as recorded. Holds no secret: never the token.
struct RunRecord {
  std::string kind;     // "backup" or "restore"
  std::string started;  // UTC, "YYYY-MM-DDThh:mm:ssZ"
  std::string ended;
  int exit_status = 0;
  // The run's last error line, "<tag> text"; "" when it wrote none.
  std::string last_error;
  // The archive: a backup's file name; a restore's local archive path or cloud
  // reference. "" when there was none.
  std::string archive;
  uint64_t archive_size = 0;
  // A backup's archive: "uploaded", "kept" (in the storage root) or "" (none made).
  std::string archive_stored;
  // The run's first error line, which names the cause of a failure (the last
  // one is often a closing line such as "<main> Backup FAILED"); "" when none.
  std::string cause;
  // "" for a run that came to its own end; the signal's name ("SIGTERM") for
  // an orderly end on a signal; "killed" for a run that ended without any end
  // of its own, as the recovery found it.
  std::string interrupted;
  // What the recovery mended after a killed run, with the time:
  // "2027-01-02T08:00:00Z: started zipgateway, dunmire"; "" when nothing was.
  std::string mended;
  // The components a restore narrowed with --only covered, "quorith, app";
  // "" for a full restore (every component of its archive) and a backup.
  std::string components{};
  // A backup's configured app files that its archive lacks (they could not be
  // opened, or were no regular file), in configuration order; empty for a
  // restore and for a backup that left nothing out.
  std::vector<std::string> left_out{};

  bool operator==(const RunRecord&) const = default;
};

struct RunState {
  std::optional<RunRecord> backup;
  std::optional<RunRecord> restore;
};

// `t` as "YYYY-MM-DDThh:mm:ssZ".
[[nodiscard]] std::string UtcText(std::chrono::system_clock::time_point t);

// The record as one JSON object (keys "kind", "started", "ended", "exitStatus",
// "lastError", "archive", "archiveSize", "archiveStored", "cause",
// "interrupted", "mended", in that order, then "components" and "leftOut", an
// array of paths, each only when it is set).
[[nodiscard]] boost::json::object RunRecordJson(const RunRecord& record);

// The state in the storage root `root`. A missing file is an empty state; a
// file that cannot be read or is not a state is an error naming the file.
[[nodiscard]] base::Result<RunState> ReadRunState(const std::string& root);

// Replaces the entry of record.kind in the state file in `root`, keeping the
// other. The file (mode 0600) is written beside as a temporary, flushed to disk
// and renamed over the old one; on failure the old file is unchanged and the
// temporary removed. An unreadable old file is replaced, losing the other entry.
[[nodiscard]] base::Error RecordRun(const std::string& root, const RunRecord& record);

// Replaces `path` as RecordRun replaces the state file (a private temporary,
// synced, renamed over it), then syncs the folder, so that the new content is
// on the disk when this returns.
[[nodiscard]] base::Error ReplaceFileSynced(const std::string& path, const std::string& content);

// Syncs the folder that holds `path` (after a rename or an unlink in it).
[[nodiscard]] base::Error SyncFolderOf(const std::string& path);
