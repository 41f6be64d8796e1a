// Descriptors and whole files: the one owning descriptor handle, the one
// whole-file reader and the one complete writer, with EINTR handled and errno
// turned into an Error naming the path. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Owns a descriptor and closes it on every way out; close errors are of no
// interest there. Close() is the explicit close whose failure counts (a late
// write error shows in it).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over without closing it.
  int release();
  // Closes now; a failure is "<context>: <reason>".
  [[nodiscard]] Error Close(std::string_view context);

 private:
  int fd_ = -1;
};

// The whole content of `path`; an error naming the path and the failing call.
[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path);

// What `fd` holds from where it stands, read until its end or until more than
// `limit` bytes have come (so that a caller can tell a content over its bound
// from one at it); a read error is "read <path>: <reason>".
[[nodiscard]] Result<std::string> ReadAll(int fd, const std::string& path, size_t limit);

// Creates `path` empty with `mode` when it does not exist; an existing file,
// and any other answer of the status query, leave the path alone. A failed
// create is "open <path>: <reason>".
[[nodiscard]] Error CreateEmptyIfMissing(const std::string& path, mode_t mode);

// Writes all of `data` to `fd`, resuming after short writes. A write error is
// "<context>: <reason>", so the caller names the file as its messages do.
[[nodiscard]] Error WriteAll(int fd, std::string_view data, std::string_view context);

}  // namespace base
