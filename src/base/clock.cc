#include "base/clock.h"

#include <poll.h>

#include <cerrno>
#include <thread>

#include "base/stop_signal.h"

namespace base {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override {
    return std::chrono::system_clock::now();
  }
  void SleepFully(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
  // A pause ends early for a stop signal that no wait has taken yet, and
  // takes it: the run's next step is its mend, whose own pauses (the Z-Wave
  // pair's 10 s between its two starts) are served in full.
  void SleepFor(std::chrono::nanoseconds d) override {
    const auto deadline = std::chrono::steady_clock::now() + d;
    for (;;) {
      if (StopPending()) {
        TakeStop();
        return;
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) return;
      const int fd = StopFd();
      if (fd < 0) {
        std::this_thread::sleep_for(left);
        return;
      }
      // Rounded up, so that the pause is never shorter than asked.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      const int timeout = ms > 1000000 ? 1000000 : static_cast<int>(ms);
      if (::poll(&p, 1, timeout) < 0 && errno != EINTR) {
        std::this_thread::sleep_for(left);
        return;
      }
      // A readable pipe while the signal is taken already: the rest of the
      // pause is served without it.
      if (!StopPending() && (p.revents & POLLIN) != 0) {
        std::this_thread::sleep_until(deadline);
        return;
      }
    }
  }
};

}  // namespace

Clock& RealClock() {
  static Clock* clock = new SystemClock();
  return *clock;
}

}  // namespace base
