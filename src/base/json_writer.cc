#include "base/json_writer.h"

#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>
#include <boost/json/value.hpp>
#include <cstdint>

namespace base {
namespace {

// The length of the valid UTF-8 sequence at text[i] and its code point; a
// length of 0 when the bytes there are not one.
size_t utf8Sequence(std::string_view text, size_t i, uint32_t* cp) {
  unsigned char b = static_cast<unsigned char>(text[i]);
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (len == 0 || b >= 0xF5 || b == 0xC0 || b == 0xC1 || i + len > text.size()) return 0;
  uint32_t value = len == 4 ? (b & 0x07) : len == 3 ? (b & 0x0F) : (b & 0x1F);
  for (size_t k = 1; k < len; ++k) {
    unsigned char c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    value = (value << 6) | (c & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kMin[len] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *cp = value;
  return len;
}

// What the web-safe form writes for the bytes at json[i] (and how many it
// replaces); an empty replacement when they stay as they are.
std::string_view webSafeReplacement(std::string_view json, size_t i, size_t* len) {
  *len = 1;
  switch (json[i]) {
    case '<': return "\\u003c";
    case '>': return "\\u003e";
    case '&': return "\\u0026";
    default: break;
  }
  if (static_cast<unsigned char>(json[i]) < 0x80) return {};
  uint32_t cp = 0;
  size_t n = utf8Sequence(json, i, &cp);
  if (n == 0) return "\\ufffd";
  *len = n;
  // Line and paragraph separators break JavaScript string literals.
  if (cp == 0x2028) return "\\u2028";
  if (cp == 0x2029) return "\\u2029";
  return {};
}

// Rewrites json[from..] into the web-safe form. Boost's serializer copies '<',
// '>', '&' and every byte of 0x80 and above as they are, and these occur only
// inside strings, so replacing them in its output is exact; a document that
// needs nothing is left untouched, without a copy.
void makeWebSafe(std::string& json, size_t from) {
  std::string_view all = json;
  size_t i = from;
  size_t len = 0;
  while (i < all.size() && webSafeReplacement(all, i, &len).empty()) i += len;
  if (i == all.size()) return;
  const size_t first = i;
  std::string safe;
  safe.reserve(all.size() - i + 16);
  size_t plain = i;  // Start of the run of bytes that stay.
  while (i < all.size()) {
    std::string_view replacement = webSafeReplacement(all, i, &len);
    if (!replacement.empty()) {
      safe.append(all.data() + plain, i - plain);
      safe += replacement;
      plain = i + len;
    }
    i += len;
  }
  safe.append(all.data() + plain, all.size() - plain);
  json.resize(first);
  json += safe;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text, JsonEscape escape) {
  const size_t start = out.size();
  boost::json::serializer writer;
  writer.reset(boost::json::string_view(text.data(), text.size()));
  // Room for the quotes and a few escapes: a text that needs none (a base64
  // database) is written in a single read; one that needs many takes more.
  size_t room = text.size() + 16;
  while (!writer.done()) {
    const size_t used = out.size();
    out.resize(used + room);
    boost::json::string_view wrote = writer.read(out.data() + used, room);
    out.resize(used + wrote.size());
    room *= 2;
  }
  if (escape == JsonEscape::kWebSafe) makeWebSafe(out, start);
}

std::string SerializeJson(const boost::json::value& value, JsonEscape escape) {
  std::string json = boost::json::serialize(value);
  if (escape == JsonEscape::kWebSafe) makeWebSafe(json, 0);
  return json;
}

}  // namespace base
