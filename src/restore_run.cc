#include "restore_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "archive/zip_unpack.h"
#include "base/cleanup.h"
#include "base/stop_signal.h"
#include "base/strings.h"
#include "cloud/transfer.h"
#include "command_line.h"
#include "config/settings.h"
#include "exit_status.h"
#include "get_archive.h"
#include "journaled_run.h"
#include "logger/logging.h"
#include "modes.h"
#include "only_words.h"
#include "restore/component_restore.h"
#include "restore/put_back.h"
#include "restore/snapshot.h"
#include "site_sync.h"
#include "stage/free_space.h"
#include "stage/stage_folder.h"

namespace {

constexpr char kTag[] = "main";

const char* word(bool flag) { return flag ? "true" : "false"; }

// Whether `path` lies inside `folder`, after resolving links and dot segments.
bool liesInside(const std::string& path, const std::string& folder) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  const std::filesystem::path f = std::filesystem::weakly_canonical(folder, ec);
  if (ec) return false;
  auto [f_end, p_at] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
  return f_end == f.end() && p_at != p.end();
}

// The archive's own files of the components that the snapshot saves again
// from the hub: the best guess of how large the hub's current ones are.
bool isSnapshotComponent(const std::string& entry) {
  return entry == "quorith_storage.sqlite" || entry == "nvm2.zip" || entry == "nvm.bin" ||
         entry == "hub.info" || entry == "app.info";
}

// Before unpacking, and so before any service is stopped: the unpacked archive
// (its directory's sizes) and the snapshot's copies. Gives what the unpack may
// write, which it counts against what it really writes. An archive that cannot
// be read is left to the unpacking, which reports it; it may write nothing.
base::Result<uint64_t> checkRestoreSpace(const config::Settings& settings,
                                         const std::string& archive_path, const base::Env& env) {
  base::Result<std::vector<archive::ArchiveEntry>> entries = archive::ListArchive(archive_path);
  if (!entries) return 0;
  base::Result<uint64_t> unpacked = archive::DeclaredSize(*entries);
  if (!unpacked) return unpacked;
  uint64_t snapshot = stage::ListedFilesSize(settings).bytes;
  for (const archive::ArchiveEntry& entry : *entries) {
    if (isSnapshotComponent(entry.name)) snapshot = stage::AddBytes(snapshot, entry.size);
  }
  if (base::Error e = stage::CheckFreeSpace(
          {{settings.TmpBackupPath, *unpacked}, {settings.SnapshotFile, snapshot}}, *env.disk);
      !e.ok()) {
    return std::unexpected(e);
  }
  return *unpacked;
}

// Before anything is stopped: every app file of `list` that the restore will
// write, the archive's copy replacing the hub's file, must fit on its file
// system under the one replacement rule, after the snapshot has taken its
// copies of the app files `settings` lists.
base::Error checkPutBackRoom(const config::Settings& settings, const stage::StageFolder& archive,
                             const stage::RestoreList& list, const base::Env& env) {
  std::vector<stage::Replacement> files;
  for (const auto& [label, paths] : list) {
    if (restore::KindOf(label) != restore::ComponentKind::kApp) continue;
    for (const std::string& path : paths) {
      // A file the configuration does not name is refused, and so not written.
      if (!config::IsConfiguredFile(settings, label, path)) continue;
      struct stat saved {};
      if (::stat(archive.File(stage::StagedFileName(label, path)).c_str(), &saved) != 0) continue;
      struct stat now {};
      const bool exists = ::lstat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode);
      files.push_back({.path = path,
                       .old_size = exists ? static_cast<uint64_t>(now.st_size) : 0,
                       .new_size = static_cast<uint64_t>(saved.st_size)});
    }
  }
  return stage::CheckReplacements(
      files, {{settings.SnapshotFile, stage::ListedFilesSize(settings).bytes}}, *env.disk);
}

// Refuses an archive that lies inside one of `folders`: emptying the folder
// would remove it. Logs the refusal.
base::Error refuseInside(const std::string& archive, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    if (archive.empty() || !liesInside(archive, folder)) continue;
    base::Error e = base::Error::New("archive " + archive + " lies inside the working folder " +
                                     folder + "; move it elsewhere to restore it");
    logger::Error(kTag, e);
    return e;
  }
  return {};
}

