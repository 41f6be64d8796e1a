/*
 * Points descriptor 2 at a pipe and collects what arrives there on a reader thread. The reader
 * appends to a text under the mutex and wakes the waiters, which search the whole text again on
 * each wake-up. The destructor must restore descriptor 2 before it joins, since the reader stops
 * at end of file.
 */
#include "testing/stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace testing_support {

StderrCapture::StderrCapture() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);
  // The minimum of 3 keeps the saved copy off the standard descriptors.
  saved_ = base::UniqueFd(::fcntl(2, F_DUPFD_CLOEXEC, 3));
  ::dup2(write_end.get(), 2);
  // Descriptor 2 now holds the pipe open; this extra write end would keep the reader from reaching
  // end of file.
  write_end = base::UniqueFd();
  reader_ = std::thread([this, read_end = std::move(read_end)] {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mu_);
      text_.append(buf, static_cast<size_t>(n));
      changed_.notify_all();
    }
  });
}

StderrCapture::~StderrCapture() {
  // Putting the saved descriptor back closes the pipe's last write end, which
  // ends the reader.
  if (saved_.valid()) {
    ::dup2(saved_.get(), 2);
    saved_ = base::UniqueFd();
  }
  if (reader_.joinable()) reader_.join();
}

std::string StderrCapture::Text() {
  std::lock_guard<std::mutex> lock(mu_);
  return text_;
}

bool StderrCapture::WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitForCount(text, 1, timeout);
}

bool StderrCapture::WaitForCount(std::string_view text, size_t count,
                                 std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t n = 0;
    // Resuming one past each match counts overlaps: "aa" occurs twice in "aaa".
    for (size_t at = text_.find(text); at != std::string::npos && n < count;
         at = text_.find(text, at + 1)) {
      ++n;
    }
    return n >= count;
  });
}

}  // namespace testing_support
