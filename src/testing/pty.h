// For tests of what a terminal sees: a pseudo-terminal in raw mode, whose
// terminal side is handed to the code under test and whose master side the
// test reads; and a clock whose every reading moves it on by a step, so work
// that reads the clock as it goes sees time pass. One test thread reads the
// pty; the clock is safe across threads.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/file_io.h"

namespace testing_support {

class Pty {
 public:
  Pty() {
    master_ = base::UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_.valid() || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) return;
    char name[256];
    if (::ptsname_r(master_.get(), name, sizeof name) != 0) return;
    terminal_ = base::UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios raw{};
    if (!terminal_.valid() || ::tcgetattr(terminal_.get(), &raw) != 0) return;
    // Raw: the master side reads exactly the bytes written, "\n" included.
    ::cfmakeraw(&raw);
    raw_ = ::tcsetattr(terminal_.get(), TCSANOW, &raw) == 0;
  }
  bool ok() const { return master_.valid() && terminal_.valid() && raw_; }
  int terminal() const { return terminal_.get(); }
  // What arrived at the master side until it ends with `end`, or what came
  // until a generous deadline passed.
  std::string ReadUntil(const std::string& end) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!got.ends_with(end) && std::chrono::steady_clock::now() < deadline) {
      pollfd p{.fd = master_.get(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 1000) != 1) continue;
      char buf[4096];
      const ssize_t n = ::read(master_.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  base::UniqueFd master_, terminal_;
  bool raw_ = false;
};

class SteppingClock final : public base::Clock {
 public:
  explicit SteppingClock(std::chrono::nanoseconds step) : step_(step) {}
  std::chrono::system_clock::time_point Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step_);
    return now_;
  }
  void SleepFor(std::chrono::nanoseconds d) override {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

 private:
  const std::chrono::nanoseconds step_;
  std::mutex mu_;
  std::chrono::system_clock::time_point now_{};  // Guarded by mu_.
};

}  // namespace testing_support
