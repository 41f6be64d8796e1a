// The one error type of stowline. An Error is empty on success and otherwise
// carries a plain message that names the object that failed (a path, a service,
// a URL). Operations without a result return an Error; operations with one
// return Result<T>. Both are [[nodiscard]]: dropping one on purpose is written
// IgnoreError(...), with a comment saying why.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // A failure with `message`. An empty message is still a failure.
  [[nodiscard]] static Error New(std::string message) {
    Error e;
    e.failed_ = true;
    e.message_ = std::move(message);
    return e;
  }

  bool ok() const { return !failed_; }
  // The failure's text; empty on success.
  const std::string& message() const { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  bool failed_ = false;
  std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Builds the unexpected side of a Result<T> from a message.
[[nodiscard]] inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}

// Marks an error that is dropped on purpose.
inline void IgnoreError(const Error&) {}

// The text of an errno value, as strerror gives it, safe to call from any
// thread (strerror itself may share one buffer between threads).
[[nodiscard]] std::string ErrnoText(int err);

// The one place where errno becomes an Error: "<context>: <ErrnoText(err)>".
[[nodiscard]] Error PosixError(std::string_view context, int err);

}  // namespace base
