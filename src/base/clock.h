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
  // The real clock's pause ends early for a pending stop signal (see
  // base/stop_signal.h); the caller asks StopSignal() when that matters.
  virtual void SleepFor(std::chrono::nanoseconds d) = 0;
  // A pause that no stop signal shortens: part of a mend, such as the Z-Wave
  // gateway's time to open the controller before its adapter starts.
  virtual void SleepFully(std::chrono::nanoseconds d) { SleepFor(d); }
};

// The system clock and a real sleep. Never destroyed.
Clock& RealClock();

}  // namespace base
