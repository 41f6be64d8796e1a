// How stowline writes JSON. Boost.JSON's serializer does all the escaping; this
// file adds only what Boost does not offer:
// - the web-safe form that peers reading our texts byte for byte expect (they
//   embed them in web pages and scripts), applied to Boost's output;
// - appending one string to a document being put together by hand, for the
//   envelopes that splice in raw values or numbers in a peer's own form, and so
//   that a multi-megabyte value is copied once, never into a json::string first.
// Pure functions, safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>

namespace base {

enum class JsonEscape {
  // Boost's escapes: only what JSON requires, '"', '\\' and the control
  // characters (short forms \b \f \n \r \t, the rest \u00xx in lowercase hex);
  // other bytes, UTF-8 or not, are copied as they are.
  kMinimal,
  // For texts that peers embed in web pages and scripts: also '<', '>', '&',
  // U+2028 and U+2029 are escaped, and a byte that does not begin valid UTF-8
  // becomes U+FFFD, so the document is always valid JSON.
  kWebSafe,
};

// Appends `text` to `out` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view text, JsonEscape escape);

// `value` as compact JSON text (keys in the object's insertion order).
[[nodiscard]] std::string SerializeJson(const boost::json::value& value, JsonEscape escape);

}  // namespace base
