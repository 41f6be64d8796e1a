// A working folder of a run: the backup folder (TmpBackupPath), where a backup
// gathers the hub's components and a restore unpacks the archive, or the
// snapshot folder (SnapshotFile), where a restore saves the hub's current state
// before it changes anything. Which one it is is fixed when it is made, with
// the log tags its gathering steps write under; the folder's files (manifest,
// ownership record, staged copies) are named from its path alone. Holds a
// reference to the settings, which must outlive it. What writes into the
// folder needs it non-const: the gathering steps take a StageFolder&, the
// put-backs a const StageFolder&. Used from the run's main thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "stage/manifest.h"

namespace config {
struct Settings;
}

namespace stage {

// The tags the gathering steps log under, which the hub's log readers know
// per folder.
struct StageTags {
  const char* step;     // Hub info, controller memory: "backup" / "snapshot".
  const char* gateway;  // The gateway's own save: "backup2" / "snapshot2".
  const char* apps;     // The app files: "services" / "snapshot".
};

// What a run asks of StageFolder::Prepare beyond making and emptying the folder.
struct Readying {
  // The run's first folder narrows the storage root and both working folders
  // (NarrowStorageFolders); a later one finds them narrowed already.
  bool narrow_storage = true;
  // When set, the manifest is begun after this progress line (under "main");
  // a folder that an archive is unpacked into gets the archive's manifest.
  const char* manifest_line = nullptr;
};

class StageFolder {
 public:
  enum class Kind { kBackup, kSnapshot };

  static StageFolder Backup(const config::Settings& settings);
  static StageFolder Snapshot(const config::Settings& settings);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool IsSnapshot() const { return kind_ == Kind::kSnapshot; }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const StageTags& tags() const { return *tags_; }
  [[nodiscard]] const config::Settings& settings() const { return *settings_; }

  // path + "/" + name.
  [[nodiscard]] std::string File(std::string_view name) const;
  // The manifest, path + "/checksum.md5".
  [[nodiscard]] std::string ManifestPath() const;
  // The ownership record, path + "/app_file.info".
  [[nodiscard]] std::string OwnershipRecordPath() const;

  // Readies the folder for the run, in this order: the storage folders
  // narrowed (when asked), the folder made (0700, no parents) when missing,
  // emptied after the line "Emptying the working folder <path>..." under
  // "main", and the manifest begun (when asked). Stops at the first failure
  // and returns it; the run logs it.
  [[nodiscard]] base::Error Prepare(const Readying& readying);

  // Creates the manifest empty when it is missing (CreateManifest).
  [[nodiscard]] base::Error BeginManifest();
  // Appends a line to the manifest: WriteChecksum, WriteChecksumStr.
  [[nodiscard]] base::Error AppendChecksum(const std::string& label, const std::string& path,
                                           const std::string& copy_path);
  [[nodiscard]] base::Error AppendChecksumOf(const std::string& label,
                                             const std::string& recorded_path,
                                             const std::string& hashed_path);
  // The digests an unpack took of the files it wrote here: Verify uses them
  // instead of reading those files again. Emptying the folder drops them.
  void TakeDigests(FileDigests digests) { taken_ = std::move(digests); }

  // Verifies the folder's files against its manifest (CheckChecksum).
  [[nodiscard]] ChecksumCheck Verify() const;
  // Verifies only the manifest lines whose label is among `only` (every line
  // when it is empty).
  [[nodiscard]] ChecksumCheck Verify(const std::vector<std::string>& only) const;

  // Writes the ownership record of the configured app files (WriteFileInfo).
  [[nodiscard]] base::Error WriteOwnershipRecord();

  // Removes everything inside the folder (EmptyFolder); the folder remains.
  [[nodiscard]] base::Error Empty();

 private:
  StageFolder(const config::Settings& settings, Kind kind, std::string path, const StageTags& tags);

  const config::Settings* settings_;
  Kind kind_;
  std::string path_;
  const StageTags* tags_;
  FileDigests taken_;
};

}  // namespace stage
