/*
 * Exercises the file helpers on real files in a scratch folder, comparing contents read back and
 * exact error texts. Failures are provoked with missing paths, a folder and a read-only
 * descriptor. The handle's test asks the kernel whether a descriptor number is still open, not
 * just what the handle says.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/scratch_dir.h"

namespace base {
namespace {

using testing_support::CurrentUmask;
using testing_support::ReadFile;
using testing_support::ScratchDir;

TEST(ReadWholeFile, ReadsEverythingAndNamesTheFailingPath) {
  ScratchDir dir;
  // 200000 bytes exceed the reader's 65536-byte buffer, so several reads must be joined. The zero
  // byte shows that lengths are counted, not taken from a C string.
  std::string big(200000, 'x');
  big[123456] = '\0';
  std::string path = dir.Write("big", big);
  Result<std::string> read = ReadWholeFile(path);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, big);

  Result<std::string> missing = ReadWholeFile(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + (dir / "missing") + ": No such file or directory");
  // Opening a folder read-only succeeds on Linux; the read is what fails, hence the other call's
  // name in the message.
  Result<std::string> folder = ReadWholeFile(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message(), "read " + dir.path() + ": Is a directory");
}

TEST(WriteAll, WritesEverythingOrNamesTheContext) {
  ScratchDir dir;
  std::string path = dir / "out";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  std::string data(300000, 'y');
  EXPECT_TRUE(WriteAll(fd.get(), data, "write " + path).ok());
  EXPECT_TRUE(fd.Close("close " + path).ok());
  EXPECT_EQ(ReadFile(path), data);

  // Writing to a descriptor opened only for reading fails with EBADF, whatever the file's mode.
  UniqueFd read_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only.valid());
  EXPECT_EQ(WriteAll(read_only.get(), "z", "write " + path).message(),
            "write " + path + ": Bad file descriptor");
}

TEST(CreateEmptyIfMissing, CreatesOnlyWhatIsMissing) {
  ScratchDir dir;
  const std::string made = dir / "made";
  ASSERT_TRUE(CreateEmptyIfMissing(made, 0640).ok());
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // The kernel takes the umask's bits off the requested mode: 0640 under umask 077 becomes 0600.
  EXPECT_EQ(st.st_mode & 0777, 0640 & ~CurrentUmask());

  const std::string kept = dir.Write("kept", "content");
  ASSERT_TRUE(CreateEmptyIfMissing(kept, 0600).ok());
  EXPECT_EQ(ReadFile(kept), "content");

  const std::string unreachable = dir / "missing/file";
  Error e = CreateEmptyIfMissing(unreachable, 0600);
  // The status query finds no file; the create then names the path.
  EXPECT_EQ(e, PosixError("open " + unreachable, ENOENT));
  EXPECT_TRUE(e.IsNotFound());
}

TEST(UniqueFd, ClosesOnceOnEveryWayOut) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd owner(raw);
    UniqueFd moved(std::move(owner));
    EXPECT_FALSE(owner.valid());  // NOLINT(bugprone-use-after-move): what the move left behind.
    EXPECT_EQ(moved.get(), raw);
  }
  // fcntl gives -1 for a number that is not open. Nothing may open a descriptor between the
  // scope's end and this line, or the number could be in use again.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "the descriptor should be closed";

  UniqueFd released(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int kept = released.release();
  EXPECT_FALSE(released.valid());
  // After release there is nothing left to close, which counts as success.
  EXPECT_TRUE(released.Close("nothing").ok());
  // The released descriptor is still open and now belongs to the test, which closes it by hand.
  EXPECT_NE(::fcntl(kept, F_GETFD), -1);
  ::close(kept);
}

}  // namespace
}  // namespace base
