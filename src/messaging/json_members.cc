/*
 * Finds the ends of JSON values by scanning characters, and hands out views of the original text.
 * objectMembers and arrayElements walk their container one entry at a time, using endOfValue and
 * endOfString to find where each token stops; decodeString leaves the real parsing to Boost.JSON.
 * The views point into the caller's text, which must outlive them.
 */
#include "messaging/json_members.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace messaging {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && isBlank(s[i])) ++i;
  return i;
}

// The index after the value that starts at s[i].
std::optional<size_t> endOfValue(std::string_view s, size_t i) {
  if (i >= s.size()) return std::nullopt;
  if (s[i] == '"') return endOfString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      // Strings are stepped over whole, so a bracket inside one does not change the depth: [1,
      // "]"] ends at its last character.
      if (c == '"') {
        std::optional<size_t> end = endOfString(s, i);
        if (!end) return std::nullopt;
        i = *end;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::nullopt;
  }
  size_t start = i;
  while (i < s.size() && !isBlank(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  // Nothing stood before the separator, as in {"b": , "c": 3}; the caller takes this as damage and
  // stops.
  if (i == start) return std::nullopt;
  return i;
}

}  // namespace

std::optional<size_t> endOfString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    // Skipping the escaped character keeps \" from ending the string. In "a\"b" the quote at index
    // 3 is passed over, the one at 5 closes, and the result is 6.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<Member>> objectMembers(std::string_view obj) {
  size_t i = skipBlanks(obj, 0);
  if (i >= obj.size() || obj[i] != '{') return std::nullopt;
  std::vector<Member> members;
  i = skipBlanks(obj, i + 1);
  if (i < obj.size() && obj[i] == '}') return members;
  while (i < obj.size() && obj[i] == '"') {
    std::optional<size_t> key_end = endOfString(obj, i);
    if (!key_end) break;
    std::string_view key_token = obj.substr(i, *key_end - i);
    i = skipBlanks(obj, *key_end);
    if (i >= obj.size() || obj[i] != ':') break;
    i = skipBlanks(obj, i + 1);
    std::optional<size_t> value_end = endOfValue(obj, i);
    if (!value_end) break;
    std::optional<std::string> key = decodeString(key_token);
    // A key whose escapes do not decode keeps its raw text without the quotes, so its value still
    // reaches the caller.
    members.push_back({key ? *key : std::string(key_token.substr(1, key_token.size() - 2)),
                       obj.substr(i, *value_end - i)});
    i = skipBlanks(obj, *value_end);
    // The member is already stored here, so a missing comma or closing brace costs only what
    // follows it.
    if (i >= obj.size() || obj[i] != ',') break;
    i = skipBlanks(obj, i + 1);
  }
  return members;
}

std::optional<std::vector<std::string_view>> arrayElements(std::string_view arr) {
  size_t i = skipBlanks(arr, 0);
  if (i >= arr.size() || arr[i] != '[') return std::nullopt;
  std::vector<std::string_view> elements;
  i = skipBlanks(arr, i + 1);
  if (i < arr.size() && arr[i] == ']') return elements;
  while (i < arr.size()) {
    // The same rule as for objects: [1, , 2] yields just "1", because the empty slot ends the
    // walk.
    std::optional<size_t> end = endOfValue(arr, i);
    if (!end) break;
    elements.push_back(arr.substr(i, *end - i));
    i = skipBlanks(arr, *end);
    if (i >= arr.size() || arr[i] != ',') break;
    i = skipBlanks(arr, i + 1);
  }
  return elements;
}

std::optional<std::string> decodeString(std::string_view token) {
  if (token.empty() || token.front() != '"') return std::nullopt;
  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = true;  // Passed on as received, not judged here.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(token, ec, {}, opts);
  if (ec || !v.is_string()) return std::nullopt;
  return std::string(v.get_string());
}

}  // namespace messaging
