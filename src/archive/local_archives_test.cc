/*
 * Tests the name check, listing, pruning and syncing of backup archives, using real files in
 * scratch folders. The pruning tests compare two things after a call: the names left in the folder
 * and the captured log lines, in order. Syncing is checked first with a fake disk that records the
 * paths it is given, which shows the order and where it stops, and then with the real one.
 */
#include "archive/local_archives.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "testing/fake_disk_space.h"
#include "testing/log_capture.h"
#include "testing/scratch_dir.h"

namespace archive {
namespace {

using testing_support::LogCapture;
using testing_support::ScratchDir;

// The names in `dir`, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
  // Takes in files, folders and links alike. A directory iterator promises no order, so the names
  // are sorted before they are compared.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sets or clears the immutable flag: even root cannot remove such a file.
// False where the file system has no such flag (or the caller may not set it).
bool setImmutable(const std::string& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The present flags are read first so that only the immutable bit changes; writing that bit
  // alone would clear whatever else was set.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// The bad times sit just past a limit, such as hour 24, minute 60 and second 61, so a comparison
// off by one is caught. The stamps of 13 and 15 digits do the same for the length. The one with a
// plus sign has the right 14 characters and is stopped only by the digit check.
TEST(IsBackupArchiveName, OnlyTheExactNameWithATimeThatCanBe) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"zv-backup_20261215103000.zip", true},
      {"zv-backup_20240229235960.zip", true},   // leap day, leap second
      {"zv-backup_20230229103000.zip", false},  // no 29 February in 2023
      {"zv-backup_20261315103000.zip", false},  // month 13
      {"zv-backup_20261200103000.zip", false},  // day 0
      {"zv-backup_20261215243000.zip", false},  // hour 24
      {"zv-backup_20261215106000.zip", false},  // minute 60
      {"zv-backup_20261215103061.zip", false},  // second 61
      {"zv-backup_2026121510300.zip", false},   // 13 digits
      {"zv-backup_202612151030000.zip", false}, // 15 digits
      {"zv-backup_2026121510300a.zip", false},
      {"zv-backup_+2026121510300.zip", false},
      {"zv-backup_20261215103000.zip.part", false},
      {"zv-backup_20261215103000.ZIP", false},
      {"xzv-backup_20261215103000.zip", false},
      {"1765791000123456789.zip", false},  // a downloaded archive
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsBackupArchiveName(c.name), c.want);
  }
}

TEST(PruneBackupArchives, KeepsTheNewestOfItsOwnAndEverythingElse) {
  const std::string a1 = "zv-backup_20261210020000.zip";
  const std::string a2 = "zv-backup_20261211020000.zip";
  const std::string a3 = "zv-backup_20261212020000.zip";
  const std::string a4 = "zv-backup_20261213020000.zip";
  const std::string a5 = "zv-backup_20261214020000.zip";
  const std::string downloaded = "1765791000123456789.zip";
  // Right in form and length, but day 99 exists in no month, so pruning must leave it alone.
  const std::string bad_time = "zv-backup_20261299020000.zip";
  const std::string lock = "stowline-run.lock";
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> folders;  // with an archive's name too
    int keep;
    std::string just_made;
    // Oldest first, because the log lines are built from it and compared in order. In the mixed
    // case a1, a2 and a3 qualify and a4 is only a folder; with a3 just made and a limit of 2, one
    // other may stay, so a1 goes. With the clock set back, a1 is just made and a3, a4 and a5 are
    // the others; one of them may stay, so a3 and a4 go.
    std::vector<std::string> want_removed;
  } cases[] = {
      {"more than N", {a1, a2, a3, a4, a5}, {}, 2, a5, {a1, a2, a3}},
      {"exactly N", {a3, a4, a5}, {}, 3, a5, {}},
      {"fewer than N", {a4, a5}, {}, 3, a5, {}},
      {"0 keeps every archive", {a1, a2, a3, a4, a5}, {}, 0, a5, {}},
      {"1 keeps only the one just made", {a1, a2, a5}, {}, 1, a5, {a1, a2}},
      {"mixed with other files",
       {a1, a2, a3, downloaded, bad_time, lock, "notes.txt", "zv-backup_latest.zip"},
       {"backup", "snapshot", a4},
       2,
       a3,
       {a1}},
      // A clock set back makes the new archive look oldest; it stays all the same.
      {"just made is not the newest", {a1, a3, a4, a5}, {}, 2, a1, {a3, a4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir root;
    // In place before the call, at the level of the removal lines, so those are captured as well
    // as errors.
    LogCapture log("info");
    for (const std::string& f : c.files) root.Write(f, "archive " + f);
    for (const std::string& d : c.folders) std::filesystem::create_directory(root / d);
    config::Settings settings;
    settings.ChecksumFile = root.path();
    settings.KeepLocalBackups = c.keep;

    PruneBackupArchives(settings, c.just_made);

    // Starts from everything put into the folder and drops the expected removals, so both a file
    // wrongly removed and one wrongly kept fail the comparison. The set is sorted, as namesIn's
    // result is.
    std::set<std::string> want(c.files.begin(), c.files.end());
    want.insert(c.folders.begin(), c.folders.end());
    std::vector<std::string> want_lines;
    for (const std::string& r : c.want_removed) {
      want.erase(r);
      want_lines.push_back("<retention> Removed old local archive " + root.File(r) +
                           " (keepLocalBackups: " + std::to_string(c.keep) + ")");
    }
    EXPECT_EQ(namesIn(root.path()), std::vector<std::string>(want.begin(), want.end()));
    // Where nothing is to be removed, this also demands that nothing is logged.
    EXPECT_EQ(log.Lines(), want_lines);
  }
}

TEST(PruneBackupArchives, AFailedRemovalIsAnErrorLineAndTheRestGoesOn) {
  ScratchDir root;
  const std::string a1 = "zv-backup_20261210020000.zip";
  const std::string a2 = "zv-backup_20261211020000.zip";
  const std::string a3 = "zv-backup_20261212020000.zip";
  for (const std::string& f : {a1, a2, a3}) root.Write(f, "x");
  // Taking write permission from the folder would not stop root, so the flag is used to make the
  // removal fail under any user that can set it.
  if (!setImmutable(root / a1, true)) {
    GTEST_SKIP() << "this file system cannot make a file unremovable";
  }
  LogCapture log("info");
  config::Settings settings;
  settings.ChecksumFile = root.path();
  // With a3 just made and a limit of 1, both a1 and a2 are due. The protected a1 is the older, so
  // its failure comes first and a2 shows that the loop went on.
  settings.KeepLocalBackups = 1;

  PruneBackupArchives(settings, a3);
  // Cleared before the results are checked, because the scratch folder cannot be emptied while the
  // flag is set.
  EXPECT_TRUE(setImmutable(root / a1, false));

  // a1 is still there, and a3 was not taken in its place.
  EXPECT_EQ(namesIn(root.path()), (std::vector<std::string>{a1, a3}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "<retention> remove old local archive " + root.File(a1) +
                                 ": Operation not permitted",
                             "<retention> Removed old local archive " + root.File(a2) +
                                 " (keepLocalBackups: 1)"}));
}

