/*
 * Checks the space rules at their exact limits, mostly against a FakeDiskSpace whose mounts give
 * each path a chosen number of free bytes. The table tests run a list of cases through
 * CheckFreeSpace and CheckReplacements and compare the error text, since the path and the figures
 * in it show which file system was judged and how the sum was made. Real files and the real disk
 * are used only where measuring them is the point. The fakes are local to a test or a case, so no
 * free space carries over between them.
 */
#include "stage/free_space.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "config/settings.h"
#include "testing/fake_disk_space.h"
#include "testing/scratch_dir.h"

namespace stage {
namespace {

using testing_support::FakeDiskSpace;

constexpr uint64_t kMiB = 1024 * 1024;

TEST(FreeSpace, NeedsAreSummedPerFileSystemWithOneReserveEach) {
  FakeDiskSpace disk;
  // With the reserve taken off, /flash has 12 MiB for needs and /flash/other has 1 MiB.
  disk.Mount("/flash", 20 * kMiB);
  disk.Mount("/flash/other", 9 * kMiB);  // A second file system mounted inside.
  struct Case {
    const char* name;
    std::vector<SpaceNeed> needs;
    std::string error;  // Empty: enough space.
  } cases[] = {
      {"fits", {{"/flash/backup", 5 * kMiB}, {"/flash", 7 * kMiB}}, ""},
      {"exactly the reserve left", {{"/flash/backup", 12 * kMiB}}, ""},
      {"one byte over",
       {{"/flash/backup", 6 * kMiB}, {"/flash", 6 * kMiB + 1}},
       "not enough free space in /flash/backup: the run needs 20971521 bytes (20.0 MiB, of them "
       "8.0 MiB kept free for the hub), 20971520 bytes (20.0 MiB) are free"},
      {"the inner file system is judged on its own",
       {{"/flash/backup", 10 * kMiB}, {"/flash/other/x", 2 * kMiB}},
       "not enough free space in /flash/other/x: the run needs 10485760 bytes (10.0 MiB, of them "
       "8.0 MiB kept free for the hub), 9437184 bytes (9.0 MiB) are free"},
      {"a file system that cannot be asked",
       {{"/nowhere", 1}},
       "free space of /nowhere: no file system for /nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error e = CheckFreeSpace(c.needs, disk);
    // The full text is compared. In the case one byte over, it names /flash/backup, the first path
    // given for that file system, although the need for /flash holds the extra byte.
    EXPECT_EQ(e.message(), c.error);
    EXPECT_EQ(e.ok(), c.error.empty());
  }
}

TEST(FreeSpace, RealFileSystemIsAskedForTheNearestExistingFolder) {
  testing_support::ScratchDir dir;
  base::Result<base::FilesystemSpace> here = base::RealDiskSpace().Query(dir.path());
  ASSERT_TRUE(here) << here.error().message();
  // None of these folders exist, so the query can only succeed by answering for a folder above
  // them, which must be on the same device as the scratch folder.
  base::Result<base::FilesystemSpace> missing = base::RealDiskSpace().Query(dir / "not/yet/made");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->device, here->device);
  EXPECT_GT(here->free, 0u);
}

TEST(FreeSpace, SumsThatDoNotFitAreRefused) {
  EXPECT_EQ(AddBytes(UINT64_MAX - 1, 5), UINT64_MAX);
  testing_support::FakeDiskSpace disk;
  disk.Mount("/hub", uint64_t{1} << 62);
  // The two needs and the reserve add up to exactly 2^64. Wrapped arithmetic would make that 0 and
  // let the run pass; the saturated sum is refused, and its decimal form begins with 184.
  base::Error e = CheckFreeSpace({{"/hub/a", UINT64_MAX - kStorageReserve}, {"/hub/b", 1}}, disk);
  EXPECT_EQ(e.message().substr(0, 50), "not enough free space in /hub/a: the run needs 184");
}

TEST(FreeSpace, ListedFilesAreMeasuredAsTheyAreNow) {
  testing_support::ScratchDir dir;
  ASSERT_TRUE(testing_support::WriteFile(dir / "a", std::string(1000, 'a')));
  ASSERT_TRUE(testing_support::WriteFile(dir / "b", std::string(24, 'b')));
  config::Settings s;
  // The missing file adds neither bytes nor count, and the app without a "files" list is passed
  // over, which leaves 1000 + 24 bytes in 2 files.
  s.Apps["one"]["files"] = {dir / "a", dir / "missing"};
  s.Apps["two"]["files"] = {dir / "b"};
  s.Apps["three"]["service"] = {"systemd"};
  ListedFiles listed = ListedFilesSize(s);
  EXPECT_EQ(listed.bytes, 1024u);
  EXPECT_EQ(listed.count, 2u);
}

TEST(FreeSpace, AStoppedWatchIsNoSpaceAndAFailedQueryIsNot) {
  testing_support::FakeDiskSpace disk;
  disk.Mount("/hub", kStorageReserve);  // Less than the reserve and two looks.
  SpaceWatch watch(disk, "/hub/a");
  // The very first call queries the disk, so it fails although nothing has been written yet.
  base::Error stopped = watch.Before(10);
  EXPECT_TRUE(stopped.IsNoSpace()) << stopped.message();
  EXPECT_EQ(stopped.message().substr(0, 65),
            "not enough free space in /hub/a: stopped writing the archive afte");
  EXPECT_EQ(watch.stopped(), stopped);

  // A query that fails is no verdict on the space.
  SpaceWatch unmounted(disk, "/elsewhere/a");
  // The path lies on no mount, so the error comes from the query and must not carry the no-space
  // kind.
  base::Error failed = unmounted.Before(10);
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(failed.IsNoSpace());
  EXPECT_EQ(failed.message().substr(0, 27), "free space of /elsewhere/a:");
}


// The replacements a restore will make, in their order, each under the one
// rule, with what each frees or takes left for the next; what the run writes
// first (its snapshot) takes its bytes from its own file system.
TEST(FreeSpace, ReplacementsFitInTheirOrderUnderTheOneRule) {
  const uint64_t reserve = kStorageReserve;
  struct Case {
    const char* name;
    std::vector<Replacement> files;
    std::vector<SpaceNeed> first;
    const char* refused;  // The start of the error; null when it fits.
  };
  const std::vector<Case> cases = {
      {"grows within the reserve", {{"/app/a", 1 * kMiB, 2 * kMiB}}, {},
       "not enough free space in /app to put back /app/a: it needs 9437184 bytes (9.0 MiB, of "
       "them 8.0 MiB kept free for the hub), 8388608 bytes (8.0 MiB) are free"},
      {"does not grow, less free than the reserve", {{"/app/a", 3 * kMiB, 3 * kMiB}}, {}, nullptr},
      {"does not grow, does not fit at all", {{"/app/a", 9 * kMiB, 9 * kMiB}}, {},
       "not enough free space in /app to put back /app/a: it needs 9437184 bytes (9.0 MiB), "
       "8388608 bytes (8.0 MiB) are free"},
      {"a new file", {{"/app/new", 0, 1}}, {}, "not enough free space in /app to put back /app/new"},
      {"what one frees the next may take",
       {{"/app/a", 4 * kMiB, 1 * kMiB}, {"/app/b", 1 * kMiB, 3 * kMiB}}, {}, nullptr},
      {"what one takes the next lacks",
       {{"/app/a", 0, 0}, {"/big/a", 1 * kMiB, 4 * kMiB}, {"/big/b", 1 * kMiB, 4 * kMiB}}, {},
       "not enough free space in /big to put back /big/b"},
      {"the snapshot takes its bytes first", {{"/big/a", 1 * kMiB, 2 * kMiB}},
       {{"/big/snapshot", 4 * kMiB}}, "not enough free space in /big to put back /big/a"},
      {"the snapshot elsewhere", {{"/big/a", 1 * kMiB, 2 * kMiB}},
       {{"/app/snapshot", 4 * kMiB}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDiskSpace disk;
    disk.Mount("/app", reserve);
    // /big has 12.5 MiB free. Two files that each grow by 3 MiB do not both fit: the first leaves
    // 9.5 MiB, and the second needs 3 + 8. A 4 MiB snapshot leaves 8.5 MiB, too little for growth
    // of 1 MiB, which needs 9.
    disk.Mount("/big", reserve + 4 * kMiB + kMiB / 2);
    base::Error e = CheckReplacements(c.files, c.first, disk);
    if (c.refused == nullptr) {
      EXPECT_TRUE(e.ok()) << e.message();
    } else {
      // Only the start is compared, so a case may leave out the byte figures and give just the
      // file that must be refused.
      EXPECT_TRUE(e.message().starts_with(c.refused)) << e.message();
    }
  }
}

}  // namespace
}  // namespace stage
