#include "logger/rotating_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_clock.h"
#include "testing/scratch_dir.h"

namespace logger {
namespace {

using testing_support::ScratchDir;
namespace fs = std::filesystem;

// The fake clock starts at 2023-11-14T22:13:20Z.
constexpr char kFirstStamp[] = "2023-11-14T22-13-20.412";

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    clock_.Advance(std::chrono::milliseconds(412));
  }
  void TearDown() override { ::umask(old_umask_); }

  std::string LogPath() const { return dir_.File("log.log"); }

  // Names in the folder other than log.log, sorted.
  std::vector<std::string> Others() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      std::string name = e.path().filename().string();
      if (name != "log.log") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  ScratchDir dir_;
  testing_support::FakeClock clock_;
  mode_t old_umask_ = 0;
};

TEST_F(RotatingWriterTest, FirstLineCreatesFolderAndFileWithTheirModes) {
  std::string path = dir_.path() + "/a/b/log.log";
  RotatingWriter writer(path, RotatingWriter::kDefaultMaxSize, 2, &clock_);
  EXPECT_FALSE(fs::exists(dir_.path() + "/a")) << "the writer must open nothing before a line";

  ASSERT_TRUE(writer.Write("one\n").ok());
  ASSERT_TRUE(writer.Write("two\n").ok());

  EXPECT_EQ(ModeOf(dir_.path() + "/a"), 0744u);
  EXPECT_EQ(ModeOf(dir_.path() + "/a/b"), 0744u);
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(testing_support::ReadFile(path), "one\ntwo\n");
}

TEST_F(RotatingWriterTest, AppendsToExistingFileThatHasRoom) {
  dir_.Write("log.log", "old\n");
  RotatingWriter writer(LogPath(), 100, 2, &clock_);
  ASSERT_TRUE(writer.Write("new\n").ok());
  EXPECT_EQ(testing_support::ReadFile(LogPath()), "old\nnew\n");
  EXPECT_THAT(Others(), ::testing::IsEmpty());
}

TEST_F(RotatingWriterTest, FullFileIsRotatedBeforeTheFirstLine) {
  // Ten bytes short of the real maximum; a 20-byte line does not fit.
  const std::string old_content(RotatingWriter::kDefaultMaxSize - 10, 'x');
  dir_.Write("log.log", old_content);
  ::chmod(LogPath().c_str(), 0600);
  RotatingWriter writer(LogPath(), RotatingWriter::kDefaultMaxSize, 2, &clock_);

  const std::string line = "0123456789abcdefghi\n";
  ASSERT_EQ(line.size(), 20u);
  ASSERT_TRUE(writer.Write(line).ok());

  EXPECT_EQ(testing_support::ReadFile(LogPath()), line);
  std::string rotated = std::string("log-") + kFirstStamp + ".log";
  EXPECT_THAT(Others(), ::testing::ElementsAre(rotated));
  EXPECT_EQ(testing_support::ReadFile(dir_.File(rotated)), old_content);
  // The new file takes over the old one's mode.
  EXPECT_EQ(ModeOf(LogPath()), 0600u);
}

TEST_F(RotatingWriterTest, OpenFileRotatesOnlyWhenTheLineWouldExceedTheMaximum) {
  RotatingWriter writer(LogPath(), 20, 2, &clock_);
  ASSERT_TRUE(writer.Write("0123456789\n").ok());  // 11 bytes
  ASSERT_TRUE(writer.Write("abcdefgh\n").ok());    // 20: exactly full, no rotation
  EXPECT_THAT(Others(), ::testing::IsEmpty());

  ASSERT_TRUE(writer.Write("z\n").ok());
  EXPECT_EQ(testing_support::ReadFile(LogPath()), "z\n");
  EXPECT_THAT(Others(), ::testing::ElementsAre(std::string("log-") + kFirstStamp + ".log"));
}

