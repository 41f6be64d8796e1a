#include "backup_run.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "archive/local_archives.h"
#include "archive/zip_pack.h"
#include "backup/get_hub_info.h"
#include "backup/get_nvm.h"
#include "backup/get_quorith_db.h"
#include "backup/get_zv_apps.h"
#include "base/cleanup.h"
#include "base/secret_file.h"
#include "base/stop_signal.h"
#include "cloud/transfer.h"
#include "exit_status.h"
#include "journaled_run.h"
#include "logger/logging.h"
#include "recover_run.h"
#include "stage/free_space.h"
#include "stage/stage_folder.h"

namespace {

constexpr char kTag[] = "main";

// The folder named in the closing line. It is the hub's storage root, written
// as such whatever ChecksumFile holds, since the hub's own tools read this line.
constexpr char kStoredAt[] = "Backup file is stored at: /var/lib/zelvano/stowline/";

// One gathering step of backupFiles and the line written before it.
struct Step {
  const char* progress;
  std::function<base::Error()> run;
};

// Before anything is written: the reserve, and nothing more. What the archive
// will take is not known before it is written (data that compresses well
// gives a fraction of its sources), so the packing watches the free space as
// it writes instead, and stops before the reserve would be touched.
base::Error checkSpaceBeforeStart(const config::Settings& settings, const base::Env& env) {
  return stage::CheckFreeSpace({{settings.TmpBackupPath, 0}}, *env.disk);
}

// A run that ran out of space takes back what it wrote: the working folder's
// files (the archive has been removed by the packing already).
void discardWorkingFolder(stage::StageFolder& stage) {
  base::IgnoreError(stage.Empty());  // Best effort.
}

// A safe point: once a stop signal was noted, the step `next` is not begun.
// Logs why.
base::Error stopNoted(const char* next) {
  const int sig = base::StopSignal();
  if (sig == 0) return {};
  base::TakeStop();
  base::Error stopped = base::Error::New(std::string("stopped before \"") + next +
                                         "\": the run received " + base::SignalName(sig));
  logger::Error(kTag, stopped);
  return stopped;
}

}  // namespace

base::Result<GatheredBackup> backupFiles(const config::Settings& settings,
                                         const std::vector<std::string>& /*args*/,
                                         const base::Env& env) {
  stage::StageFolder stage = stage::StageFolder::Backup(settings);
  // The app files are packed where they live; this step only lists and checks them.
  backup::AppFiles app_files;
  const Step steps[] = {
      {"Creating checksum...", [&] { return stage.BeginManifest(); }},
      {"Initializing Pellarin info...", [&] { return backup::InitHubInfo(stage); }},
      {"Collecting Pellarin info...", [&] { return backup::GetAllAppVersions(stage, env); }},
      {"Starting NVM backup...", [&] { return backup::GetNVMBackup(stage, env); }},
      {"Starting Quorith database backup...", [&] { return backup::GetQuorithDb(stage, env); }},
      {"Starting zv services backup...",
       [&] {
         app_files = backup::OpenAppFiles(settings);
         return base::Error();
       }},
  };
  for (const Step& step : steps) {
    if (base::Error err = stopNoted(step.progress); !err.ok()) {
      discardWorkingFolder(stage);
      return std::unexpected(err);
    }
    logger::Debug(kTag, step.progress);
    if (base::Error err = step.run(); !err.ok()) {
      logger::Error(kTag, err);
      if (err.IsNoSpace() || base::StopSignal() != 0) discardWorkingFolder(stage);
      return std::unexpected(err);
    }
  }
  if (base::Error err = stopNoted("Packing the archive..."); !err.ok()) {
    discardWorkingFolder(stage);
    return std::unexpected(err);
  }

  // A run killed while it packs leaves a partial archive; the record says so.
  if (env.journal != nullptr) {
    if (base::Error err = env.journal->ArchivePacking(true); !err.ok()) {
      logger::Error(kTag, err);
      return std::unexpected(err);
    }
  }
  base::Result<std::string> name = archive::ZipInit(settings, env, std::move(app_files.files));
  if (!name) {
    logger::Error(kTag, name.error());
    // A packing cut by a signal has removed its archive; the staged files go too.
    if (name.error().IsNoSpace() || base::StopSignal() != 0) discardWorkingFolder(stage);
    return std::unexpected(name.error());
  }
  // The archive of a run that is ending on a signal does not count: it goes.
  if (base::Error err = stopNoted("Storing the archive..."); !err.ok()) {
    const std::string archive = settings.ChecksumFile + "/" + *name;
    if (std::remove(archive.c_str()) != 0) {
      logger::Error(kTag, base::PosixError("remove " + archive, errno));
    }
    discardWorkingFolder(stage);
    return std::unexpected(err);
  }
  if (env.journal != nullptr) {
    if (base::Error err = env.journal->ArchivePacking(false); !err.ok()) {
      logger::Error(kTag, err);
    }
  }
  if (base::Error err = stage.Empty(); !err.ok()) {
    logger::Error(kTag, err);
    return std::unexpected(err);
  }
  return GatheredBackup{.name = std::move(*name), .left_out = std::move(app_files.left_out)};
}

