/*
 * Backs Clock with the system clock and a real thread sleep, through one shared instance built on
 * the first RealClock call.
 */
#include "base/clock.h"

#include <thread>

namespace base {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override {
    return std::chrono::system_clock::now();
  }
  void SleepFor(std::chrono::nanoseconds d) override {
    std::this_thread::sleep_for(d);
  }
};

}  // namespace

Clock& RealClock() {
  static Clock* clock = new SystemClock();
  return *clock;
}

}  // namespace base