// Names the archive in the log: a download by its file, a local archive with
// the command line (never the token).
void logArchive(const ArchiveSource& source, const std::vector<std::string>& args) {
  if (source.downloaded) {
    logger::Debug(kTag, "File " + source.path + " downloaded...");
    return;
  }
  if (source.path.empty()) return;
  std::vector<std::string> shown;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!IsTokenValue(args, i)) shown.push_back(args[i]);
  }
  logger::Debug(kTag, shown);
  logger::Debug(kTag, source.path);
}

// The working folder made and emptied (the run's first folder narrowed the
// storage folders; the archive brings the manifest), the space checked, the
// archive unpacked into it. Logs a failure.
base::Error unpackArchive(const config::Settings& settings, stage::StageFolder& folder,
                          const std::string& archive, const base::Env& env) {
  if (base::Error e = folder.Prepare({.narrow_storage = false, .manifest_line = nullptr});
      !e.ok()) {
    logger::Error(kTag, e);
    return e;
  }
  base::Result<uint64_t> allowed = checkRestoreSpace(settings, archive, env);
  if (!allowed) {
    logger::Error(kTag, allowed.error());
    return allowed.error();
  }
  stage::FileDigests digests;
  if (base::Error e = archive::UnzipInit(settings, archive, *allowed, &env, &digests); !e.ok()) {
    logger::Error(kTag, e);
    return e;
  }
  folder.TakeDigests(std::move(digests));
  return {};
}

// A safe point before the hub is changed: once a stop signal was noted, the
// step `next` is not begun. Logs why.
base::Error stopNoted(const char* next) {
  const int sig = base::StopSignal();
  if (sig == 0) return {};
  base::TakeStop();
  base::Error stopped = base::Error::New(std::string("stopped before ") + next +
                                         ": the run received " + base::SignalName(sig));
  logger::Error(kTag, stopped);
  return stopped;
}

// Empties the snapshot folder (unless a component still needs it for a mend),
// then the archive's; only the latter's failure counts.
base::Error removeWorkingFiles(stage::StageFolder& archive, stage::StageFolder& snapshot,
                               bool keep_snapshot) {
  if (keep_snapshot) {
    logger::Error(kTag, "the pre-restore snapshot in " + snapshot.path() +
                            " is kept: a component could not be put back from it");
  } else {
    base::IgnoreError(snapshot.Empty());
  }
  if (base::Error e = archive.Empty(); !e.ok()) {
    logger::Error(kTag, e);
    return e;
  }
  logger::Debug(kTag, "Removed all temporary files and folders");
  return {};
}

// The way through once the components were worked on: both working folders
// emptied, and the restore's `outcome` beside what that did.
RestoreFilesResult emptyAfterComponents(stage::StageFolder& archive,
                                        stage::StageFolder& snapshot, const base::Error& outcome,
                                        bool keep_snapshot) {
  if (base::Error e = removeWorkingFiles(archive, snapshot, keep_snapshot); !e.ok()) {
    logger::Error(kTag, "could not remove all temporary files");
    // The services of a rolled-back restore run again and the hub has to hear
    // of it: what was rolled back still counts, the cleanup comes after it.
    if (!outcome.ok()) return {.outcome = outcome, .cleanup = e};
    return {.error = e};
  }
  return {.outcome = outcome};
}

}  // namespace

