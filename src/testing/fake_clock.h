// The tests' clock. It never ticks by itself: SleepFor advances it at once and
// records the pause, so tests check the pauses without waiting. A test may hang
// a hook on the pauses (given the number made so far), e.g. to start a peer
// during a retry pause, and may wait for a number of pauses made on another
// thread. Safe across threads; the hook runs on the pausing thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace testing_support {

class FakeClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void SleepFor(std::chrono::nanoseconds d) override {
    size_t count = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sleeps_.push_back(d);
      now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      count = sleeps_.size();
    }
    if (on_sleep) on_sleep(count);
    paused_.notify_all();
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  std::vector<std::chrono::nanoseconds> sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }
  // True once `n` pauses were made, false when `limit` passed first.
  bool WaitForPauses(size_t n, std::chrono::nanoseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return paused_.wait_for(lock, limit, [&] { return sleeps_.size() >= n; });
  }

  // Called after each pause is recorded; set it before the clock is in use.
  std::function<void(size_t pauses)> on_sleep;

 private:
  std::mutex mu_;
  std::condition_variable paused_;
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1700000000)};  // Guarded by mu_.
  std::vector<std::chrono::nanoseconds> sleeps_;                                  // Guarded by mu_.
};

}  // namespace testing_support
