// Captures what the process writes to standard error (file descriptor 2) while it
// lives, from every thread, and lets a test wait for a text with a deadline. The
// lines still reach nothing else. Create one at a time; any thread may read it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/file_io.h"

namespace testing_support {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();  // Puts standard error back.
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything captured so far.
  std::string Text();
  // Waits until the captured text holds `text`; false when `timeout` passes first.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout);
  // Waits until the captured text holds `text` at least `count` times.
  bool WaitForCount(std::string_view text, size_t count, std::chrono::milliseconds timeout);

 private:
  base::UniqueFd saved_;  // Standard error as it was.
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;  // Guarded by mu_.
};

}  // namespace testing_support
