// A clock that never ticks by itself: SleepFor advances it at once and records
// the pause, so tests check the pauses without waiting. Safe across threads.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace testing_support {

class FakeClock final : public util::Clock {
 public:
  std::chrono::system_clock::time_point Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void SleepFor(std::chrono::nanoseconds d) override {
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.push_back(d);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  std::vector<std::chrono::nanoseconds> sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1700000000)};  // Guarded by mu_.
  std::vector<std::chrono::nanoseconds> sleeps_;                                  // Guarded by mu_.
};

}  // namespace testing_support
