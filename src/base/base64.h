// Base64 after RFC 4648: the standard alphabet, "=" padding to a whole group of
// four, no line breaks. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace util {

std::string EncodeBase64(std::string_view bytes);

// Strict: the text's length is a multiple of four, every character is of the
// alphabet, and "=" stands only as the last one or two. The empty text gives
// no bytes.
[[nodiscard]] Result<std::string> DecodeBase64(std::string_view text);

}  // namespace util
