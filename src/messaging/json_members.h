// A reader of raw JSON text that locates an object's members and an array's
// elements without building a tree, the way a key-path reader does: a damaged
// part of a payload does not hide the members before it, a member keeps the
// exact text the payload wrote, and nothing is decoded but keys and the
// strings asked for. Stateless; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace messaging {

// One member of an object: its key (escapes resolved) and its value's raw text.
struct Member {
  std::string key;
  std::string_view raw;
};

// The members of the object whose raw text is `obj`, up to the first damage;
// nullopt when `obj` is no object at all.
[[nodiscard]] std::optional<std::vector<Member>> objectMembers(std::string_view obj);

// The elements of the array whose raw text is `arr`, up to the first damage;
// nullopt when `arr` is no array at all.
[[nodiscard]] std::optional<std::vector<std::string_view>> arrayElements(std::string_view arr);

// s[i] is the opening quote; returns the index after the closing one, nullopt
// when the string does not end.
[[nodiscard]] std::optional<size_t> endOfString(std::string_view s, size_t i);

// The text of a string token with its escapes resolved; nullopt when `token` is
// no valid string token.
[[nodiscard]] std::optional<std::string> decodeString(std::string_view token);

}  // namespace messaging
