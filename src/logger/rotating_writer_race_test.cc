// Two threads logging while the file rotates under them, through the writer
// and through the run's log operations. Run under ThreadSanitizer by
// scripts/tsan; without it they still check that no line is torn or mixed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "logger/logging.h"
#include "logger/rotating_writer.h"
#include "testing/fake_clock.h"
#include "testing/scratch_dir.h"

namespace logger {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;

// A clock that moves on a millisecond each time it is read, so every rotation
// gets a name of its own. FakeClock locks, so two threads may share it.
class SteppingClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point Now() override {
    clock_.Advance(std::chrono::milliseconds(1));
    return clock_.Now();
  }
  void SleepFor(std::chrono::nanoseconds d) override { clock_.SleepFor(d); }

 private:
  testing_support::FakeClock clock_;
};

// "thread <t> line <n> " padded with x to a fixed width, then LF.
std::string Line(int thread, int n) {
  std::string line = "thread " + std::to_string(thread) + " line " + std::to_string(n) + " ";
  line.resize(60, 'x');
  return line + "\n";
}

// Every file in `dir`: whole lines of the form Line() writes, none mixed with another.
void ExpectOnlyWholeLines(const std::string& dir, size_t max_size) {
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string text = testing_support::ReadFile(e.path().string());
    SCOPED_TRACE(e.path().string());
    EXPECT_LE(text.size(), max_size);
    ASSERT_EQ(text.size() % 61, 0u);
    for (size_t at = 0; at < text.size(); at += 61) {
      std::string line = text.substr(at, 61);
      EXPECT_TRUE(line.starts_with("thread ") && line.ends_with("x\n")) << line;
      EXPECT_EQ(line.find('\n'), 60u) << line;
    }
  }
}

TEST(RotatingWriterRace, TwoThreadsWritingWhileTheFileRotates) {
  ScratchDir dir;
  SteppingClock clock;
  // Ten lines to a file: a rotation every few writes of either thread.
  constexpr int64_t kMax = 61 * 10;
  RotatingWriter writer(dir.File("log.log"), kMax, 2, &clock);
  auto writeLines = [&writer](int thread) {
    for (int n = 0; n < 2000; ++n) {
      base::Error e = writer.Write(Line(thread, n));
      ASSERT_TRUE(e.ok()) << e.message();
    }
  };
  std::thread a(writeLines, 1);
  std::thread b(writeLines, 2);
  a.join();
  b.join();
  ASSERT_TRUE(writer.Write(Line(3, 0)).ok());

  // The current file and the two newest rotated ones are left.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 3u);
  ExpectOnlyWholeLines(dir.path(), kMax);
  std::string current = testing_support::ReadFile(dir.File("log.log"));
  EXPECT_TRUE(current.ends_with(Line(3, 0)));
}

TEST(LogRace, TwoThreadsLoggingWhileTheOutputIsReplaced) {
  ScratchDir dir;
  config::Settings settings;
  settings.LogFilePath = dir.path();
  settings.LogLevel = "debug";
  LogInit(settings);
  auto logLines = [](int thread) {
    for (int n = 0; n < 500; ++n) Info("race", Line(thread, n).substr(0, 60));
  };
  std::thread a(logLines, 1);
  std::thread b(logLines, 2);
  // The output is replaced while both log: a new writer takes over the file.
  for (int i = 0; i < 20; ++i) LogInit(settings);
  a.join();
  b.join();
  // Every line came out whole; none was torn by the switch.
  std::string text = testing_support::ReadFile(dir.File("log.log"));
  size_t lines = 0;
  for (size_t at = 0; at < text.size();) {
    size_t lf = text.find('\n', at);
    ASSERT_NE(lf, std::string::npos);
    std::string line = text.substr(at, lf - at);
    EXPECT_NE(line.find(" <race> thread "), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("x")) << line;
    ++lines;
    at = lf + 1;
  }
  EXPECT_EQ(lines, 1000u);
  settings.LogFilePath = "/dev/null/stowline-no-log";
  LogInit(settings);
}

}  // namespace
}  // namespace logger
