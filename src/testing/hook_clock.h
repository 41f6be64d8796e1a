// A clock for tests whose pauses pass at once and are recorded in whole seconds,
// and may run a test's hook (given the number of pauses so far) instead of
// waiting, e.g. to start a broker during a retry pause. Now() is real time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace testing_support {

class HookClock final : public util::Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  void SleepFor(std::chrono::nanoseconds d) override {
    sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    if (on_sleep) on_sleep(sleeps.size());
  }
  std::vector<std::chrono::seconds> sleeps;
  std::function<void(size_t)> on_sleep;
};

// The occurrences of `needle` in `text`, overlapping ones included.
inline size_t Count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace testing_support