TEST(ListBackupArchives, OldestFirstWithSizesAndAnUnreadableRootIsAnError) {
  ScratchDir root;
  // Written newest first, so the expected order cannot come from the order of creation. The
  // contents differ in length, which ties each size to its file.
  root.Write("zv-backup_20261212020000.zip", "333");
  root.Write("zv-backup_20261210020000.zip", "1");
  root.Write("1765791000123456789.zip", "downloaded");
  // The link has a valid name with a stamp between the two files, so if it were listed it would be
  // the second of three.
  std::filesystem::create_symlink(root / "zv-backup_20261210020000.zip",
                                  root / "zv-backup_20261211020000.zip");
  base::Result<std::vector<LocalArchive>> listed = ListBackupArchives(root.path());
  ASSERT_TRUE(listed) << listed.error().message();
  // Two of the four names remain: the downloaded archive fails the name check and the link is not
  // a regular file.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "zv-backup_20261210020000.zip");
  EXPECT_EQ((*listed)[0].size, 1u);
  EXPECT_EQ((*listed)[1].name, "zv-backup_20261212020000.zip");
  EXPECT_EQ((*listed)[1].size, 3u);

  // A root that cannot be opened must not look like one without archives.
  base::Result<std::vector<LocalArchive>> missing = ListBackupArchives(root / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "list " + root.File("missing") + ": No such file or directory");
}

// The archive's content first, then the folder that names it; the first
// failure is the answer and nothing after it is tried.
TEST(SyncArchive, SyncsTheArchiveThenItsFolder) {
  ScratchDir dir;
  const std::string archive = dir.Write("zv-backup_20261215045002.zip", "PK");
  testing_support::FakeDiskSpace disk;
  ASSERT_TRUE(SyncArchive(archive, disk).ok());
  EXPECT_EQ(disk.synced(), (std::vector<std::string>{archive, dir.path()}));

  testing_support::FakeDiskSpace failing;
  // Fails for any path it is given, so the single path recorded below shows that the folder was
  // not tried after the archive.
  failing.on_sync = [](const std::string& path) { return base::PosixError("fsync " + path, EIO); };
  EXPECT_EQ(SyncArchive(archive, failing), base::PosixError("fsync " + archive, EIO));
  EXPECT_EQ(failing.synced(), std::vector<std::string>{archive});

  // The kernel's side, for real.
  EXPECT_TRUE(SyncArchive(archive, base::RealDiskSpace()).ok());
  // Never written, so the real sync has nothing to open and must report that under the archive's
  // own path.
  const std::string missing = dir.File("zv-backup_20261215045003.zip");
  EXPECT_EQ(SyncArchive(missing, base::RealDiskSpace()),
            base::PosixError("fsync " + missing, ENOENT));
}

}  // namespace
}  // namespace archive