namespace {

// How runBackup ended, and what became of its archive.
struct BackupOutcome {
  Outcome status = Outcome::kFailed;
  std::string archive;  // The file name in ChecksumFile; "" when none was made.
  uint64_t archive_size = 0;
  bool uploaded = false;
  bool upload_cut = false;  // A stop signal ended the upload; the archive is kept.
  // The configured app files the archive lacks: the run still counts as
  // before, but the operator is shown what its archive does not hold.
  std::vector<std::string> left_out{};
};

// The token a backup uploads with: --jwt-token, else the content of the
// configured token file, which is how the scheduled backup gets one without a
// command line.
base::Result<std::string> backupToken(const config::Settings& settings) {
  if (!settings.JwtToken.empty()) return settings.JwtToken;
  return base::ReadSecretFile(settings.JwtTokenFile, 1);
}

uint64_t sizeOf(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

BackupOutcome runBackup(const config::Settings& settings, const std::vector<std::string>& args,
                        const base::Env& env) {
  // Refused for space: nothing has been written.
  if (base::Error err = checkSpaceBeforeStart(settings, env); !err.ok()) {
    logger::Error(kTag, err);
    logger::Error(kTag, "Backup FAILED");
    return {};
  }
  logger::Debug(kTag, "Creating backup folder...");
  // A backup that ended early leaves its manifest and staged files behind; the
  // manifest is appended to, so its stale lines would travel in this archive.
  // It is begun as the first gathering step, after the ownership record.
  stage::StageFolder stage = stage::StageFolder::Backup(settings);
  if (base::Error err = stage.Prepare({.narrow_storage = true, .manifest_line = nullptr});
      !err.ok()) {
    logger::Error(kTag, err);
    return {};
  }
  logger::Debug(kTag, "Reading application list...");
  if (base::Error err = stage.WriteOwnershipRecord(); !err.ok()) {
    logger::Error(kTag, err);
    return {};
  }

  base::Result<GatheredBackup> gathered = backupFiles(settings, args, env);
  if (!gathered) {
    logger::Error(kTag, "Backup FAILED");
    return {};
  }
  const std::string* name = &gathered->name;
  // An archive that may not be on the disk is no backup: it is never named,
  // sent, recorded or counted.
  if (base::Error err = archive::SyncArchive(settings.ChecksumFile + "/" + *name, *env.disk);
      !err.ok()) {
    logger::Error(kTag, err);
    ::unlink((settings.ChecksumFile + "/" + *name).c_str());
    logger::Error(kTag, "Backup FAILED");
    return {};
  }
  logger::Debug(kTag, "-----------------------");
  logger::Debug(kTag, kStoredAt + *name);
  const std::string archive = settings.ChecksumFile + "/" + *name;
  BackupOutcome outcome{.status = Outcome::kSucceeded,
                        .archive = *name,
                        .archive_size = sizeOf(archive),
                        .uploaded = false,
                        .left_out = std::move(gathered->left_out)};

  if (settings.JwtToken.empty() && settings.JwtTokenFile.empty()) {
    archive::PruneBackupArchives(settings, *name);
    return outcome;
  }
  // A token file that cannot be read fails the run as a refused upload does:
  // the archive stays, so the hub still has its backup.
  base::Result<std::string> token = backupToken(settings);
  if (!token) {
    logger::Error(kTag, token.error());
    archive::PruneBackupArchives(settings, *name);
    outcome.status = Outcome::kFailed;
    return outcome;
  }
  base::Cleanup wipe_token([&token] { base::WipeSecret(*token); });

  // The archive is removed only once the service has accepted it.
  if (base::Error err = cloud::Upload(settings.UploadPath, archive, *token, env); !err.ok()) {
    logger::Error(kTag, err);
    // The archive stays as if no token had been given, and counts as one kept.
    // An upload cut by a signal is no different: the hub keeps its backup.
    archive::PruneBackupArchives(settings, *name);
    outcome.status = Outcome::kFailed;
    outcome.upload_cut = base::StopSignal() != 0;
    return outcome;
  }
  logger::Debug(kTag, "Cloud upload is done");
  outcome.uploaded = true;
  if (std::remove(archive.c_str()) != 0) {
    logger::Error(kTag, base::PosixError("remove " + archive, errno));
    logger::Debug(kTag, "File was uploaded but not deleted from the hub");
  }
  return outcome;
}

}  // namespace

Outcome startBackup(const config::Settings& settings, const std::vector<std::string>& args,
                    const base::Env& env) {
  BackupOutcome outcome;
  // Its closing line is read once the body has ended, so the body may tell
  // what became of the archive.
  JournaledRun run{.kind = "backup",
                   .name = "Backup",
                   .interrupted =
                       ": the services it stopped were started again and no archive was kept",
                   .open_failed = "Backup FAILED"};
  return RunJournaled(
      settings, env, run,
      [&](const base::Env& run_env) {
        outcome = runBackup(settings, args, run_env);
        if (outcome.upload_cut) {
          run.interrupted = ": its upload was ended; the archive " + outcome.archive +
                            " is kept in the storage root";
        }
        // A good backup is what the operator of an accepted run waited for.
        if (outcome.status == Outcome::kSucceeded) RemoveAcceptedSnapshots(settings);
        return outcome.status;
      },
      [&](RunRecord& record) {
        record.archive = outcome.archive;
        record.archive_size = outcome.archive_size;
        record.archive_stored =
            outcome.archive.empty() ? "" : (outcome.uploaded ? "uploaded" : "kept");
        record.left_out = outcome.left_out;
      });
}
