// Sets the process's time zone (TZ) for the life of the helper and puts the
// previous one back after. Tests that use it start no threads of their own
// while the zone is changed.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace testing_support {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    Set(tz);
  }
  ~ScopedTimeZone() { Set(old_ ? old_->c_str() : nullptr); }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  static void Set(const char* tz) {
    // NOLINTBEGIN(concurrency-mt-unsafe): no other thread runs while a test changes the zone.
    if (tz != nullptr) {
      ::setenv("TZ", tz, 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    // NOLINTEND(concurrency-mt-unsafe)
  }

  std::optional<std::string> old_;
};

}  // namespace testing_support
