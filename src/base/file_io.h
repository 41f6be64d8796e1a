// Whole-file reads and complete writes on descriptors, with EINTR handled and
// errno turned into an Error naming the path. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace util {

// The whole content of `path`; an error naming the path and the failing call.
[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path);

// Writes all of `data` to `fd`, resuming after short writes; false on a write error.
[[nodiscard]] bool WriteAll(int fd, std::string_view data);

}  // namespace util
