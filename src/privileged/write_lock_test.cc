#include "privileged/write_lock.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/scratch_dir.h"

namespace privileged {
namespace {

using testing_support::ScratchDir;

TEST(WriteLockTest, MakesItsFolderRootsAloneAndHoldsTheLock) {
  ScratchDir dir;
  auto held = TakeWriteLock(dir / "lock", "put-back", std::chrono::seconds(1));
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ(testing_support::ModeOf(dir / "lock"), 0700);
  EXPECT_EQ(testing_support::ModeOf(dir / "lock/lock"), 0600);
  base::UniqueFd other(::open((dir / "lock/lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(other.valid());
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  *held = base::UniqueFd();
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
}

// Whoever could change the lock's folder or swap its file could let two
// writers in at once: such a lock is refused, not used.
TEST(WriteLockTest, RefusesALockOthersCouldChange) {
  const struct {
    const char* name;
    std::function<void(const std::string& folder)> plant;
    std::string line;  // After the folder's path.
  } rows[] = {
      {"folder is a link",
       [](const std::string& folder) {
         ASSERT_EQ(::mkdir((folder + ".real").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((folder + ".real").c_str(), folder.c_str()), 0);
       },
       " is a symbolic link or not a folder"},
      {"folder is a file",
       [](const std::string& folder) { testing_support::WriteWholeFile(folder, ""); },
       " is a symbolic link or not a folder"},
      {"folder of another user",
       [](const std::string& folder) {
         ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       },
       " is not root's alone to change"},
      {"folder others may write",
       [](const std::string& folder) {
         ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
       },
       " is not root's alone to change"},
      {"lock is a link",
       [](const std::string& folder) {
         ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
         ASSERT_EQ(::symlink("/etc/passwd", (folder + "/lock").c_str()), 0);
       },
       "/lock is a symbolic link"},
      {"lock is a FIFO",
       [](const std::string& folder) {
         ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
         ASSERT_EQ(::mkfifo((folder + "/lock").c_str(), 0600), 0);
       },
       "/lock is not a regular file"},
      {"lock has a second name",
       [](const std::string& folder) {
         ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
         testing_support::WriteWholeFile(folder + "/lock", "");
         ASSERT_EQ(::link((folder + "/lock").c_str(), (folder + ".second").c_str()), 0);
       },
       "/lock has more than one name (a hard link)"},
      {"lock of another user",
       [](const std::string& folder) {
         ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
         testing_support::WriteWholeFile(folder + "/lock", "");
         ASSERT_EQ(::chown((folder + "/lock").c_str(), 65534, 65534), 0);
       },
       "/lock is not root's alone to change"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ScratchDir dir;
    const std::string folder = dir / "lock";
    r.plant(folder);
    auto held = TakeWriteLock(folder, "put-back", std::chrono::seconds(1));
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().outcome, Outcome::kRefused);
    const bool of_file = r.line.starts_with("/lock");
    EXPECT_EQ(held.error().message, (of_file ? "lock " : "lock folder ") + folder + r.line);
  }
}

}  // namespace
}  // namespace privileged
