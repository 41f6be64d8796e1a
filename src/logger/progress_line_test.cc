/*
 * Checks the progress text as a pure function, then the line itself against a pseudo-terminal, a
 * pipe and no descriptor. A fake clock moves only when a test advances it, so rates, waiting times
 * and the moments of drawing are exact.
 */
#include "logger/progress_line.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "testing/fake_clock.h"
#include "testing/pty.h"

namespace logger {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint64_t kMiB = 1024 * 1024;

// Time left is the remaining bytes over the rate, rounded up. For "minutes left", 990 MiB at 1
// MiB/s are 990 s, or 16 min 30 s; for "part of a second left", 1 MiB at 3 MiB/s is a third of a
// second and reads 1 s.
TEST(ProgressText, SaysDoneOfTotalRateAndTimeLeft) {
  const struct {
    const char* name;
    uint64_t done, total;
    std::chrono::nanoseconds elapsed;
    const char* want;
  } cases[] = {
      {"nothing yet", 0, 4 * kMiB, seconds(0), "download 0 B of 4.0 MiB (0%)"},
      {"no time yet", 512, 4 * kMiB, seconds(0), "download 512 B of 4.0 MiB (0%)"},
      {"a quarter in two seconds", kMiB, 4 * kMiB, seconds(2),
       "download 1.0 MiB of 4.0 MiB (25%), 512.0 KiB/s, 6 s left"},
      {"minutes left", 10 * kMiB, 1000 * kMiB, seconds(10),
       "download 10.0 MiB of 1000.0 MiB (1%), 1.0 MiB/s, 16 min 30 s left"},
      {"hours left", kMiB, 8ull * 1024 * kMiB, seconds(1),
       "download 1.0 MiB of 8.0 GiB (0%), 1.0 MiB/s, 2 h 16 min left"},
      {"part of a second left", 3 * kMiB, 4 * kMiB, seconds(1),
       "download 3.0 MiB of 4.0 MiB (75%), 3.0 MiB/s, 1 s left"},
      {"all done", 4 * kMiB, 4 * kMiB, milliseconds(500), "download 4.0 MiB of 4.0 MiB (100%), 8.0 MiB/s"},
      {"more than the total", 5 * kMiB, 4 * kMiB, seconds(1),
       "download 5.0 MiB of 4.0 MiB (100%), 5.0 MiB/s"},
      {"unknown total", 3 * kMiB / 2, 0, seconds(3), "download 1.5 MiB, 512.0 KiB/s"},
      {"unknown total, nothing yet", 0, 0, seconds(3), "download 0 B"},
      {"bytes below a KiB", 1000, 0, seconds(1), "download 1000 B, 1000 B/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProgressText("download", c.done, c.total, c.elapsed), c.want);
  }
}

using testing_support::Pty;

TEST(ProgressLine, ATerminalSeesOneLineRewrittenAFewTimesASecondAndEnded) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  testing_support::FakeClock clock;
  ProgressLine line(pty.terminal(), &clock, "upload", 4 * kMiB);
  ASSERT_TRUE(line.shown());

  line.Add(kMiB);  // Within the first interval: nothing yet.
  clock.Advance(seconds(1));
  // 2 MiB after one second: 2.0 MiB/s, with 1 s left for the other 2 MiB.
  line.Add(kMiB);  // Drawn.
  clock.Advance(kProgressInterval / 2);
  // Not drawn, but counted: the closing text must show 3 MiB.
  line.Add(kMiB);  // Too soon after the last drawing.
  // Brings the clock to exactly two seconds after the start, so the closing rate is 3 MiB / 2 s =
  // 1.5 MiB/s.
  clock.Advance(seconds(1) - kProgressInterval / 2);
  line.Finish();
  line.Finish();  // Once only.

  EXPECT_EQ(pty.ReadUntil("\n"),
            "\rupload 2.0 MiB of 4.0 MiB (50%), 2.0 MiB/s, 1 s left\x1b[K"
            "\rupload 3.0 MiB of 4.0 MiB (75%), 1.5 MiB/s, 1 s left\x1b[K\n");
}

TEST(ProgressLine, ShortWorkShowsNothingAtAll) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  testing_support::FakeClock clock;
  {
    ProgressLine line(pty.terminal(), &clock, "packing", kMiB);
    // No time has passed, so nothing is drawn, and the destructor must then write no newline
    // either.
    line.Add(kMiB);
  }
  // The next line is the only thing the terminal gets.
  ProgressLine next(pty.terminal(), &clock, "unpacking", 0);
  clock.Advance(seconds(1));
  // A full second is past the first interval, so this draws at once; Finish repeats the same text
  // and adds the newline.
  next.Add(10);
  next.Finish();
  EXPECT_EQ(pty.ReadUntil("\n"),
            "\runpacking 10 B, 10 B/s\x1b[K\runpacking 10 B, 10 B/s\x1b[K\n");
}

TEST(ProgressLine, APipeOrNoDescriptorGetsNothing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  base::UniqueFd read_end(fds[0]), write_end(fds[1]);
  testing_support::FakeClock clock;
  for (int fd : {write_end.get(), -1}) {
    ProgressLine line(fd, &clock, "download", 4 * kMiB);
    EXPECT_FALSE(line.shown());
    // A second between the calls is long enough for a terminal to get a drawing from each.
    for (int i = 0; i < 4; ++i) {
      clock.Advance(seconds(1));
      line.Add(kMiB);
    }
    line.Finish();
  }
  // With the last write end closed, read returns 0 on an empty pipe instead of blocking; a stray
  // byte would make it positive.
  write_end = base::UniqueFd();
  char buf[64];
  EXPECT_EQ(::read(read_end.get(), buf, sizeof buf), 0);
}

// Workers of a packing add their bytes at once; none is lost and the line
// stays whole.
TEST(ProgressLine, AddsFromManyThreadsAreAllCounted) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  testing_support::FakeClock clock;
  ProgressLine line(pty.terminal(), &clock, "packing", 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 1024; ++i) {
        // 4 threads with 1024 steps each add 4096 bytes and 4096 ms, whatever their order: 4.0 KiB
        // at 1000 B/s.
        clock.Advance(milliseconds(1));
        line.Add(1);
      }
    });
  }
  for (std::thread& w : workers) w.join();
  line.Finish();
  const std::string got = pty.ReadUntil("\n");
  // Earlier drawings depend on how the threads interleave; the one drawn after the joins does not.
  const std::string last = got.substr(got.rfind('\r'));
  EXPECT_TRUE(last.starts_with("\rpacking 4.0 KiB, 1000 B/s\x1b[K\n")) << last;
}

}  // namespace
}  // namespace logger
