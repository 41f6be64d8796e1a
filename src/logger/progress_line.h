// One updating line that shows how far a long transfer, packing or unpacking
// has come: bytes done of the total, the rate and the time left, rewritten in
// place with "\r" a few times a second and ended with a newline. It is shown
// only where `fd` is a terminal (checked once, when the line is made), and
// never goes to the log: on a pipe, a file or with fd -1 it writes nothing.
// Add() may be called from any thread; the line is drawn under its mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace base {
class Clock;
}

namespace logger {

// The line's text: "<what> 1.5 MiB of 4.0 MiB (37%), 512.0 KiB/s, 5 s left";
// with `total` 0 (unknown) "<what> 1.5 MiB, 512.0 KiB/s". The rate and the
// time left are left out until some time has passed and some bytes came.
[[nodiscard]] std::string ProgressText(std::string_view what, uint64_t done, uint64_t total,
                                       std::chrono::nanoseconds elapsed);

// How often the line is redrawn at most.
inline constexpr std::chrono::milliseconds kProgressInterval{250};

class ProgressLine {
 public:
  // `what` names the work ("download", "packing"); `total` 0 is unknown.
  // `clock` times the rate and the redraws and must outlive the line.
  ProgressLine(int fd, base::Clock* clock, std::string what, uint64_t total);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  // Ends the line (Finish) if that was not done.
  ~ProgressLine();

  // Whether anything will ever be shown: `fd` is a terminal.
  bool shown() const { return terminal_; }

  // `bytes` more are done; redraws when kProgressInterval has passed since the
  // last drawing.
  void Add(uint64_t bytes);
  // The total once it is known (a download learns it from its answer); 0 keeps
  // it unknown.
  void SetTotal(uint64_t total);
  // Draws the last state and ends the line with a newline, once; nothing
  // when nothing was drawn.
  void Finish();

 private:
  void draw(bool last);  // Under mu_.

  const int fd_;
  const bool terminal_;
  base::Clock* const clock_;
  const std::string what_;
  std::chrono::system_clock::time_point start_{};

  std::mutex mu_;
  uint64_t total_;                                   // Guarded by mu_.
  uint64_t done_ = 0;                                // Guarded by mu_.
  std::chrono::system_clock::time_point drawn_at_{};  // Guarded by mu_.
  bool drawn_ = false;                               // Guarded by mu_.
  bool finished_ = false;                            // Guarded by mu_.
};

}  // namespace logger
