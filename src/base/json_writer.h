// The one writer of JSON strings for the messages stowline builds by hand (the
// core service's requests, the hub's message envelope). Writing by hand keeps a
// multi-megabyte value to one copy: runs that need no escape are appended as
// they stand. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

enum class JsonEscape {
  // Only what JSON requires: '"', '\\' and the control characters; other
  // bytes, UTF-8 or not, are copied as they are.
  kMinimal,
  // For texts that peers embed in web pages and scripts: also '<', '>', '&',
  // U+2028 and U+2029 are escaped, and a byte that does not begin valid UTF-8
  // becomes U+FFFD, so the document is always valid JSON.
  kWebSafe,
};

// Appends `text` to `out` as a quoted JSON string. Control characters with a
// short form take it (\b \f \n \r \t); the rest take \u00xx in lowercase hex.
void AppendJsonString(std::string& out, std::string_view text, JsonEscape escape);

}  // namespace base
