#include "base/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/scratch_dir.h"

namespace base {
namespace {

using testing_support::ReadFile;
using testing_support::ScratchDir;

TEST(ReadWholeFile, ReadsEverythingAndNamesTheFailingPath) {
  ScratchDir dir;
  std::string big(200000, 'x');
  big[123456] = '\0';
  std::string path = dir.Write("big", big);
  Result<std::string> read = ReadWholeFile(path);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, big);

  Result<std::string> missing = ReadWholeFile(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + (dir / "missing") + ": No such file or directory");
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

  UniqueFd read_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only.valid());
  EXPECT_EQ(WriteAll(read_only.get(), "z", "write " + path).message(),
            "write " + path + ": Bad file descriptor");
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
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "the descriptor should be closed";

  UniqueFd released(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int kept = released.release();
  EXPECT_FALSE(released.valid());
  EXPECT_TRUE(released.Close("nothing").ok());
  EXPECT_NE(::fcntl(kept, F_GETFD), -1);
  ::close(kept);
}

}  // namespace
}  // namespace base
