/*
 * Checks the file helpers against a real file system: making the working folders, copying one
 * file, emptying a folder and sweeping zip archives. Each test builds its tree in a fresh scratch
 * folder, calls the function, then compares the returned Error and what is left on disk.
 * RemoveFiles is exercised in two modes: given a path with ".zip" in it, it sweeps the storage
 * root, and given another path it empties that folder. Its tests also pin the log lines, which
 * show which mode ran and how far it got.
 */
#include "util/file_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/functions.h"
#include "testing/log_capture.h"

namespace util {
namespace {

using testing_support::CurrentUmask;
using testing_support::LogCapture;
using testing_support::ModeOf;
using testing_support::ReadFile;
using testing_support::ScratchDir;
using testing_support::WriteFile;

namespace fs = std::filesystem;

// Only fills in paths and creates nothing, so each test decides which folders exist. Both working
// folders sit directly below the storage root, which puts them within reach of a sweep.
config::Settings SettingsIn(const ScratchDir& root) {
  config::Settings s;
  s.ChecksumFile = root.path();
  s.TmpBackupPath = root / "backup";
  s.SnapshotFile = root / "snapshot";
  return s;
}

// Success does not prove that a folder exists: a plain file in its place also gives no error and
// keeps its content.
TEST(CreateFolders, CreatesOnlyWhatIsMissing) {
  enum class Before { kMissing, kFolder, kPlainFile, kParentMissing };
  struct Case {
    const char* name;
    Before before;
    bool snapshot;
    bool want_ok;
  } cases[] = {
      {"missing backup folder is made", Before::kMissing, false, true},
      {"missing snapshot folder is made", Before::kMissing, true, true},
      {"existing folder", Before::kFolder, false, true},
      {"plain file in its place", Before::kPlainFile, false, true},
      {"parent missing", Before::kParentMissing, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir root;
    config::Settings s = SettingsIn(root);
    // A reference, so that the parent-missing case below changes the very setting that the call
    // reads.
    std::string& target = c.snapshot ? s.SnapshotFile : s.TmpBackupPath;
    if (c.before == Before::kParentMissing) target = root / "absent/snapshot";
    if (c.before == Before::kFolder) {
      ASSERT_TRUE(fs::create_directory(target));
    }
    if (c.before == Before::kPlainFile) {
      ASSERT_TRUE(WriteFile(target, "x"));
    }

    Error e = c.snapshot ? CreateSnapshotFolder(s) : CreateBackupFolder(s);
    EXPECT_EQ(e.ok(), c.want_ok) << e.message();
    if (c.before == Before::kMissing) {
      EXPECT_TRUE(fs::is_directory(target));
      // The umask of the test process counts: with 022, 0775 becomes 0755.
      EXPECT_EQ(ModeOf(target), 0775 & ~CurrentUmask());
    }
    if (c.before == Before::kPlainFile) {
      EXPECT_EQ(ReadFile(target), "x");
    }
    if (c.before == Before::kParentMissing) {
      EXPECT_NE(e.message().find("No such file"), std::string::npos) << e.message();
      // Only the last path component is ever made; a missing parent is an error and stays missing.
      EXPECT_FALSE(fs::exists(root / "absent"));
    }
  }
}

// The source's mode 0600 differs from both expected results, so a copied mode would show. A new
// destination gets 0666 less the umask (0644 under 022), and an existing one keeps its 0640. The
// long source is 3 * 1024 + 17 + 3 = 3092 bytes, and "short" over a longer file shows that the old
// tail is cut off.
TEST(Copy, CopiesContentOnly) {
  struct Case {
    const char* name;
    std::string source;
    const char* existing;  // nullptr: the destination is new.
  } cases[] = {
      {"empty file", "", nullptr},
      {"several buffers and a tail", std::string(1024 * 3 + 17, 'q') + "end", nullptr},
      {"onto a longer file", "short", "a much longer earlier content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(WriteFile(dir / "src", c.source));
    ASSERT_EQ(::chmod((dir / "src").c_str(), 0600), 0);
    if (c.existing != nullptr) {
      ASSERT_TRUE(WriteFile(dir / "dst", c.existing));
      ASSERT_EQ(::chmod((dir / "dst").c_str(), 0640), 0);
    }
    Error e = Copy(dir / "src", dir / "dst");
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(ReadFile(dir / "dst"), c.source);
    EXPECT_EQ(ModeOf(dir / "dst"), c.existing ? 0640 : (0666 & ~CurrentUmask()));
  }
}

// The source must be opened before the destination is created, or a failed copy would leave an
// empty file behind.
TEST(Copy, MissingSourceLeavesDestinationAlone) {
  ScratchDir dir;
  Error e = Copy(dir / "absent", dir / "dst");
  EXPECT_EQ(e.message(), "open " + (dir / "absent") + ": No such file or directory");
  EXPECT_FALSE(fs::exists(dir / "dst"));
}

// A folder can be opened for reading, so the failure comes only at the first read, when the empty
// destination already exists.
TEST(Copy, FolderSourceFailsAtReadAfterCreatingDestination) {
  ScratchDir dir;
  ASSERT_TRUE(fs::create_directory(dir / "folder"));
  Error e = Copy(dir / "folder", dir / "dst");
  EXPECT_EQ(e.message(), "read " + (dir / "folder") + ": Is a directory");
  EXPECT_TRUE(fs::exists(dir / "dst"));
  EXPECT_EQ(fs::file_size(dir / "dst"), 0u);
}

TEST(RemoveFiles, EmptiesFolderWithSubfolders) {
  ScratchDir root;
  LogCapture log;
  config::Settings s = SettingsIn(root);
  std::string folder = s.TmpBackupPath;
  ASSERT_TRUE(fs::create_directories(folder + "/sub/deeper"));
  ASSERT_TRUE(WriteFile(folder + "/a", "1"));
  ASSERT_TRUE(WriteFile(folder + "/sub/deeper/b", "2"));
  // The link dangles until its target is written on the next line; the target lies outside the
  // emptied folder.
  fs::create_symlink(root / "outside", folder + "/link");
  ASSERT_TRUE(WriteFile(root / "outside", "kept"));

  Error e = RemoveFiles(s, folder);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(ReadFile(root / "outside"), "kept");  // A link is removed, not followed.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"<util> " + folder});
}

// A plain file is not deleted even though the call succeeds.
TEST(RemoveFiles, PlainFileAndMissingPath) {
  ScratchDir root;
  LogCapture log;
  config::Settings s = SettingsIn(root);
  ASSERT_TRUE(WriteFile(root / "plain", "stays"));
  Error e = RemoveFiles(s, root / "plain");
  EXPECT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(ReadFile(root / "plain"), "stays");

  e = RemoveFiles(s, root / "absent");
  EXPECT_EQ(e.message(), "open " + (root / "absent") + ": No such file or directory");
  // Only the two debug lines: the open failure is not logged here.
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"<util> " + (root / "plain"), "<util> " + (root / "absent")}));
}

// A name must end in lower-case ".zip" to be swept, at any depth, and an empty folder with such a
// name goes too. The path passed in merely contains ".zip": that starts the sweep, yet the folder
// itself and its content stay.
TEST(RemoveFiles, SweepRemovesArchivesBelowStorageRoot) {
  ScratchDir root;
  LogCapture log;
  config::Settings s = SettingsIn(root);
  // The sweep needs the backup folder to exist; without it nothing would be found and the test
  // would fail.
  ASSERT_TRUE(fs::create_directories(s.TmpBackupPath));
  ASSERT_TRUE(fs::create_directories(root / "old/deep"));
  ASSERT_TRUE(fs::create_directories(root / "empty.zip"));
  ASSERT_TRUE(fs::create_directories(root / "given.zip.d"));
  for (const char* name : {"zv-backup_20221209140503.zip", "b.ZIP", "c.zip.bak", "old/deep/d.zip",
                           "backup/e.zip", "given.zip.d/f.txt", "notzip"}) {
    ASSERT_TRUE(WriteFile(root / name, "x"));
  }

  Error e = RemoveFiles(s, root / "given.zip.d");
  ASSERT_TRUE(e.ok()) << e.message();
  for (const char* gone : {"zv-backup_20221209140503.zip", "old/deep/d.zip", "backup/e.zip",
                           "empty.zip"}) {
    EXPECT_FALSE(fs::exists(root / gone)) << gone;
  }
  for (const char* kept : {"b.ZIP", "c.zip.bak", "given.zip.d/f.txt", "notzip", "backup"}) {
    EXPECT_TRUE(fs::exists(root / kept)) << kept;
  }
  // Depth first, names in lexical order.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "<util> " + (root / "given.zip.d"), "<util> e.zip",
                             "<util> empty.zip", "<util> d.zip",
                             "<util> zv-backup_20221209140503.zip", "<util> Removed zip files"}));
}

