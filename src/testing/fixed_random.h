// A random source that gives the numbers it was given, in order, and then
// repeats the last one; so a test knows every name and id a run draws.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/random.h"

namespace testing_support {

class FixedRandom final : public base::Random {
 public:
  explicit FixedRandom(std::vector<uint64_t> values) : values_(std::move(values)) {}
  uint64_t Next() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (values_.empty()) return 0;
    const uint64_t v = values_[std::min(next_, values_.size() - 1)];
    ++next_;
    return v;
  }
  size_t drawn() {
    std::lock_guard<std::mutex> lock(mu_);
    return next_;
  }

 private:
  std::mutex mu_;
  std::vector<uint64_t> values_;  // Guarded by mu_.
  size_t next_ = 0;               // Guarded by mu_.
};

}  // namespace testing_support
