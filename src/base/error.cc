#include "base/error.h"

#include <cstring>

namespace util {

Error PosixError(std::string_view context, int err) {
  std::string message(context);
  message += ": ";
  message += std::strerror(err);
  return Error::New(std::move(message));
}

}  // namespace util
