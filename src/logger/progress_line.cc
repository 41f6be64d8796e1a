/*
 * Builds the text of a progress line and redraws it in place on a terminal. Add collects bytes and
 * draws at most once per kProgressInterval; Finish draws the closing state, and both go through
 * draw, which formats with ProgressText. The counters and flags are shared under mu_, while
 * terminal_ is fixed at construction and therefore read without the lock.
 */
#include "logger/progress_line.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iterator>

#include "base/clock.h"

namespace logger {
namespace {

// Below 1024 the fraction is cut off; from there one decimal is shown, so 1536 gives "1.5 KiB".
std::string bytesText(double bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(static_cast<uint64_t>(bytes)) + " B";
  size_t unit = 0;
  bytes /= 1024;
  // The second condition keeps the index inside kUnits: larger amounts stay in TiB, so 5 PiB reads
  // "5120.0 TiB".
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
  return text;
}

// From an hour on the seconds are dropped: 8191 s gives 8191 / 3600 = 2 h and 136 % 60 = 16 min.
std::string durationText(uint64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) {
    return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
  }
  return std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min";
}

}  // namespace

std::string ProgressText(std::string_view what, uint64_t done, uint64_t total,
                         std::chrono::nanoseconds elapsed) {
  std::string text(what);
  text += " " + bytesText(static_cast<double>(done));
  if (total > 0) {
    // More bytes than the total still read as 100%.
    const uint64_t shown = done < total ? done : total;
    text += " of " + bytesText(static_cast<double>(total)) + " (" +
            std::to_string(shown * 100 / total) + "%)";
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // Returning here keeps both divisions below away from zero: first by the elapsed time, then by
  // the rate.
  if (seconds <= 0 || done == 0) return text;
  const double rate = static_cast<double>(done) / seconds;
  text += ", " + bytesText(rate) + "/s";
  if (total > done) {
    const double left = std::ceil(static_cast<double>(total - done) / rate);
    // Rounded up: "0 s left" would claim the work is over.
    text += ", " + durationText(left < 1 ? 1 : static_cast<uint64_t>(left)) + " left";
  }
  return text;
}

ProgressLine::ProgressLine(int fd, base::Clock* clock, std::string what, uint64_t total)
    : fd_(fd),
      terminal_(fd >= 0 && clock != nullptr && ::isatty(fd) == 1),
      clock_(clock),
      what_(std::move(what)),
      total_(total) {
  if (terminal_) start_ = drawn_at_ = clock_->Now();
}

ProgressLine::~ProgressLine() { Finish(); }

void ProgressLine::Add(uint64_t bytes) {
  if (!terminal_) return;
  std::lock_guard<std::mutex> lock(mu_);
  // Counted before the early returns, so bytes whose drawing is skipped appear in the next one.
  done_ += bytes;
  if (finished_) return;
  const auto now = clock_->Now();
  if (drawn_ && now - drawn_at_ < kProgressInterval) return;
  // The first drawing waits one interval too: a short piece of work shows nothing.
  if (!drawn_ && now - start_ < kProgressInterval) return;
  drawn_at_ = now;
  draw(/*last=*/false);
}

void ProgressLine::SetTotal(uint64_t total) {
  if (!terminal_) return;
  std::lock_guard<std::mutex> lock(mu_);
  total_ = total;
}

void ProgressLine::Finish() {
  if (!terminal_) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (finished_) return;
  // Set under the lock, so the destructor's call after an explicit Finish does nothing.
  finished_ = true;
  if (drawn_) draw(/*last=*/true);
}

void ProgressLine::draw(bool last) {
  // "\r" back to the line's start, and the rest of an earlier, longer text cleared.
  std::string line =
      "\r" + ProgressText(what_, done_, total_, clock_->Now() - start_) + "\x1b[K";
  if (last) line += "\n";
  drawn_ = true;
  // A terminal that went away is nothing the run must hear about.
  for (size_t at = 0; at < line.size();) {
    // A short write continues where it stopped; on an error or zero the rest of the text is
    // dropped.
    const ssize_t n = ::write(fd_, line.data() + at, line.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
}

}  // namespace logger
