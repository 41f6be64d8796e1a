// The time seam: everything that reads the wall clock or pauses goes through a
// Clock, so tests run the 5-, 10-, 15- and 7-second pauses without waiting.
// RealClock() is process-wide and safe to call from any thread.
#pragma once

#include <chrono>

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  virtual void SleepFor(std::chrono::nanoseconds d) = 0;
};

// The system clock and a real sleep. Never destroyed.
Clock& RealClock();

}  // namespace base
