/*
 * Exercises the working folders on real scratch directories, checking file modes, leftovers, log
 * lines and error texts after each step. Most tests build settings whose two folders lie under one
 * temporary root, stage small files there and then prepare, empty or verify the folder. A
 * StageFolder points into the settings it was made from, so each test keeps those settings alive
 * beside it.
 */
#include "stage/stage_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/settings.h"
#include "testing/log_capture.h"
#include "testing/shell.h"

namespace stage {
namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::ModeOf;
using testing_support::ReadFile;
using testing_support::ScratchDir;
using testing_support::WriteFile;

// Despite its name, ChecksumFile holds the storage root here, and both working folders are direct
// children of it. No directory is made, so a test that needs one creates it or lets Prepare do so.
config::Settings SettingsIn(const std::string& root) {
  config::Settings s;
  s.ChecksumFile = root;
  s.TmpBackupPath = root + "/backup";
  s.SnapshotFile = root + "/snapshot";
  return s;
}

TEST(StageFolder, EachKindNamesItsFilesFromItsOwnPathWithItsTags) {
  ScratchDir root;
  config::Settings s = SettingsIn(root.path());
  struct Case {
    StageFolder folder;
    StageFolder::Kind kind;
    std::string path;
    std::vector<std::string> tags;  // step, gateway, apps
  } cases[] = {
      {StageFolder::Backup(s),
       StageFolder::Kind::kBackup,
       s.TmpBackupPath,
       {"backup", "backup2", "services"}},
      {StageFolder::Snapshot(s),
       StageFolder::Kind::kSnapshot,
       s.SnapshotFile,
       {"snapshot", "snapshot2", "snapshot"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.folder.kind(), c.kind);
    EXPECT_EQ(c.folder.IsSnapshot(), c.kind == StageFolder::Kind::kSnapshot);
    EXPECT_EQ(c.folder.path(), c.path);
    EXPECT_EQ(c.folder.ManifestPath(), c.path + "/checksum.md5");
    EXPECT_EQ(c.folder.OwnershipRecordPath(), c.path + "/app_file.info");
    EXPECT_EQ(c.folder.File("nvm2.zip"), c.path + "/nvm2.zip");
    // The tags are C strings; putting them into a vector of std::string makes the comparison go by
    // text and not by pointer.
    EXPECT_EQ((std::vector<std::string>{c.folder.tags().step, c.folder.tags().gateway,
                                        c.folder.tags().apps}),
              c.tags);
  }
}

// Readying: made when missing, emptied of what a run that ended early left,
// its manifest begun only when asked, the storage folders narrowed only when
// asked; the lines in that order.
TEST(StageFolder, PrepareMakesEmptiesAndBeginsWhatItIsAskedTo) {
  enum class Before { kMissing, kLeftovers };
  struct Case {
    const char* name;
    bool snapshot;
    Before before;
    Readying readying;
    bool want_manifest;
    bool want_root_narrowed;
  } cases[] = {
      {"backup folder left by a run",
       false,
       Before::kLeftovers,
       {.narrow_storage = true, .manifest_line = nullptr},
       false,
       true},
      {"snapshot folder made and begun",
       true,
       Before::kMissing,
       {.narrow_storage = true, .manifest_line = "Checking checksum file..."},
       true,
       true},
      {"a later folder of the run",
       false,
       Before::kLeftovers,
       {.narrow_storage = false, .manifest_line = nullptr},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir root;
    // Sets the root's mode outright, so that narrowing has something to change and its log line
    // can name 0755 whatever mode the scratch directory was made with.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    config::Settings s = SettingsIn(root.path());
    StageFolder folder = c.snapshot ? StageFolder::Snapshot(s) : StageFolder::Backup(s);
    // The leftovers include a nested folder and a manifest with a stale line, so the emptying has
    // to descend into subfolders and has to take the old manifest too.
    if (c.before == Before::kLeftovers) {
      ASSERT_TRUE(fs::create_directories(folder.path() + "/sub"));
      ASSERT_TRUE(WriteFile(folder.ManifestPath(), "stale\t/x\t0123\n"));
      ASSERT_TRUE(WriteFile(folder.path() + "/sub/staged", "old"));
      ASSERT_EQ(::chmod(folder.path().c_str(), 0700), 0);  // Only the root is wide.
    }
    // Capturing starts after the setup, so the lines compared below come from Prepare alone.
    LogCapture log;

    base::Error e = folder.Prepare(c.readying);

    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_TRUE(fs::is_directory(folder.path()));
    if (c.before == Before::kMissing) {
      EXPECT_EQ(ModeOf(folder.path()), 0700);
    }
    EXPECT_FALSE(fs::exists(folder.path() + "/sub"));
    EXPECT_EQ(fs::exists(folder.ManifestPath()), c.want_manifest);
    // A begun manifest is an empty file that its owner alone may read and write; the lines come
    // later, from the append methods.
    if (c.want_manifest) {
      EXPECT_EQ(ReadFile(folder.ManifestPath()), "");
      EXPECT_EQ(ModeOf(folder.ManifestPath()), 0600);
    }
    EXPECT_EQ(ModeOf(root.path()), c.want_root_narrowed ? 0700 : 0755);
    // Builds the exact sequence of lines. The first case expects three (narrowed, emptying, the
    // folder's path), the second four, with the manifest line last, and the third two, since it
    // neither narrows nor begins a manifest.
    std::vector<std::string> want;
    if (c.want_root_narrowed) {
      want.push_back("<util> narrowed folder " + root.path() + " from mode 0755 to 0700");
    }
    want.push_back("<main> Emptying the working folder " + folder.path() + "...");
    // Logged by the emptying itself, which is why it stands between the progress line and the
    // manifest line.
    want.push_back("<util> " + folder.path());
    if (c.readying.manifest_line != nullptr) {
      want.push_back(std::string("<main> ") + c.readying.manifest_line);
    }
    EXPECT_EQ(log.Lines(), want);
  }
}

// The first failure ends the readying: a folder that cannot be made is not
// emptied, and no manifest is begun.
TEST(StageFolder, PrepareStopsAtAFolderThatCannotBeMade) {
  ScratchDir root;
  config::Settings s = SettingsIn(root.path());
  // The parent "absent" does not exist, and the folder is made without its parents, so mkdir fails
  // with ENOENT.
  s.SnapshotFile = root / "absent/snapshot";
  StageFolder folder = StageFolder::Snapshot(s);
  LogCapture log;
  base::Error e =
      folder.Prepare({.narrow_storage = false, .manifest_line = "Checking checksum file..."});
  EXPECT_EQ(e.message(), "mkdir " + s.SnapshotFile + ": No such file or directory");
  // The parent must not appear as a side effect, and the log stays empty because the failure comes
  // before the emptying line; the error is handed back instead of logged.
  EXPECT_FALSE(fs::exists(root / "absent"));
  EXPECT_TRUE(log.Lines().empty());
}

// Emptying the backup folder of a storage root whose name holds ".zip" empties
// that folder, and only it: the archives kept in the root stay.
TEST(StageFolder, EmptyingUnderARootNamedLikeAnArchiveKeepsTheArchives) {
  ScratchDir top;
  // Here ".zip" sits in the middle of a directory name, so each path below the root contains it,
  // the working folder's included. Code that took such a path for an archive by searching for that
  // text would go wrong.
  const std::string root = top / "hub.zip.d";
  config::Settings s = SettingsIn(root);
  ASSERT_TRUE(fs::create_directories(s.TmpBackupPath));
  ASSERT_TRUE(WriteFile(root + "/zv-backup_20240101000000.zip", "kept archive"));
  ASSERT_TRUE(WriteFile(s.TmpBackupPath + "/nvm2.zip", "staged"));
  ASSERT_TRUE(WriteFile(s.TmpBackupPath + "/checksum.md5", "nvm\t/x\t0123\n"));
  StageFolder folder = StageFolder::Backup(s);

  ASSERT_TRUE(folder.Prepare({.narrow_storage = false, .manifest_line = nullptr}).ok());
  EXPECT_TRUE(fs::is_empty(s.TmpBackupPath));
  EXPECT_EQ(ReadFile(root + "/zv-backup_20240101000000.zip"), "kept archive");

  // Fills the folder again to call Empty directly, without the folder creation that Prepare puts
  // before it.
  ASSERT_TRUE(WriteFile(s.TmpBackupPath + "/quorith_storage.sqlite", "db"));
  ASSERT_TRUE(folder.Empty().ok());
  EXPECT_TRUE(fs::is_empty(s.TmpBackupPath));
  EXPECT_EQ(ReadFile(root + "/zv-backup_20240101000000.zip"), "kept archive");
}

// What the gathering steps write goes into the folder's own manifest, and the
// folder verifies against it.
TEST(StageFolder, AppendedLinesVerifyIntoTheRestoreList) {
  ScratchDir root;
  config::Settings s = SettingsIn(root.path());
  ASSERT_TRUE(fs::create_directories(s.SnapshotFile));
  StageFolder snapshot = StageFolder::Snapshot(s);
  ASSERT_TRUE(snapshot.BeginManifest().ok());
  ASSERT_TRUE(WriteFile(root / "hub.json", "state"));
  ASSERT_TRUE(WriteFile(snapshot.File("lights_hub.json"), "state"));
  ASSERT_TRUE(WriteFile(snapshot.File("quorith_storage.sqlite"), "db"));
  // The first line records the original's path and names the staged copy separately. The second
  // records "/storage.sqlite", where the component belongs, while the digest comes from the staged
  // file, so the test needs no file at that place.
  ASSERT_TRUE(
      snapshot.AppendChecksum("lights", root / "hub.json", snapshot.File("lights_hub.json")).ok());
  ASSERT_TRUE(
      snapshot
          .AppendChecksumOf("quorith", "/storage.sqlite", snapshot.File("quorith_storage.sqlite"))
          .ok());

  ChecksumCheck check = snapshot.Verify();
  EXPECT_TRUE(check.valid);
  // The list maps a label to the recorded paths, not to the staged copies: a restore needs to know
  // where the files go.
  EXPECT_EQ(check.restore_list,
            (RestoreList{{"lights", {root / "hub.json"}}, {"quorith", {"/storage.sqlite"}}}));
  // The backup folder has no manifest of its own yet.
  EXPECT_FALSE(StageFolder::Backup(s).Verify().valid);
}

}  // namespace
// A narrowed verification reads only the named lines: a damaged copy of a
// component it was not asked about neither fails it nor shows in its list.
TEST(StageFolder, VerifyingNamedLinesPassesOverTheOthers) {
  ScratchDir root;
  config::Settings s = SettingsIn(root.path());
  ASSERT_TRUE(fs::create_directories(s.TmpBackupPath));
  StageFolder archive = StageFolder::Backup(s);
  ASSERT_TRUE(archive.BeginManifest().ok());
  ASSERT_TRUE(WriteFile(archive.File("lights_hub.json"), "state"));
  ASSERT_TRUE(WriteFile(archive.File("quorith_storage.sqlite"), "db"));
  ASSERT_TRUE(archive.AppendChecksumOf("lights", "/hub.json", archive.File("lights_hub.json")).ok());
  ASSERT_TRUE(
      archive.AppendChecksumOf("quorith", "/storage.sqlite", archive.File("quorith_storage.sqlite"))
          .ok());
  // Overwrites the copy after its digest went into the manifest, so the "lights" line no longer
  // matches while the "quorith" line still does.
  ASSERT_TRUE(WriteFile(archive.File("lights_hub.json"), "damaged"));

  ChecksumCheck named = archive.Verify({"quorith"});
  EXPECT_TRUE(named.valid);
  EXPECT_EQ(named.restore_list, (RestoreList{{"quorith", {"/storage.sqlite"}}}));
  // Asking for the damaged label fails, and so does asking for no label in particular, which shows
  // that the first check passed because of its filter and not because the damage went unnoticed.
  EXPECT_FALSE(archive.Verify({"lights"}).valid);
  EXPECT_FALSE(archive.Verify().valid);
}

}  // namespace stage