// A folder named like an archive is removed only when empty. "a.zip" sorts before "b.zip", so its
// failure ends the walk first.
TEST(RemoveFiles, SweepStopsAtNonEmptyZipFolder) {
  ScratchDir root;
  LogCapture log;
  config::Settings s = SettingsIn(root);
  ASSERT_TRUE(fs::create_directories(s.TmpBackupPath));
  ASSERT_TRUE(fs::create_directories(root / "a.zip"));
  ASSERT_TRUE(WriteFile(root / "a.zip/inner", "x"));
  ASSERT_TRUE(WriteFile(root / "b.zip", "x"));

  Error e = RemoveFiles(s, "x.zip");
  EXPECT_FALSE(e.ok());
  EXPECT_NE(e.message().find("Directory not empty"), std::string::npos) << e.message();
  EXPECT_TRUE(fs::exists(root / "b.zip"));  // Later entries are not reached.
  std::vector<std::string> lines = log.Lines();
  // Stops here on a wrong count, since the lines below index into the vector.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "<util> a.zip");
  // The error is both logged and returned, after the name of the entry that caused it.
  EXPECT_EQ(lines[2], "<util> " + e.message());
  EXPECT_EQ(lines[3], "<util> Could not remove zip files");
}

// A missing backup folder turns the sweep into a successful no-op: the archive in the root
// survives, though the log still reports removal.
TEST(RemoveFiles, SweepWithoutBackupFolderFindsNothing) {
  ScratchDir root;
  LogCapture log;
  config::Settings s = SettingsIn(root);
  ASSERT_TRUE(WriteFile(root / "a.zip", "x"));
  Error e = RemoveFiles(s, ".zip");
  EXPECT_TRUE(e.ok()) << e.message();
  EXPECT_TRUE(fs::exists(root / "a.zip"));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"<util> .zip", "<util> Removed zip files"}));
}

// Calls the walk's callback directly with an entry error. It must look at that error before the
// entry, which is null here, and return success so that the walk goes on.
TEST(RemoveZipFiles, PassesOverUnreadableEntries) {
  ScratchDir root;
  ASSERT_TRUE(WriteFile(root / "a.zip", "x"));
  Error e = removeZipFiles(root / "a.zip", nullptr, Error::New("lstat failed"));
  EXPECT_TRUE(e.ok());
  EXPECT_TRUE(fs::exists(root / "a.zip"));
}

}  // namespace
}  // namespace util