namespace {

Outcome restoreAndSync(const config::Settings& settings, const std::vector<std::string>& args,
                       const base::Env& env) {
  logger::Debug(kTag, "Restoring files...");
  RestoreFilesResult restored = restoreFiles(settings, args, env);
  if (restored.already_reported) return Outcome::kFailed;
  if (!restored.error.ok()) {
    logger::Error(kTag, restored.error);
    return Outcome::kFailed;
  }
  // What was put back was rolled back on the signal, so the hub is as it was
  // and the site has nothing new to sync.
  if (base::StopSignal() != 0 && !restored.outcome.ok()) {
    logger::Error(kTag, restored.outcome);
    if (!restored.cleanup.ok()) logger::Error(kTag, restored.cleanup);
    return Outcome::kFailed;
  }
  if (base::Error e = sendSkyrellSync(env); !e.ok()) {
    logger::Error(kTag, e);
    if (!restored.outcome.ok()) logger::Error(kTag, restored.outcome);
    if (!restored.cleanup.ok()) logger::Error(kTag, restored.cleanup);
    return Outcome::kFailed;
  }
  logger::Info(kTag, "Sending sync request success!");
  // The services were restarted and peers rely on the sync, so it went out; the
  // hub's operator still has to hear that the archive was not restored.
  if (!restored.outcome.ok()) {
    logger::Error(kTag, restored.outcome);
    if (!restored.cleanup.ok()) logger::Error(kTag, restored.cleanup);
    return Outcome::kFailed;
  }
  return Outcome::kSucceeded;
}

// What the record names as the restored archive: the cloud reference, else the
// local archive the command line names (the rule of GetArchive), never the token.
std::string recordedArchive(const config::Settings& settings,
                            const std::vector<std::string>& args) {
  if (FromCloud(settings)) return settings.FileHref;
  return ArchiveArgument(args);
}

}  // namespace

Outcome startRestore(const config::Settings& settings, const std::vector<std::string>& args,
                     const base::Env& env) {
  const base::Result<std::vector<std::string>> only = OnlyWords(settings, args);
  return RunJournaled(
      settings, env,
      {.kind = "restore",
       .name = "Restore",
       .interrupted = ": what it had put back was rolled back to the pre-restore snapshot and "
                      "the services were started again",
       .open_failed = "",
       .narrowed = only && !only->empty()},
      [&](const base::Env& run_env) { return restoreAndSync(settings, args, run_env); },
      [&](RunRecord& record) {
        record.archive = recordedArchive(settings, args);
        // A cloud reference names no local file; a local archive may be gone by now.
        const bool local = !FromCloud(settings);
        std::error_code ec;
        const uintmax_t size =
            local && !record.archive.empty() ? std::filesystem::file_size(record.archive, ec) : 0;
        record.archive_size = ec ? 0 : static_cast<uint64_t>(size);
        record.components = base::JoinText(only.value_or(std::vector<std::string>{}), ", ");
      });
}

