/*
 * Carries a working folder from whatever an earlier run left to contents that can be checked. A
 * factory fixes the path and tags, Prepare clears the folder, the append methods add manifest
 * lines, and the Verify methods hold the files against them. File names derive from path_, while
 * taken_ describes the folder's present contents, so digests have to be handed over after the
 * emptying and before the verification.
 */
#include "stage/stage_folder.h"

#include <utility>

#include "config/settings.h"
#include "logger/logging.h"
#include "stage/files.h"
#include "stage/ownership_record.h"

namespace stage {
namespace {

// Readying a folder is a step of the run, and its progress lines are the run's.
constexpr char kRunTag[] = "main";

constexpr StageTags kBackupTags{.step = "backup", .gateway = "backup2", .apps = "services"};
constexpr StageTags kSnapshotTags{.step = "snapshot", .gateway = "snapshot2", .apps = "snapshot"};

}  // namespace

// Copies the path but keeps only pointers to the settings and tags: a later change of the
// configured path does not move a folder already made. The tags may be pointed at because they are
// constants of static duration.
StageFolder::StageFolder(const config::Settings& settings, Kind kind, std::string path,
                         const StageTags& tags)
    : settings_(&settings), kind_(kind), path_(std::move(path)), tags_(&tags) {}

StageFolder StageFolder::Backup(const config::Settings& settings) {
  return StageFolder(settings, Kind::kBackup, settings.TmpBackupPath, kBackupTags);
}

StageFolder StageFolder::Snapshot(const config::Settings& settings) {
  return StageFolder(settings, Kind::kSnapshot, settings.SnapshotFile, kSnapshotTags);
}

std::string StageFolder::File(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

std::string StageFolder::ManifestPath() const { return ManifestOf(path_); }

std::string StageFolder::OwnershipRecordPath() const { return File(kFileInfoName); }

base::Error StageFolder::Prepare(const Readying& readying) {
  if (readying.narrow_storage) NarrowStorageFolders(*settings_);
  if (base::Error e = CreateFolder(path_); !e.ok()) return e;
  // Files left by a run that ended early would otherwise be verified,
  // restored or appended to.
  logger::Debug(kRunTag, "Emptying the working folder " + path_ + "...");
  if (base::Error e = Empty(); !e.ok()) return e;
  // Without a progress line the folder stays empty and the call succeeds. When a manifest is begun
  // it has to follow the emptying, which would remove it with the other files.
  if (readying.manifest_line == nullptr) return {};
  logger::Debug(kRunTag, readying.manifest_line);
  return BeginManifest();
}

base::Error StageFolder::BeginManifest() { return CreateChecksumFile(ManifestPath()); }

base::Error StageFolder::AppendChecksum(const std::string& label, const std::string& path,
                                        const std::string& copy_path) {
  return WriteChecksum(ManifestPath(), label, path, copy_path);
}

base::Error StageFolder::AppendChecksumOf(const std::string& label,
                                          const std::string& recorded_path,
                                          const std::string& hashed_path) {
  return WriteChecksumStr(ManifestPath(), label, recorded_path, hashed_path);
}

ChecksumCheck StageFolder::Verify() const { return CheckChecksum(path_, {}, taken_); }

ChecksumCheck StageFolder::Verify(const std::vector<std::string>& only) const {
  return CheckChecksum(path_, only, taken_);
}

base::Error StageFolder::WriteOwnershipRecord() {
  return GetFileInfo(*settings_, OwnershipRecordPath());
}

base::Error StageFolder::Empty() {
  // Dropped before the removal starts, so a removal that fails halfway leaves no digest vouching
  // for a file that is gone.
  taken_.clear();
  return EmptyFolder(path_);
}

}  // namespace stage
