#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace base {

std::string ErrnoText(int err) {
  char buffer[256];
  // The GNU form: returns either a static text or `buffer`.
  return ::strerror_r(err, buffer, sizeof(buffer));
}

Error::Kind Error::KindOfErrno(int err) {
  switch (err) {
    case ENOENT:
      return Kind::kNotFound;
    case ENOSPC:
      return Kind::kNoSpace;
    default:
      return Kind::kOther;
  }
}

Error PosixError(std::string_view context, int err) {
  std::string message(context);
  message += ": ";
  message += ErrnoText(err);
  return Error::FromErrno(err, std::move(message));
}

}  // namespace base