RestoreFilesResult restoreFiles(const config::Settings& settings,
                                const std::vector<std::string>& args, const base::Env& env) {
  // Every way out empties both working folders, except a failed download
  // (the run then ends at once and leaves them as they are), an archive inside
  // a working folder (which emptying would remove) and the way through,
  // which empties them itself and reports what that did. The failed step's
  // error is what counts; a cleanup failure is only logged.
  base::Cleanup clean_up([&settings] {
    if (!removeTempFiles(settings).ok()) {
      logger::Error(kTag, "could not remove all temporary files");
    }
  });

  logger::Debug(kTag, "Checking application arguments...");
  const bool from_cloud = FromCloud(settings);
  // Emptying a working folder would remove an archive that lies in it, so such
  // an archive is refused before either folder is touched.
  if (!from_cloud) {
    if (base::Error e = refuseInside(ArchiveArgument(args),
                                     {settings.TmpBackupPath, settings.SnapshotFile});
        !e.ok()) {
      clean_up.Cancel();
      return {.error = e};
    }
  }
  stage::StageFolder archive_folder = stage::StageFolder::Backup(settings);
  stage::StageFolder snapshot_folder = stage::StageFolder::Snapshot(settings);
  if (base::Error e = snapshot_folder.Prepare(
          {.narrow_storage = true, .manifest_line = "Checking checksum file..."});
      !e.ok()) {
    logger::Error(kTag, e);
    return {.error = e};
  }

  if (from_cloud) logger::Debug(kTag, "Downloading file from the cloud...");
  base::Result<ArchiveSource> source = GetArchive(settings, args, cloud::Download, env);
  if (!source) {
    logger::Error(kTag, source.error());
    clean_up.Cancel();
    return {.error = source.error(), .already_reported = true};
  }
  logArchive(*source, args);
  // A downloaded archive must survive the emptying of the working folder too.
  if (base::Error e = refuseInside(source->path, {settings.TmpBackupPath}); !e.ok()) {
    clean_up.Cancel();
    return {.error = e};
  }
  if (base::Error e = unpackArchive(settings, archive_folder, source->path, env); !e.ok()) {
    return {.error = e};
  }

  // Without a word that names a restore there is nothing to restore.
  const RestoreFlags flags = RestoreFlagsOf(args);
  logger::Debug(kTag, word(flags.force));
  logger::Debug(kTag, word(flags.component_restore));
  if (!flags.component_restore) {
    // Reporting success here would claim a restore that never happened.
    return {.error = base::Error::New("no restore mode given, nothing restored")};
  }

  // The archive is verified, and the room for what it puts back checked,
  // before anything on the hub is stopped: a word the archive does not hold,
  // a wrong digest or a file system too full ends the run with nothing changed.
  base::Result<std::vector<std::string>> only = OnlyWords(settings, args);
  if (!only) {
    logger::Error(kTag, only.error());
    return {.error = only.error()};
  }
  const stage::ChecksumCheck check =
      only->empty() ? archive_folder.Verify() : archive_folder.Verify(*only);
  if (!check.valid) {
    return {.error = base::Error::New("Wrong checksum and hence, aborting restore!")};
  }
  if (!only->empty()) {
    if (base::Error e = CheckArchiveHolds(*only, check.restore_list); !e.ok()) {
      logger::Error(kTag, e);
      return {.error = e};
    }
  }
  if (check.restore_list.empty()) {
    // An archive that names no component would restore nothing.
    return {.error = base::Error::New("Nothing to restore in the archive, aborting restore!")};
  }
  const config::Settings narrowed = only->empty() ? settings : NarrowedToWords(settings, *only);
  if (base::Error e = checkPutBackRoom(narrowed, archive_folder, check.restore_list, env);
      !e.ok()) {
    return {.error = e};
  }

  if (base::Error e = stopNoted("the pre-restore snapshot"); !e.ok()) return {.error = e};
  base::Error snapshot;
  if (only->empty()) {
    snapshot = restore::GetLocalSnapshot(snapshot_folder, flags.force, env);
  } else {
    // The same folder, seen through settings that hold the named apps alone.
    stage::StageFolder narrowed_snapshot = stage::StageFolder::Snapshot(narrowed);
    snapshot = restore::GetLocalSnapshot(narrowed_snapshot, flags.force, *only, env);
  }
  if (!snapshot.ok()) {
    logger::Error(kTag, "Services local snapshot failed");
    return {.error = snapshot};
  }

  if (base::Error e = stopNoted("the components"); !e.ok()) return {.error = e};

  restore::ComponentRestoreResult components =
      only->empty()
          ? restore::ZVApps(archive_folder, snapshot_folder, check.restore_list, env)
          : restore::ZVApps(archive_folder, snapshot_folder, check.restore_list,
                            restore::Scope::kNamed, env);
  if (components.attempted) {
    const size_t n = components.verified_files;
    logger::Info(kTag, std::to_string(n) + (n == 1 ? " file" : " files") +
                           " put back and verified against the archive's manifest");
  }
  // A component whose rollback failed keeps its record open and the snapshot
  // it needs, for the recovery to try again.
  const bool keep_snapshot = env.journal != nullptr && !env.journal->SettleComponents();
  if (!components.error.ok()) {
    logger::Error(kTag, components.error);
    // Services that could not be stopped mean that nothing was put back.
    if (!components.attempted) return {.error = components.error};
  }

  clean_up.Cancel();
  return emptyAfterComponents(archive_folder, snapshot_folder, restore::RestoreOutcome(components),
                              keep_snapshot);
}

base::Error removeTempFiles(const config::Settings& settings) {
  // Only the archive's folder is judged: a snapshot left behind is harmless.
  stage::StageFolder archive = stage::StageFolder::Backup(settings);
  stage::StageFolder snapshot = stage::StageFolder::Snapshot(settings);
  return removeWorkingFiles(archive, snapshot, /*keep_snapshot=*/false);
}
