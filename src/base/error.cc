#include "base/error.h"

#include <cstring>

namespace base {

std::string ErrnoText(int err) {
  char buffer[256];
  // The GNU form: returns either a static text or `buffer`.
  return ::strerror_r(err, buffer, sizeof(buffer));
}

Error PosixError(std::string_view context, int err) {
  std::string message(context);
  message += ": ";
  message += ErrnoText(err);
  return Error::New(std::move(message));
}

}  // namespace base
