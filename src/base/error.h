// The one error type of stowline. An Error is empty on success and otherwise
// carries a plain message that names the object that failed (a path, a service,
// a URL), and the errno it came from when it came from one. Callers that act on
// the cause test a kind (IsNotFound(), IsNoSpace()), never the text: the text is
// for people and logs. Operations without a result return an Error; operations
// with one return Result<T>. Both are [[nodiscard]]: dropping one on purpose is
// written IgnoreError(...), with a comment saying why.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class [[nodiscard]] Error {
 public:
  // The causes callers act on; everything else is kOther.
  // kNotRegularFile: a FIFO, socket or device where a file's content was
  // wanted (a folder keeps its errno, EISDIR).
  enum class Kind { kOther, kNotFound, kNoSpace, kNotRegularFile };

  // Success.
  Error() = default;

  // A failure with `message`. An empty message is still a failure.
  [[nodiscard]] static Error New(std::string message) {
    return Error(Kind::kOther, 0, std::move(message));
  }

  // A failure of kind `kind` that no errno stands for (a rule of ours, say).
  [[nodiscard]] static Error OfKind(Kind kind, std::string message) {
    return Error(kind, 0, std::move(message));
  }

  // A failure caused by errno `err` (0: none), in a text of the caller's own;
  // for texts that a library wrote about the errno. PosixError is the usual way.
  [[nodiscard]] static Error FromErrno(int err, std::string message) {
    return Error(KindOfErrno(err), err, std::move(message));
  }

  // The kind errno `err` stands for: ENOENT is not-found, ENOSPC no-space.
  // Others (ENOTDIR, EDQUOT, ...) are kOther: no caller treats them apart.
  static Kind KindOfErrno(int err);

  bool ok() const { return !failed_; }
  // The failure's text; empty on success.
  const std::string& message() const { return message_; }
  Kind kind() const { return kind_; }
  // The errno the failure came from; 0 when none.
  int sys_errno() const { return errno_; }
  bool IsNotFound() const { return kind_ == Kind::kNotFound; }
  bool IsNoSpace() const { return kind_ == Kind::kNoSpace; }
  bool IsNotRegularFile() const { return kind_ == Kind::kNotRegularFile; }

  // The same failure, its text led by `prefix` ("free space of /x: " + text).
  [[nodiscard]] Error WithPrefix(std::string_view prefix) const {
    return Error(kind_, errno_, std::string(prefix) + message_);
  }

  // Two errors are equal when text and cause agree: a test that expects
  // PosixError(path, ENOSPC) fails on a text-only error with the same words,
  // since callers would not recognise that one as no-space.
  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, int err, std::string message)
      : failed_(true), kind_(kind), errno_(err), message_(std::move(message)) {}

  bool failed_ = false;
  Kind kind_ = Kind::kOther;
  int errno_ = 0;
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

// The one place where errno becomes an Error: "<context>: <ErrnoText(err)>",
// carrying `err` and its kind.
[[nodiscard]] Error PosixError(std::string_view context, int err);

}  // namespace base