// A writer beside another process's: it appends past the maximum and moves
// nothing until it may rotate.
TEST_F(RotatingWriterTest, HeldRotationAppendsPastTheMaximumUntilAllowed) {
  dir_.Write("log.log", "0123456789012345678\n");  // 20 bytes: full.
  RotatingWriter writer(LogPath(), 20, 2, &clock_);
  writer.SetRotation(RotatingWriter::Rotation::kHeld);
  ASSERT_TRUE(writer.Write("a\n").ok());
  ASSERT_TRUE(writer.Write("b\n").ok());
  EXPECT_EQ(testing_support::ReadFile(LogPath()), "0123456789012345678\na\nb\n");
  EXPECT_THAT(Others(), ::testing::IsEmpty());

  writer.SetRotation(RotatingWriter::Rotation::kAllowed);
  ASSERT_TRUE(writer.Write("c\n").ok());
  EXPECT_EQ(testing_support::ReadFile(LogPath()), "c\n");
  EXPECT_THAT(Others(), ::testing::ElementsAre(std::string("log-") + kFirstStamp + ".log"));
}

// Another process rotated the file: the next line goes to the new file at the
// path, not after the old one's end, and its size counts from there.
TEST_F(RotatingWriterTest, FileMovedAsideByAnotherProcessIsFollowed) {
  for (RotatingWriter::Rotation rotation :
       {RotatingWriter::Rotation::kHeld, RotatingWriter::Rotation::kAllowed}) {
    SCOPED_TRACE(rotation == RotatingWriter::Rotation::kHeld ? "held" : "allowed");
    fs::remove(LogPath());
    fs::remove(dir_.File("log-moved.log"));
    RotatingWriter writer(LogPath(), 100, 2, &clock_);
    writer.SetRotation(rotation);
    ASSERT_TRUE(writer.Write("before\n").ok());
    ASSERT_EQ(::rename(LogPath().c_str(), dir_.File("log-moved.log").c_str()), 0);
    dir_.Write("log.log", "other\n");

    ASSERT_TRUE(writer.Write("after\n").ok());

    EXPECT_EQ(testing_support::ReadFile(dir_.File("log-moved.log")), "before\n");
    EXPECT_EQ(testing_support::ReadFile(LogPath()), "other\nafter\n");
  }
}

TEST_F(RotatingWriterTest, LineLongerThanMaximumIsDroppedAndLaterLinesGoOn) {
  RotatingWriter writer(LogPath(), 10, 2, &clock_);
  EXPECT_FALSE(writer.Write("0123456789A").ok());
  EXPECT_FALSE(fs::exists(LogPath()));
  ASSERT_TRUE(writer.Write("012345678\n").ok());  // exactly the maximum
  EXPECT_EQ(testing_support::ReadFile(LogPath()), "012345678\n");
}

TEST_F(RotatingWriterTest, KeepsTheTwoNewestRotatedFilesByTheStampInTheirNames) {
  // A stray rotated-looking file whose stamp is old must go although it is the
  // newest on disk; files that are not rotated logs stay.
  dir_.Write("log-2001-01-01T00-00-00.000.log", "stray");
  dir_.Write("log-notastamp.log", "keep");
  dir_.Write("other.txt", "keep");

  RotatingWriter writer(LogPath(), 10, 2, &clock_);
  std::vector<std::string> stamps;
  for (int i = 0; i < 4; ++i) {  // the first line opens, three more rotate
    ASSERT_TRUE(writer.Write(std::string(9, static_cast<char>('a' + i)) + "\n").ok());
    if (i > 0) stamps.push_back("log-2023-11-14T22-13-2" + std::to_string(i) + ".412.log");
    clock_.Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(testing_support::ReadFile(LogPath()), "ddddddddd\n");
  EXPECT_THAT(Others(), ::testing::ElementsAre(stamps[1], stamps[2], "log-notastamp.log",
                                               "other.txt"));
  EXPECT_EQ(testing_support::ReadFile(dir_.File(stamps[2])), "ccccccccc\n");
}

TEST_F(RotatingWriterTest, FailedOpenDropsTheLineAndTheNextLineRetries) {
  // A regular file where the folder should be.
  std::string blocker = dir_.Write("logs", "not a folder");
  RotatingWriter writer(blocker + "/log.log", 100, 2, &clock_);
  EXPECT_FALSE(writer.Write("lost\n").ok());

  ASSERT_EQ(::unlink(blocker.c_str()), 0);
  ASSERT_TRUE(writer.Write("kept\n").ok());
  EXPECT_EQ(testing_support::ReadFile(blocker + "/log.log"), "kept\n");
}

}  // namespace
}  // namespace logger
